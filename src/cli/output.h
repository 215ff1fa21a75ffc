// Result lines on standard output. Failure lines go through reportFailure (run_flags.h).
#pragma once

#include <string_view>

#include "base/error.h"

namespace vantle::cli {

// A result that does not reach its reader (a pipe closed early, a full disk) is a failure of the
// command like any other: a caller that went on would report success for output nobody got.
Error writeStdout(std::string_view text);

// Writes a command's last result; the exit status: 0, or 1 after the failure line.
int printResult(std::string_view command, std::string_view text);

}  // namespace vantle::cli
