// Wall-clock time as records store it: RFC 3339 text in UTC, and the clock seam through which
// components read "now" so that tests can pin it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantle {

using SystemTime = std::chrono::system_clock::time_point;
using SystemClock = std::function<SystemTime()>;

// The real clock; the default wherever a component takes a SystemClock.
SystemTime systemNow();

// "2025-01-31T08:15:00.5Z": UTC, up to nine fraction digits, trailing zeros dropped and no
// fraction at all when it is zero.
std::string formatRFC3339(SystemTime t);

// "2025-01-31T08:15:00Z": UTC, the fraction cut off (not rounded).
std::string formatRFC3339Seconds(SystemTime t);

// Reads YYYY-MM-DDThh:mm:ss, an optional fraction of any length (digits past the ninth are
// cut off), then "Z" or a numeric offset ±hh:mm. Calendar fields are range-checked. Moments
// outside what a SystemTime holds (about the years 1678 to 2262) are refused.
Outcome<SystemTime> parseRFC3339(std::string_view text);

}  // namespace vantle
