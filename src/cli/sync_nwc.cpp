#include "cli/sync_nwc.h"

#include "cli/output.h"
#include "cli/run_flags.h"
#include "foundation/file_lock.h"
#include "foundation/ssh_path.h"
#include "nwc/source.h"
#include "nwc/sync_without_wc.h"
#include "sync/journal.h"

namespace vantle::cli {
namespace {

constexpr std::string_view kPrefix = "sync -nwc";
constexpr std::string_view kJournalPrefix = "sync -nwc journal";

std::string_view operationOf(const runFlags& flags) {
  if (flags.reverseReconcileSet) return "reverse-reconcile-set";
  if (flags.restoreSet) return "restore-set";
  return "sync-nwc";
}

}  // namespace

int cmdSyncNoWC(const sync::workingCopySpec& wc, const sync::Config& cfg, const runFlags& flags) {
  const std::string journalDir = cfg.effectiveLogDir();
  if (Error err = nwc::checkNWCSource(wc.Path, journalDir)) {
    reportFailure(kPrefix, err);
    return 2;
  }
  if (Error err = foundation::prepareSSHPath(cfg.SSH)) {
    reportFailure(kPrefix, err);
    return 1;
  }
  auto lock = foundation::acquireFileLock(journalDir + "/" + wc.ID + ".nwc.lock");
  if (!lock) {
    reportFailure(kPrefix, lock.error());
    return 1;
  }
  const std::string_view operation = operationOf(flags);
  if (Error err = sync::appendRunLog(journalDir, wc.ID, operation, "started", false)) {
    reportFailure(kJournalPrefix, err);
    return 1;
  }

  nwc::nwcRun run;
  run.id = wc.ID;
  run.source = wc.Path;
  run.url = wc.URL;
  run.journalDir = journalDir;
  run.tools = nwc::nwcTools{
      cfg.SVN, cfg.SVNMucc, cfg.Identity, cfg.KnownHosts, static_cast<int>(cfg.Port), cfg.Host};
  run.message = flags.message;
  run.restore = flags.restoreSet;
  run.reverse = flags.reverseReconcileSet;
  run.warn = [](std::string_view text) {
    reportWarning("sync -nwc: warning", Error::New(std::string(text)));
  };
  Error refused = nwc::nwcPreflight(run);
  auto line = refused ? Outcome<std::string>(fail(refused))
                      : nwc::syncWithoutWC(Context::Background().withTimeout(flags.timeout), run);
  if (line && !flags.quiet) {
    if (Error err = writeStdout(*line)) line = fail(err);
  }

  if (Error err = sync::appendRunLog(journalDir, wc.ID, operation, line ? "complete" : "failed",
                                     line.has_value())) {
    reportFailure(kJournalPrefix, err);
    return 1;
  }
  if (!line) {
    reportFailure(kPrefix, line.error());
    return 1;
  }
  return 0;
}

}  // namespace vantle::cli
