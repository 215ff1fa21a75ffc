/*
 * Creates a scratch repository with svnadmin and runs the installed svn against it, turning a
 * failed run into an exception that carries its standard error.
 */
#include "support/svn_repo.h"

#include <stdexcept>

#include "base/process.h"

namespace vantle::testing {
namespace {

std::string runOrThrow(const std::string& program, const std::vector<std::string>& args,
                       const std::string& workingDir) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  // The inherited LC_ALL is dropped before the fixed one is added, so there is a single value and
  // svn's messages do not follow the machine's locale.
  for (auto& entry : currentEnvironment()) {
    if (!entry.starts_with("LC_ALL=")) spec.env.push_back(std::move(entry));
  }
  spec.env.push_back("LC_ALL=C.UTF-8");
  spec.dir = workingDir;
  ProcessResult r = runProcess(Context::Background().withTimeout(std::chrono::minutes(2)), spec);
  if (r.error) throw std::runtime_error(program + ": " + r.error.message() + "\n" + r.err);
  return r.out;
}

}  // namespace

// url_ is built from dir_, so dir_ must stay declared first in the class.
SvnRepo::SvnRepo() : url_("file://" + dir_ / "repo") {
  runOrThrow("svnadmin", {"create", dir_ / "repo"}, "");
}

std::string SvnRepo::svn(const std::vector<std::string>& args,
                         const std::string& workingDir) const {
  std::vector<std::string> all = {"--non-interactive"};
  all.insert(all.end(), args.begin(), args.end());
  return runOrThrow("svn", all, workingDir);
}

}  // namespace vantle::testing
