/*
 * Checks that quote writes a double-quoted literal with Go's escapes but keeps printable UTF-8
 * such as "żółw", and that octalMode gives "0644" for 0644 and a single "0" for zero.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace vantle {
namespace {

TEST(Quote, EscapesLikeAGoStringLiteral) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Sync", "\"Sync\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"żółw", "\"żółw\""},
      {"\u200b", "\"\\u200b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
  EXPECT_EQ(octalMode(0644), "0644");
  EXPECT_EQ(octalMode(0), "0");
}

}  // namespace
}  // namespace vantle
