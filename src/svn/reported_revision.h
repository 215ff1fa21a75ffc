// The revision that svn names at the end of a checkout, update or commit. svn runs under the C
// locale, so its closing line is always English.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantle::svn {

// From the last line that reads "Checked out revision N.", "Updated to revision N.", "At
// revision N." or "Committed revision N."; nothing when no line does. Lines of externals
// ("... external at revision N.") come before the copy's own and are never taken for it.
std::optional<std::int64_t> reportedRevision(std::string_view output);

}  // namespace vantle::svn
