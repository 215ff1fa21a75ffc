/*
 * Checks that svn, and ssh where it is needed, can be started, and words a failure like that of
 * the run it stands for.
 */
#include "svn/preflight.h"

#include <sys/stat.h>

#include "base/process.h"
#include "svn/runner.h"

namespace vantle::svn {

Error cannotStart(std::string_view subcommand, const std::string& program) {
  if (Error err = checkExecutable(program)) return startFailure(subcommand, err);
  return {};
}

Error checkoutPreflight(const std::string& svn, const std::string& ssh,
                        const std::string& localPath) {
  // The same ".svn" test as in execClient::Checkout; the two must agree, or the error would name
  // the wrong subcommand.
  struct stat st {};
  const bool existing = ::stat((localPath + "/.svn").c_str(), &st) == 0;
  if (Error err = cannotStart(existing ? "cleanup" : "checkout", svn)) return err;
  if (ssh.empty()) return {};
  return cannotStart(existing ? "update" : "checkout", ssh);
}

bool reachedThroughSSH(std::string_view url) { return url.starts_with("svn+ssh://"); }

}  // namespace vantle::svn
