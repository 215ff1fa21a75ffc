/*
 * Checks the path rules used when publishing to a Subversion repository: which relative paths are
 * acceptable, which belong to Subversion's own administration, and how names are escaped for URLs
 * and decoded again. The last test joins sorting and escaping in the action text that creates
 * directories and puts files.
 */
#include "nwc/paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "nwc/publish.h"

namespace vantle::nwc {
namespace {

TEST(NwcPaths, SafeRelativePaths) {
  // Dots count only as a whole element: "a..b" passes, "a/../b" does not. Empty elements,
  // backslashes and line breaks are refused as well.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", true},   {"a/b/c.txt", true}, {".hidden/x", true}, {"a..b", true},  {"", false},
      {"/a", false}, {"a/", false},       {"a//b", false},     {".", false},    {"a/./b", false},
      {"..", false}, {"a/../b", false},   {"a\\b", false},     {"a\nb", false}, {"a\rb", false},
  };
  for (const auto& [rel, safe] : cases) EXPECT_EQ(safeNWCRel(rel), safe) << rel;
}

TEST(NwcPaths, SvnAdministrationElements) {
  // The match covers a whole element at any depth and respects case, so ".svnx" and ".SVN" are
  // ordinary names.
  const std::vector<std::pair<std::string, bool>> cases = {
      {".svn", true},   {".svn/wc.db", true}, {"docs/.svn", true},  {"docs/.svn/entries", true},
      {"a.svn", false}, {".svnx/a", false},   {"docs/.SVN", false}, {"x/.svn.d", false},
  };
  for (const auto& [rel, admin] : cases) EXPECT_EQ(hasSVNAdminElement(rel), admin) << rel;
}

TEST(NwcPaths, EscapingKeepsOnlyPlainCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a b@c", "a%20b%40c"},
      {"Az09-_.~$&+:=", "Az09-_.~$&+:="},
      {"/;,?#%!*'()", "%2F%3B%2C%3F%23%25%21%2A%27%28%29"},
      {"\xC3\xA9\n", "%C3%A9%0A"},
  };
  for (const auto& [element, escaped] : cases) EXPECT_EQ(urlPathEscape(element), escaped);
  // Here the slash separates elements and survives, whereas urlPathEscape takes a single element
  // and turns a slash into "%2F".
  EXPECT_EQ(encodedNWCRel("x y/a@b/c"), "x%20y/a%40b/c");
}

TEST(NwcPaths, DecodingSvnURLPaths) {
  // No value is returned for a truncated escape, for digits that are not hexadecimal, or for an
  // encoded NUL.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a%20b@c%25.txt", "a b@c%.txt"},
      {"d/%C5%82.txt", "d/\xC5\x82.txt"},
      {"%2e%2E/x", "../x"},  // decoded only; the caller still checks the path
      {"plain", "plain"},
      {"bad%2", std::nullopt},
      {"bad%zz", std::nullopt},
      {"nul%00", std::nullopt},
  };
  for (const auto& [encoded, decoded] : cases)
    EXPECT_EQ(decodeURLPath(encoded), decoded) << encoded;
}

TEST(NwcPaths, ActionFileCreatesParentsBeforeThePuts) {
  std::vector<std::string> dirs = {"a", "b", "a/b c"};
  std::ranges::sort(dirs, shallowerFirst);
  std::vector<nwcChange> changes = {{"a/b c/x@1.txt", "/spool/0.bin", ""},
                                    {"top.txt", "/spool/1.bin", ""}};
  // Only repository paths are escaped; the spool paths name local files and stay as they are.
  EXPECT_EQ(nwcActions(dirs, changes),
            "mkdir\na\nmkdir\nb\nmkdir\na/b%20c\n"
            "put\n/spool/0.bin\na/b%20c/x%401.txt\nput\n/spool/1.bin\ntop.txt\n");
}

}  // namespace
}  // namespace vantle::nwc
