#include "sync/checkout.h"

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/run_flags.h"
#include "svn/reported_revision.h"

namespace vantle::cli {

int cmdCheckout(std::span<const std::string> args) {
  FlagSet fs("checkout");
  runFlags f;
  addRunFlags(fs, f, true);
  if (auto status = parseCommandFlags(fs, args)) return *status;
  auto opened = f.open();
  if (!opened) return f.out.fail("checkout", opened.error(), 2);
  const auto& [wc, cfg] = *opened;
  Context ctx = Context::Background().withTimeout(f.timeout);
  svn::Output out = sync::checkoutWorkingCopy(ctx, cfg, wc, f.timeout);
  if (!out.text.empty()) {
    f.out.toolOutput(out.text);
    if (!out.text.ends_with('\n')) f.out.toolOutput("\n");
  }
  if (out.error) return f.out.fail("checkout", out.error, 1);
  f.out.object({{"wc", wc.ID},
                {"path", wc.Path},
                {"revision", jsonOrNull(svn::reportedRevision(out.text))}});
  return 0;
}

}  // namespace vantle::cli
