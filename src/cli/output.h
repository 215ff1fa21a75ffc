// Result lines on standard output. Failure lines go through reportFailure (run_flags.h).
#pragma once

#include <string_view>

namespace vantle::cli {

void writeStdout(std::string_view text);
// svn's output as the commands show it: nothing when blank, else without its trailing line
// feeds and with exactly one line feed after it.
void writeSvnOutput(std::string_view text);

}  // namespace vantle::cli
