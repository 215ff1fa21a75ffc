// Duration text in the notation the command line, profiles and messages use: a signed sequence
// of decimal numbers, each with an optional fraction and a unit (ns, us, µs, ms, s, m, h), such
// as "90s", "1h30m", "-5s" or "1.5h"; formatted back as "30m0s", "24h0m0s", "1.5s", "0s".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantle {

using Duration = std::chrono::nanoseconds;

// Errors read `time: invalid duration "5x"` (the input quoted) and the like.
Outcome<Duration> parseDuration(std::string_view text);
std::string formatDuration(Duration d);

}  // namespace vantle
