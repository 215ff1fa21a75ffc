// The program's entry: picks the command by its first argument, prints usage and version, and
// returns each command's exit status (0 success, 1 failure of the work, 2 usage error).
#pragma once

#include <string>
#include <vector>

namespace vantle::cli {

int run(int argc, char** argv);
int dispatch(const std::vector<std::string>& args);

// The usage text, byte for byte, made from the command table.
std::string usageText();
std::string versionLine();

}  // namespace vantle::cli
