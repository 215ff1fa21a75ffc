/*
 * Turns the failure of an svn run into a catalogued fault when its text identifies the cause.
 * cliFault first looks for a refused key, then extracts the E numbers with parseCLICodes and looks
 * them up in two tables, the precise one before the wrapper one. The original error stays attached
 * as the cause of the new fault, and it is returned as it is when nothing matches.
 */
#include "svn/failure.h"

#include <array>
#include <string_view>

#include "base/integer.h"
#include "base/text.h"
#include "foundation/fault.h"

namespace vantle::svn {
namespace {

struct CodeKey {
  std::int64_t code;
  std::string_view key;
};

// The order of the rows carries no meaning: lastKnown ranks by the position of a code in the
// diagnostic, so each code should appear once.
constexpr std::array<CodeKey, 6> svnCodeKeys = {{
    {170001, "auth.failed"},
    {210002, "net.connection_dropped"},
    {155004, "sync.working_copy_busy"},
    {160039, "lock.operation_failed"},
    {200009, "commit.not_versioned"},
    {165001, "commit.failed"},
}};

// Codes of svn's general wrapper errors: they count only when nothing more precise is present.
constexpr std::array<CodeKey, 1> svnWrapperCodes = {{
    {170013, "net.unreachable"},
}};

// Must be written in lower case, because IsIdentityRefused lowers the error text before it
// searches.
constexpr std::array<std::string_view, 2> identityRefusedMarkers = {
    "permission denied (publickey",
    "proof does not match one live staged or active client",
};

// The white space of the error line pattern: blank, tab, line feed, form feed, carriage return.
bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

template <std::size_t N>
const CodeKey* lastKnown(const std::vector<std::pair<std::int64_t, std::string>>& codes,
                         const std::array<CodeKey, N>& table) {
  // The outer loop runs over the reported codes, so the last known one wins whatever its row. For
  // 165001 followed by 170001 the result is the "auth.failed" row.
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
    for (const auto& row : table) {
      if (row.code == it->first) return &row;
    }
  }
  return nullptr;
}

}  // namespace

bool IsIdentityRefused(const Error& err) {
  if (!err) return false;
  std::string text = err.message();
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto marker : identityRefusedMarkers) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

// Matches `svn:\s+E(\d+):\s*(.*)` left to right, where `.` stops at a line feed.
std::vector<std::pair<std::int64_t, std::string>> parseCLICodes(const std::string& diagnostic) {
  std::vector<std::pair<std::int64_t, std::string>> codes;
  std::string_view s = diagnostic;
  std::size_t from = 0;
  while (true) {
    std::size_t start = s.find("svn:", from);
    if (start == std::string_view::npos) break;
    std::size_t i = start + 4;
    std::size_t spaces = i;
    while (i < s.size() && isPatternSpace(s[i])) ++i;
    // On a mismatch the search resumes one character after this "svn:", so a later one on the same
    // line is still found.
    if (i == spaces || i >= s.size() || s[i] != 'E') {
      from = start + 1;
      continue;
    }
    std::size_t digits = ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == digits || i >= s.size() || s[i] != ':') {
      from = start + 1;
      continue;
    }
    std::string_view number = s.substr(digits, i - digits);
    ++i;
    while (i < s.size() && isPatternSpace(s[i])) ++i;
    std::size_t end = s.find('\n', i);
    if (end == std::string_view::npos) end = s.size();
    std::string_view message = s.substr(i, end - i);
    // The message takes the rest of its line, so a second "svn: E" inside it is not read as
    // another code.
    from = end;

    ParsedInteger code = parseInteger(number, {.sign = false});
    if (!code) continue;
    codes.emplace_back(code.value, std::string(trimSpace(message)));
  }
  return codes;
}

Error cliFault(const Error& cause, const std::string& diagnostic) {
  if (IsIdentityRefused(cause)) {
    return foundation::newFault("auth.failed", {{"detail", cause.message()}}, cause);
  }
  // Both lookups use the same list; a wrapper code printed last still loses to a precise code
  // printed before it.
  auto codes = parseCLICodes(diagnostic);
  const CodeKey* found = lastKnown(codes, svnCodeKeys);
  if (found == nullptr) found = lastKnown(codes, svnWrapperCodes);
  if (found == nullptr) return cause;
  return foundation::newFault(
      found->key, {{"detail", cause.message()}, {"native_code", fmt::format("E{}", found->code)}},
      cause);
}

}  // namespace vantle::svn
