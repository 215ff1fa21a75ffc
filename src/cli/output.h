// Result lines on standard output. Failure lines go through reportFailure (run_flags.h).
#pragma once

#include <string_view>

namespace vantle::cli {

void writeStdout(std::string_view text);

}  // namespace vantle::cli
