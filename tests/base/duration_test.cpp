/*
 * Checks the conversion between text and signed 64-bit nanosecond durations in both directions.
 * Parsing is tested by value and by exact error text, formatting by exact output, with the largest
 * and smallest duration in both. The grammar allows a sign, then numbers with units in sequence;
 * zero alone may go without a unit.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace vantle {
namespace {

using namespace std::chrono_literals;

// The third of an hour falls 0.00000012 ns short of 20 minutes and must not lose a nanosecond. The
// 21-digit fraction does not fit in 64 bits, so its surplus digits have to be dropped without
// overflow.
TEST(Duration, ParsesSignedSequencesOfFractionalValuesWithUnits) {
  struct Case {
    std::string_view in;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"90s", 90s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},
      {"12\u03bcs", 12us},
      {"0.3333333333333333333h", 20min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"9223372036854775807ns", Duration::max()},
      {"9223372036854775.807us", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// The negative range reaches one further than the positive: 9223372036854775808ns is refused here,
// yet accepted with a minus sign above. Quotes and invalid bytes appear escaped in the message.
TEST(Duration, RefusalsNameTheFaultAndQuoteTheInput) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"s", R"(time: invalid duration "s")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"5x", R"(time: unknown unit "x" in duration "5x")"},
      {"1d2h", R"(time: unknown unit "d" in duration "1d2h")"},
      {"5\xffs", R"(time: unknown unit "\xffs" in duration "5\xffs")"},
      {"\"5\"s", R"(time: invalid duration "\"5\"s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Below one second a single unit is used; from there on, lower units stay even when zero, as in
// "30m0s". The minimum has no positive counterpart in 64 signed bits, so plain negation would
// overflow.
TEST(Duration, FormatsWithTheLargestUnitsAndNoTrailingZeros) {
  struct Case {
    Duration in;
    std::string_view want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1us, "1\u00b5s"},
      {1100ns, "1.1\u00b5s"},
      {100ms, "100ms"},
      {2200us, "2.2ms"},
      {1500ms, "1.5s"},
      {-5s, "-5s"},
      {4min + 5001ms, "4m5.001s"},
      {30min, "30m0s"},
      {24h, "24h0m0s"},
      {8min + 1ns, "8m0.000000001s"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want);
}

}  // namespace
}  // namespace vantle
