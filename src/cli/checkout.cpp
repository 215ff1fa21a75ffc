#include <sys/stat.h>

#include <cerrno>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/run_flags.h"
#include "foundation/ssh_path.h"

namespace vantle::cli {

int cmdCheckout(std::span<const std::string> args) {
  FlagSet fs("checkout");
  runFlags f;
  addRunFlags(fs, f, true);
  if (auto status = parseCommandFlags(fs, args)) return *status;
  auto opened = f.open();
  if (!opened) {
    reportFailure("checkout", opened.error());
    return 2;
  }
  const auto& [wc, cfg] = *opened;
  // Only the copy's own directory is made: a missing parent is a configuration mistake that
  // should not be papered over by creating a tree somewhere unexpected.
  if (::mkdir(wc.Path.c_str(), 0700) != 0 && errno != EEXIST) {
    reportFailure("checkout", pathError("mkdir", wc.Path, errno));
    return 1;
  }
  if (Error err = foundation::prepareSSHPath(cfg.SSH)) {
    reportFailure("checkout", err);
    return 1;
  }
  Context ctx = Context::Background().withTimeout(f.timeout);
  auto client = svn::New(cfg.svnClient(f.timeout));
  svn::Output out = client->Checkout(ctx, wc.URL, wc.Path);
  if (!out.text.empty()) {
    writeStdout(out.text);
    if (!out.text.ends_with('\n')) writeStdout("\n");
  }
  if (out.error) {
    reportFailure("checkout", out.error);
    return 1;
  }
  return 0;
}

}  // namespace vantle::cli
