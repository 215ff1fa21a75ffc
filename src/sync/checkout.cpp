#include "sync/checkout.h"

#include <sys/stat.h>

#include <cerrno>

#include "foundation/ssh_path.h"
#include "svn/preflight.h"

namespace vantle::sync {

svn::Output checkoutWorkingCopy(const Context& ctx, const Config& cfg, const workingCopySpec& wc,
                                Duration timeout) {
  // Only the copy's own directory is made: a missing parent is a configuration mistake that
  // should not be papered over by creating a tree somewhere unexpected.
  if (::mkdir(wc.Path.c_str(), 0700) != 0 && errno != EEXIST) {
    return {.error = pathError("mkdir", wc.Path, errno)};
  }
  if (Error err = foundation::prepareSSHPath(cfg.SSH)) return {.error = err};
  const std::string ssh = svn::reachedThroughSSH(wc.URL) ? cfg.SSH : "";
  if (Error err = svn::checkoutPreflight(cfg.SVN, ssh, wc.Path)) return {.error = err};
  return svn::New(cfg.svnClient(timeout))->Checkout(ctx, wc.URL, wc.Path);
}

}  // namespace vantle::sync
