// The program's entry: picks the command by its first argument and returns the exit status.
#pragma once

namespace vantle::cli {

int run(int argc, char** argv);

}  // namespace vantle::cli
