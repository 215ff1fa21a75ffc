#include "cli/sync.h"

#include <algorithm>

#include "base/text.h"
#include "cli/commands.h"
#include "cli/journal.h"
#include "cli/output.h"
#include "cli/run_flags.h"
#include "cli/sync_plan.h"
#include "cli/sync_resume.h"
#include "foundation/ssh_path.h"

namespace vantle::cli {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

Error syncSteps(const Context& ctx, svn::Client& client, const std::string& path,
                const std::string& message, PreviousRun previous) {
  auto before = statusFinishingSvnWork(ctx, client, path, previous != PreviousRun::ended);
  if (!before) return before.error();
  if (previous != PreviousRun::ended) {
    auto adopted = adoptLandedCommit(ctx, client, path, *before);
    if (!adopted) return adopted.error();
    if (*adopted) {
      before = client.Status(ctx, path, {});
      if (!before) return wrap("pre-update status", before.error());
    }
  }
  // An update cut short leaves directories unfilled; the update below finishes them.
  std::vector<std::string> incomplete;
  for (const auto& e : *before) {
    if (e.Item == "incomplete") incomplete.push_back(e.Path);
  }
  std::vector<std::string> missing;
  for (const auto& e : *before) {
    if (e.Conflicted || e.Props == "conflicted" || e.Item == "conflicted" || e.Item == "obstructed")
      return Error::Format("pre-update {} is {}", e.Path, e.Item);
    if (e.Item == "missing" && !notYetInstalled(e.Path, incomplete)) missing.push_back(e.Path);
  }
  if (!missing.empty()) {
    if (Error err = client.Delete(ctx, path, topLevelPaths(missing)).error)
      return wrap("stage local removals", err);
  }

  svn::Output updated = client.Update(ctx, path);
  if (updated.error) return wrap("update", updated.error);
  writeSvnOutput(updated.text);

  auto after = client.Status(ctx, path, {});
  if (!after) return wrap("status", after.error());
  auto plan = syncPlan(*after);
  if (!plan) return plan.error();
  auto files = expandUnversioned(path, plan->newPaths);
  if (!files) return files.error();
  std::vector<std::string> final = *files;

  if (!files->empty()) {
    if (Error err = client.Add(ctx, path, *files).error) return wrap("add", err);
    auto added = client.Status(ctx, path, {});
    if (!added) return wrap("post-add status", added.error());
    auto check = syncPlan(*added);
    if (!check) return check.error();
    // The add scheduled the parents of the new files too; they belong in the same commit.
    for (const auto& e : *added) {
      if (e.Item == "added" && !contains(final, e.Path)) final.push_back(e.Path);
    }
  }

  if (plan->commitPaths.empty() && files->empty()) {
    writeStdout("clean\n");
    return {};
  }
  for (const auto& p : plan->commitPaths) {
    if (!contains(plan->newPaths, p) && !contains(final, p)) final.push_back(p);
  }
  std::string msg(trimSpace(message));
  if (msg.empty()) return Error::New("commit message is empty");
  svn::Output committed = client.Commit(ctx, path, final, msg);
  if (committed.error) return wrap("commit", committed.error);
  writeSvnOutput(committed.text);
  writeStdout(fmt::format("committed {}\n", final.size()));
  return {};
}

}  // namespace

Error syncWorkingCopy(const Context& ctx, svn::Client& client, const std::string& path,
                      const std::string& message, PreviousRun previous) {
  Error err = syncSteps(ctx, client, path, message, previous);
  // svn's own unfinished work that the journal does not know of (an svn run by hand, a run whose
  // last record was lost): svn refuses every change until it is finished, so begin again as after
  // a failed run.
  if (err && previous == PreviousRun::ended && leftSvnWork(err)) {
    return syncSteps(ctx, client, path, message, PreviousRun::failed);
  }
  return err;
}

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
  auto lock = acquireCopyLock(wc.Path);
  if (!lock) {
    reportFailure("sync", lock.error());
    return 1;
  }
  const std::string logDir = cfg.effectiveLogDir();
  // Read before this run's own record: a previous run that began and never ended cleanly may
  // have left work half done.
  const std::string previous = lastRunStage(logDir, wc.ID, "sync");
  if (Error err = appendRunLog(logDir, wc.ID, "sync", "started", false)) {
    reportFailure("sync journal", err);
    return 1;
  }
  Context ctx = Context::Background().withTimeout(f.timeout);
  auto client = svn::New(cfg.svnClient(f.timeout));
  Error err = syncWorkingCopy(ctx, *client, wc.Path, f.message,
                              previous == "started"  ? PreviousRun::cutOff
                              : previous == "failed" ? PreviousRun::failed
                                                     : PreviousRun::ended);
  if (Error jerr = appendRunLog(logDir, wc.ID, "sync", err ? "failed" : "complete", !err)) {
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
