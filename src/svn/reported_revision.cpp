/*
 * Reads the revision number out of svn's printed text, line by line, keeping the last match.
 */
#include "svn/reported_revision.h"

#include <array>
#include <charconv>
#include <ranges>

namespace vantle::svn {
namespace {

std::optional<std::int64_t> revisionIn(std::string_view line) {
  static constexpr std::array<std::string_view, 4> kLeads = {
      "Checked out revision ", "Updated to revision ", "At revision ", "Committed revision "};
  if (line.ends_with('\r')) line.remove_suffix(1);
  for (std::string_view lead : kLeads) {
    if (!line.starts_with(lead) || !line.ends_with('.')) continue;
    // The lead ends in a blank and the line in a period, so the line is longer than the lead and
    // the length cannot wrap. "At revision 42." leaves "42".
    std::string_view digits = line.substr(lead.size(), line.size() - lead.size() - 1);
    std::int64_t rev = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), rev);
    // The whole text must be digits that fit: "42x", an empty number or an overflow is no match.
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) return rev;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> reportedRevision(std::string_view output) {
  std::optional<std::int64_t> last;
  for (auto part : std::views::split(output, '\n')) {
    if (auto rev = revisionIn(std::string_view(part.begin(), part.end()))) last = rev;
  }
  return last;
}

}  // namespace vantle::svn
