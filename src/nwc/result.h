// What one sync -nwc run did: a publish that found nothing to do, published, or confirmed a
// commit whose reply was lost; or a reverse reconcile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vantle::nwc {

struct nwcResult {
  enum class Kind { clean, published, confirmed, reconciled };
  Kind kind = Kind::clean;
  // The head compared (clean), the commit's revision as svnmucc reported it (published), the
  // head written out (reconciled); none when the commit's reply was lost.
  std::optional<std::int64_t> Revision;
  std::size_t Published = 0;
  std::size_t SkippedDeleted = 0;
  std::size_t Written = 0;
  std::size_t Removed = 0;

  // The result line with its line feed.
  std::string line() const;
};

}  // namespace vantle::nwc
