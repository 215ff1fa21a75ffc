/*
 * Checks out one configured working copy under a single deadline, passes svn's text on, then
 * prints a result object with the revision read from that same text. Failing to open the
 * configuration exits with 2, a failure after that with 1.
 */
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
  Error shown;
  // Runs before the error check, so whatever svn printed before failing is passed on too. A
  // missing final newline is added to keep later output on its own line.
  if (!out.text.empty()) {
    shown = f.out.toolOutput(out.text.ends_with('\n') ? out.text : out.text + "\n");
  }
  // svn's own failure says more than the output that could not be shown.
  if (Error err = out.error ? out.error : shown) return f.out.fail("checkout", err, 1);
  if (Error err = f.out.object({{"wc", wc.ID},
                                {"path", wc.Path},
                                {"revision", jsonOrNull(svn::reportedRevision(out.text))}})) {
    return f.out.fail("checkout", err, 1);
  }
  return 0;
}

}  // namespace vantle::cli
