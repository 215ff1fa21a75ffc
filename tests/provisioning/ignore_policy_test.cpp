/*
 * Checks two matchers with tables of cases: one for the built-in ignore list and one for the
 * pattern language. Both are called on plain strings, so no file has to exist.
 */
#include "provisioning/ignore_policy.h"

#include <gtest/gtest.h>

namespace vantle::provisioning {
namespace {

// A built-in pattern is tested against the last path component, at any depth and after either
// slash, and must fit the whole name: "notes.tmp" is ignored, "notes.tmp.txt" and "tmp" are not.
TEST(IgnorePolicyTest, BuiltinPatterns) {
  struct Case {
    const char* path;
    bool ignored;
  } cases[] = {
      {".git", true},
      {"src/.git", true},
      {"a/b/node_modules", true},
      {"notes.tmp", true},
      {"deep/er/notes.tmp", true},
      {"./x.bak", true},
      {"docs\\~$report.docx", true},
      {"a/.~lock.report.odt#", true},
      {"drawing.sv$", true},
      {"Thumbs.db", true},
      {"a/__pycache__", true},
      {"notes.tmp.txt", false},
      {"node_modules_backup", false},
      {"a.git", false},
      {"tmp", false},
      {"drawing.sv", false},
      {"report.docx", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsBuiltinIgnored(c.path), c.ignored) << c.path;
  }
}

// A single star stops at a slash, while a double star crosses it. Malformed patterns such as "[a-"
// match nothing, not even their own text.
TEST(IgnorePolicyTest, PatternForms) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"**", "any/thing", true},
      {"build/**", "build/x/y", true},
      {"build/**", "src/build/x", false},
      {"src/**/*.o", "src/a/b.o", true},
      {"src/**/*.o", "lib/a/b.o", false},
      {"*.txt", "a/b.txt", false},
      {"a/?.txt", "a/b.txt", true},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"\\*x", "*x", true},
      {"[a-", "[a-", false},
      {"**/[", "[", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchPattern(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
  }
}

}  // namespace
}  // namespace vantle::provisioning
