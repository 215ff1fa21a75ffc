/*
 * Carries one run over a plain directory from its checks to the exit status. cmdSyncNoWC checks
 * the source and the SSH setup, takes a lock, journals the start, fills one nwcRun for both the
 * preflight and the sync, prints the result and journals the end. The small helpers supply the
 * words that the journal and the JSON object use. A refused source exits with 2, other failures
 * with 1.
 */
#include "cli/sync_nwc.h"

#include <optional>

#include "cli/output.h"
#include "cli/progress_line.h"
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

// With both flags set, the reverse test wins and names the run.
std::string_view operationOf(const runFlags& flags) {
  if (flags.reverseReconcileSet) return "reverse-reconcile-set";
  if (flags.restoreSet) return "restore-set";
  return "sync-nwc";
}

std::string_view resultWord(nwc::nwcResult::Kind kind) {
  switch (kind) {
    case nwc::nwcResult::Kind::clean:
      return "clean";
    case nwc::nwcResult::Kind::published:
      return "published";
    case nwc::nwcResult::Kind::confirmed:
      return "confirmed";
    case nwc::nwcResult::Kind::reconciled:
      return "reconciled";
  }
  return {};
}

// Each mode's own counts: a reconcile writes and removes, a publish publishes and skips.
OrderedJson resultObject(std::string_view id, std::string_view mode, const nwc::nwcResult& r) {
  OrderedJson o{{"wc", id},
                {"mode", mode},
                {"result", resultWord(r.kind)},
                {"revision", jsonOrNull(r.Revision)}};
  // The keys depend on the kind, so a reader must look at "result" first: a reconcile with Written
  // 3 and Removed 1 has no "published" key.
  if (r.kind == nwc::nwcResult::Kind::reconciled) {
    o["written"] = r.Written;
    o["removed"] = r.Removed;
  } else {
    o["published"] = r.Published;
    o["skipped_deleted"] = r.SkippedDeleted;
  }
  return o;
}

}  // namespace

int cmdSyncNoWC(const sync::workingCopySpec& wc, const sync::Config& cfg, const runFlags& flags) {
  const ResultSink& out = flags.out;
  const std::string journalDir = cfg.effectiveLogDir();
  if (Error err = nwc::checkNWCSource(wc.Path, journalDir)) return out.fail(kPrefix, err, 2);
  if (Error err = foundation::prepareSSHPath(cfg.SSH)) return out.fail(kPrefix, err, 1);
  // Held until the function returns, so both journal entries are written under it; the file name
  // carries the ID.
  auto lock = foundation::acquireFileLock(journalDir + "/" + wc.ID + ".nwc.lock");
  if (!lock) return out.fail(kPrefix, lock.error(), 1);
  const std::string_view operation = operationOf(flags);
  if (Error err = sync::appendRunLog(journalDir, wc.ID, operation, "started", false)) {
    return out.fail(kJournalPrefix, err, 1);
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
  // Only when asked for: a run on a terminal has shown no progress line, and scripts that
  // drive one through a terminal keep seeing what they saw.
  std::optional<ProgressLine> progress;
  if (flags.progress > Duration::zero()) {
    progress.emplace(std::string(kPrefix), flags.progress);
    run.progress = [&](const Progress& p) { progress->report(p); };
  }
  run.warn = [&](std::string_view text) {
    if (progress) progress->clear();
    reportWarning("sync -nwc: warning", Error::New(std::string(text)));
  };
  // A refusal becomes a failed outcome instead of an early return, so the journal still gets its
  // closing entry. The timeout starts only after the preflight.
  Error refused = nwc::nwcPreflight(run);
  auto done = refused
                  ? Outcome<nwc::nwcResult>(fail(refused))
                  : nwc::syncWithoutWC(Context::Background().withTimeout(flags.timeout), run);
  progress.reset();
  if (done) {
    // A result that could not be printed turns a finished sync into a failed one, in the journal
    // and the exit status.
    if (Error err = out.result(done->line(), resultObject(wc.ID, operation, *done))) {
      done = fail(err);
    }
  }

  // If this entry cannot be written, its error is reported in place of any error in done.
  if (Error err = sync::appendRunLog(journalDir, wc.ID, operation, done ? "complete" : "failed",
                                     done.has_value())) {
    return out.fail(kJournalPrefix, err, 1);
  }
  if (!done) return out.fail(kPrefix, done.error(), 1);
  return 0;
}

}  // namespace vantle::cli
