// Runs the built program as a user would and keeps what it printed.
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vantle::testing {

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs build/vantle-client with these arguments; `env` entries are added to this process's
// environment ("NAME=value").
CliRun runCli(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
              const std::string& input = {});

// Runs a tool (svn, svnadmin, ...) found on PATH and returns its standard output; a failure
// throws with the tool's standard error, so a broken fixture stops the test loudly.
std::string mustRun(const std::string& program, const std::vector<std::string>& args,
                    const std::string& dir = {});
std::string readFile(const std::string& path);

}  // namespace vantle::testing
