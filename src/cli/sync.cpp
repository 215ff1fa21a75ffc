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
  if ((f.restoreSet || f.reverseReconcileSet) && !f.noWorkingCopy) {
    reportFailure("sync", Error::New("-restore-set and -reverse-reconcile-set require -nwc"));
    return 2;
  }
  if (f.restoreSet && f.reverseReconcileSet) {
    reportFailure("sync", Error::New("-restore-set and -reverse-reconcile-set cannot be combined"));
    return 2;
  }
  auto opened = f.open();
  if (!opened) {
    reportFailure("sync", opened.error());
    return 2;
  }
  const auto& [wc, cfg] = *opened;
  if (f.noWorkingCopy) return cmdSyncNoWC(wc, cfg, f);
  if (Error err = foundation::prepareSSHPath(cfg.SSH)) {
    reportFailure("sync", err);
    return 1;
  }
  auto lock = sync::acquireCopyLock(wc.Path);
  if (!lock) {
    reportFailure("sync", lock.error());
    return 1;
  }
  const std::string logDir = cfg.effectiveLogDir();
  // Read before this run's own record: a previous run that began and never ended cleanly may
  // have left work half done.
  const sync::PreviousRun previous = sync::previousRunOf(sync::lastRunStage(logDir, wc.ID, "sync"));
  if (Error err = sync::appendRunLog(logDir, wc.ID, "sync", "started", false)) {
    reportFailure("sync journal", err);
    return 1;
  }
  Context ctx = Context::Background().withTimeout(f.timeout);
  auto client = svn::New(cfg.svnClient(f.timeout));
  Error err = sync::syncPreflight(cfg.SVN, svn::reachedThroughSSH(wc.URL) ? cfg.SSH : "", previous);
  if (!err) {
    err = sync::syncWorkingCopy(
        ctx, *client, wc.Path, f.message, previous,
        [&](std::string_view text) { return f.quiet ? Error{} : writeStdout(text); });
  }
  if (Error jerr = sync::appendRunLog(logDir, wc.ID, "sync", err ? "failed" : "complete", !err)) {
    reportFailure("sync journal", jerr);
    return 1;
  }
  if (err) {
    reportFailure("sync", err);
    return 1;
  }
  return 0;
}

}  // namespace vantle::cli
