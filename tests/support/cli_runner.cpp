#include "support/cli_runner.h"

#include <stdexcept>

#include "base/process.h"

namespace vantle::testing {

CliRun runCli(const std::vector<std::string>& args, const std::vector<std::string>& env,
              const std::string& input) {
  ProcessSpec spec;
  spec.program = VANTLE_BINARY;
  spec.args = args;
  spec.env = currentEnvironment();
  spec.env.insert(spec.env.end(), env.begin(), env.end());
  spec.input = input;
  ProcessResult r = runProcess(Context::Background().withTimeout(std::chrono::minutes(5)), spec);
  if (!r.started) throw std::runtime_error("cannot start " + spec.program + ": " + r.error.message());
  return CliRun{r.exitCode, r.out, r.err};
}

std::string mustRun(const std::string& program, const std::vector<std::string>& args,
                    const std::string& dir) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.env = currentEnvironment();
  spec.dir = dir;
  ProcessResult r = runProcess(Context::Background().withTimeout(std::chrono::minutes(5)), spec);
  if (!r.started || r.exitCode != 0)
    throw std::runtime_error(program + " " + (args.empty() ? "" : args[0]) + " failed: " + r.error.message() +
                             "\n" + r.err);
  return r.out;
}

}  // namespace vantle::testing
