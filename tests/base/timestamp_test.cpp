/*
 * Checks the conversion between RFC 3339 text and nanosecond SystemTime values in both directions.
 * Formatting gives UTC with a Z and either trims the trailing zeros of the fraction or leaves the
 * fraction out; parsing accepts offsets and gives the UTC instant. The refusals pin the reason
 * reported, so that a malformed text and a field out of range stay apart.
 */
#include "base/timestamp.h"

#include <gtest/gtest.h>

namespace vantle {
namespace {

using namespace std::chrono;

SystemTime at(sys_days day, nanoseconds since) { return SystemTime(day) + since; }

TEST(Timestamp, FormatsUtcWithTrimmedFraction) {
  const sys_days jan31 = 2025y / January / 31;
  // The last row lies before the epoch, where the second has to be rounded down: -0.5 s is
  // 23:59:59.5 of the day before.
  struct Case {
    SystemTime t;
    std::string nano, seconds;
  } cases[] = {
      {SystemTime(), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {at(jan31, 8h + 15min + 500ms), "2025-01-31T08:15:00.5Z", "2025-01-31T08:15:00Z"},
      {at(jan31, 123456789ns), "2025-01-31T00:00:00.123456789Z", "2025-01-31T00:00:00Z"},
      {at(jan31, 23h + 59min + 59s + 999999999ns), "2025-01-31T23:59:59.999999999Z",
       "2025-01-31T23:59:59Z"},
      {at(jan31, 100ns), "2025-01-31T00:00:00.0000001Z", "2025-01-31T00:00:00Z"},
      {SystemTime() - 500ms, "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339(c.t), c.nano);
    EXPECT_EQ(formatRFC3339Seconds(c.t), c.seconds);
  }
}

TEST(Timestamp, ParsesFractionsAndOffsets) {
  const sys_days jan31 = 2025y / January / 31;
  // The instant is the local time minus the offset: 02:45 at -05:30 is 08:15 UTC, and 00:30 at
  // +01:00 is 23:30 of the day before. A tenth fractional digit is accepted though nanoseconds
  // have no place for it.
  struct Case {
    std::string text;
    SystemTime want;
  } cases[] = {
      {"2025-01-31T08:15:00Z", at(jan31, 8h + 15min)},
      {"2025-01-31T08:15:00.5Z", at(jan31, 8h + 15min + 500ms)},
      {"2025-01-31T08:15:00.123456789Z", at(jan31, 8h + 15min + 123456789ns)},
      {"2025-01-31T08:15:00.1234567891Z", at(jan31, 8h + 15min + 123456789ns)},
      {"2025-01-31T10:15:00+02:00", at(jan31, 8h + 15min)},
      {"2025-01-31T02:45:00-05:30", at(jan31, 8h + 15min)},
      {"2025-01-31T00:30:00+01:00", at(jan31, -30min)},
      {"2024-02-29T00:00:00-00:00", SystemTime(sys_days(2024y / February / 29))},
  };
  for (const auto& c : cases) {
    Outcome<SystemTime> t = parseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    EXPECT_EQ(*t, c.want) << c.text;
  }
  // Needs all nine digits, .000000001, so a digit lost in either direction would show.
  SystemTime odd = at(jan31, 7h + 1ns);
  EXPECT_EQ(*parseRFC3339(formatRFC3339(odd)), odd);
}

TEST(Timestamp, RefusesWhatIsNotRFC3339) {
  // A leap second, 23:59:60, is refused like any other 60. In the last row each field is in range,
  // but the instant is too late for a 64-bit count of nanoseconds since 1970, which ends in 2262.
  struct Case {
    std::string text, why;
  } cases[] = {
      {"", "not in RFC 3339 form"},
      {"2025-01-31", "not in RFC 3339 form"},
      {"2025-01-31t08:15:00Z", "not in RFC 3339 form"},
      {"2025-01-31 08:15:00Z", "not in RFC 3339 form"},
      {"2025-01-31T08:15:00", "not in RFC 3339 form"},
      {"2025-01-31T08:15:00z", "not in RFC 3339 form"},
      {"2025-01-31T08:15:00.Z", "not in RFC 3339 form"},
      {"2025-01-31T08:15:00+0200", "not in RFC 3339 form"},
      {"2025-01-31T08:15:00Z ", "not in RFC 3339 form"},
      {"2025-13-01T00:00:00Z", "month out of range"},
      {"2025-02-29T00:00:00Z", "day out of range"},
      {"2025-01-31T24:00:00Z", "hour out of range"},
      {"2025-01-31T23:60:00Z", "minute out of range"},
      {"2025-01-31T23:59:60Z", "second out of range"},
      {"2025-01-31T08:15:00+24:00", "time zone offset out of range"},
      {"9999-12-31T23:59:59Z", "out of range"},
  };
  for (const auto& c : cases) {
    Outcome<SystemTime> t = parseRFC3339(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().message(), "parsing time \"" + c.text + "\": " + c.why);
  }
}

}  // namespace
}  // namespace vantle
