#include "support/cli_runner.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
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

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vantle-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace vantle::testing
