/*
 * Runs the sync command from flags to exit status: 2 for bad flags or an unusable configuration, 1
 * for failures after that, 0 on success. With -nwc the work is handed over before the copy lock
 * and journal are touched. Otherwise the order is lock, look at the previous run, "started"
 * record, preflight and sync, result, last record. The outcome stays in one variable, so a failure
 * in preflight, sync or output reaches the same closing steps.
 */
#include "sync/sync.h"

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/run_flags.h"
#include "cli/sync_nwc.h"
#include "foundation/ssh_path.h"
#include "svn/preflight.h"
#include "sync/journal.h"

namespace vantle::cli {

int cmdSync(std::span<const std::string> args) {
  FlagSet fs("sync");
  runFlags f;
  addRunFlags(fs, f, false);
  if (auto status = parseCommandFlags(fs, args)) return *status;
  const ResultSink& out = f.out;
  if ((f.restoreSet || f.reverseReconcileSet) && !f.noWorkingCopy) {
    return out.fail("sync", Error::New("-restore-set and -reverse-reconcile-set require -nwc"), 2);
  }
  if (f.progress != Duration::zero() && !f.noWorkingCopy) {
    reportFailure("sync", Error::New("-progress requires -nwc"));
    return 2;
  }
  if (f.restoreSet && f.reverseReconcileSet) {
    return out.fail("sync",
                    Error::New("-restore-set and -reverse-reconcile-set cannot be combined"), 2);
  }
  auto opened = f.open();
  if (!opened) return out.fail("sync", opened.error(), 2);
  const auto& [wc, cfg] = *opened;
  if (f.noWorkingCopy) return cmdSyncNoWC(wc, cfg, f);
  if (Error err = foundation::prepareSSHPath(cfg.SSH)) return out.fail("sync", err, 1);
  // Held until the function returns, so reading the previous stage and writing both records happen
  // under the same lock as the sync itself.
  auto lock = sync::acquireCopyLock(wc.Path);
  if (!lock) return out.fail("sync", lock.error(), 1);
  const std::string logDir = cfg.effectiveLogDir();
  // Read before this run's own record: a previous run that began and never ended cleanly may
  // have left work half done.
  const sync::PreviousRun previous = sync::previousRunOf(sync::lastRunStage(logDir, wc.ID, "sync"));
  // Success is false here because nothing has been achieved yet. If this record can't be written,
  // the run stops before it touches the working copy.
  if (Error err = sync::appendRunLog(logDir, wc.ID, "sync", "started", false)) {
    return out.fail("sync journal", err, 1);
  }
  Context ctx = Context::Background().withTimeout(f.timeout);
  auto client = svn::New(cfg.svnClient(f.timeout));
  // The lambda lets a preflight failure return early without leaving cmdSync, which would skip the
  // closing record.
  Outcome<sync::SyncResult> done = [&]() -> Outcome<sync::SyncResult> {
    if (Error err = sync::syncPreflight(cfg.SVN, svn::reachedThroughSSH(wc.URL) ? cfg.SSH : "",
                                        previous)) {
      return fail(err);
    }
    return sync::syncWorkingCopy(ctx, *client, wc.Path, f.message, previous,
                                 [&out](std::string_view text) { return out.toolOutput(text); });
  }();
  // The result goes out before the run's last record, as the copy is already what it says; a
  // result nobody got is a failed run.
  if (done) {
    if (Error err = out.result(done->line(), {{"wc", wc.ID},
                                              {"result", done->Clean ? "clean" : "committed"},
                                              {"revision", jsonOrNull(done->Revision)},
                                              {"committed", done->Committed},
                                              {"added", done->Added},
                                              {"removed", done->Removed}})) {
      // Turns a finished sync into a failed one, so the journal says "failed" and the exit status
      // is 1 even though the copy has been synced.
      done = fail(err);
    }
  }
  // Written for failures too: without it "started" would remain the last stage, and the next run
  // would take this one for interrupted.
  if (Error jerr =
          sync::appendRunLog(logDir, wc.ID, "sync", done ? "complete" : "failed", !!done)) {
    return out.fail("sync journal", jerr, 1);
  }
  if (!done) return out.fail("sync", done.error(), 1);
  return 0;
}

}  // namespace vantle::cli
