/*
 * Feeds byte strings from one table to processoutput::Text and validUTF8: the first must turn each
 * run of invalid bytes into a single U+FFFD, and the second must accept exactly the inputs that
 * the first leaves unchanged.
 */
#include "base/process_output.h"

#include <gtest/gtest.h>

namespace vantle {
namespace {

TEST(ProcessOutputText, ReplacesEachRunOfInvalidBytesByOneReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain\n", "plain\n"},
      {"za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 \xF0\x9F\x94\xAC",
       "za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 \xF0\x9F\x94\xAC"},
      {"a\xFF\xFE"
       "b",
       "a" + fffd + "b"},
      {"\xE2\x82"
       "A",
       fffd + "A"},                                  // truncated sequence
      {"\xC0\xAF", fffd},                            // overlong "/"
      {"\xED\xA0\x80", fffd},                        // surrogate
      {"\xF4\x90\x80\x80", fffd},                    // past U+10FFFF
      {"\xFF" + fffd + "\xFF", fffd + fffd + fffd},  // a real U+FFFD is kept apart
      {"x\x80", "x" + fffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(processoutput::Text(c.in), c.want) << ::testing::PrintToString(c.in);
    // Needs no column of its own: "\xC0\xAF" becomes one U+FFFD, so it differs from its input and
    // must count as invalid.
    EXPECT_EQ(validUTF8(c.in), c.in == c.want);
  }
}

}  // namespace
}  // namespace vantle
