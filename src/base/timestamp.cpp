/*
 * Converts between clock values and RFC 3339 text. Both formatters share one routine for the date
 * and time down to the second and differ only in the fraction. The parser works in stages: it
 * settles the form of the whole text first, then checks the calendar ranges, and only then does
 * the arithmetic, so a malformed text is reported as such even when a field is also out of range.
 */
#include "base/timestamp.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "base/quote.h"

namespace vantle {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

std::string formatDateTime(SystemTime t) {
  // floor rounds towards the past, also before 1970, so the time of day left over is never
  // negative.
  auto day = floor<days>(t);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{floor<seconds>(t) - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Reads exactly `width` decimal digits at `pos`; -1 when any of them is not a digit.
int digitsAt(std::string_view s, size_t pos, size_t width) {
  // Text that is too short gives -1 as well, so a result of 0 or more also proves that these
  // positions exist.
  if (pos + width > s.size()) return -1;
  int value = 0;
  for (size_t i = pos; i < pos + width; i++) {
    if (s[i] < '0' || s[i] > '9') return -1;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

}  // namespace

SystemTime systemNow() { return std::chrono::system_clock::now(); }

std::string formatRFC3339(SystemTime t) {
  std::string out = formatDateTime(t);
  auto fraction = std::chrono::duration_cast<nanoseconds>(t - floor<seconds>(t)).count();
  if (fraction != 0) {
    std::string digits = fmt::format("{:09d}", fraction);
    // 500000000 shrinks to 5, while 005000000 keeps its leading zeros and becomes 005. The check
    // for zero above guarantees a digit to stop at.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

std::string formatRFC3339Seconds(SystemTime t) { return formatDateTime(t) + "Z"; }

Outcome<SystemTime> parseRFC3339(std::string_view text) {
  auto refuse = [&](std::string_view why) {
    return fail(Error::Format("parsing time {}: {}", quote(text), why));
  };
  const std::string_view kNotRFC3339 = "not in RFC 3339 form";
  int year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2), day = digitsAt(text, 8, 2);
  int hour = digitsAt(text, 11, 2), minute = digitsAt(text, 14, 2), second = digitsAt(text, 17, 2);
  // The digit tests must stay in front: a valid second means at least 19 characters, which makes
  // the separator positions readable.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || text[4] != '-' ||
      text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return refuse(kNotRFC3339);
  }
  size_t pos = 19;
  std::int64_t fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    // The first digit counts hundreds of millions of nanoseconds, so .25 gives 200000000 +
    // 50000000. After nine digits the scale is 0 and further digits add nothing.
    int scale = 100000000;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; pos++) {
      fraction += (text[pos] - '0') * scale;
      scale /= 10;
    }
    if (pos == start) return refuse(kNotRFC3339);
  }
  int offsetMinutes = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    pos++;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = digitsAt(text, pos + 1, 2), om = digitsAt(text, pos + 4, 2);
    // Valid offset minutes prove that the text reaches pos + 5, so the colon can be read.
    if (oh < 0 || om < 0 || text[pos + 3] != ':') return refuse(kNotRFC3339);
    if (oh > 23 || om > 59) return refuse("time zone offset out of range");
    offsetMinutes = (oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return refuse(kNotRFC3339);
  }
  if (pos != text.size()) return refuse(kNotRFC3339);

  if (month < 1 || month > 12) return refuse("month out of range");
  std::chrono::year_month_day date{std::chrono::year(year),
                                   std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  // Depends on month and year: 30 February fails, and 29 February passes only in a leap year.
  if (!date.ok()) return refuse("day out of range");
  if (hour > 23) return refuse("hour out of range");
  if (minute > 59) return refuse("minute out of range");
  // This also refuses a leap second written as 60.
  if (second > 59) return refuse("second out of range");

  // The offset is subtracted to reach UTC: 1970-01-01T01:00:00+02:00 gives 3600 - 7200 = -3600,
  // which is 23:00 on the day before.
  std::int64_t utcSeconds = std::chrono::sys_days(date).time_since_epoch() / seconds(1) +
                            hour * 3600 + minute * 60 + second - offsetMinutes * 60;
  // The sum below is counted in 64-bit nanoseconds. Stopping one second short of the largest whole
  // second leaves room for the fraction without overflow.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  if (utcSeconds < -kLimit || utcSeconds > kLimit) return refuse("out of range");
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(seconds(utcSeconds) +
                                                                     nanoseconds(fraction)));
}

}  // namespace vantle
