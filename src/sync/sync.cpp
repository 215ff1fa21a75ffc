/*
 * Runs one sync of a working copy: read its status, stage local removals, update, add new files,
 * commit. syncWorkingCopy wraps syncSteps and may run it a second time. syncSteps reads the status
 * afresh after the update and after an add, because the earlier listing no longer describes the
 * copy. A failing step ends the pass at once, without undoing what was already staged. The
 * PreviousRun value, which previousRunOf derives from the journal's stage word, decides whether
 * unfinished work is dealt with first.
 */
#include "sync/sync.h"

#include <algorithm>

#include "base/text.h"
#include "svn/reported_revision.h"
#include "svn/preflight.h"
#include "svn/runner.h"
#include "sync/sync_plan.h"
#include "sync/sync_resume.h"

namespace vantle::sync {
namespace {

// svn's output as a sync shows it: nothing when blank, else without its trailing line feeds and
// with exactly one line feed after it.
Error showSvnOutput(const SyncOutput& show, std::string_view text) {
  if (trimSpace(text).empty()) return {};
  while (text.ends_with('\n')) text.remove_suffix(1);
  if (Error err = show(text)) return err;
  return show("\n");
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

Outcome<SyncResult> syncSteps(const Context& ctx, svn::Client& client, const std::string& path,
                              const std::string& message, PreviousRun previous,
                              const SyncOutput& show) {
  SyncResult result;
  auto before = statusFinishingSvnWork(ctx, client, path, previous != PreviousRun::ended);
  if (!before) return fail(before.error());
  if (previous != PreviousRun::ended) {
    auto adopted = adoptLandedCommit(ctx, client, path, *before);
    if (!adopted) return fail(adopted.error());
    if (*adopted) {
      // An adopted commit has outdated the first listing, so the checks below need a new one.
      before = client.Status(ctx, path, {});
      if (!before) return fail(wrap("pre-update status", before.error()));
    }
  }
  // An update cut short leaves directories unfilled; the update below finishes them.
  std::vector<std::string> incomplete;
  // The incomplete directories are collected in a pass of their own, because notYetInstalled gets
  // the full list for each missing path.
  for (const auto& e : *before) {
    if (e.Item == "incomplete") incomplete.push_back(e.Path);
  }
  std::vector<std::string> missing;
  for (const auto& e : *before) {
    // Every entry is checked before the first removal is staged, so a copy refused here has none
    // of its missing files scheduled for deletion.
    if (e.Conflicted || e.Props == "conflicted" || e.Item == "conflicted" || e.Item == "obstructed")
      return fail(Error::Format("pre-update {} is {}", e.Path, e.Item));
    if (e.Item == "missing" && !notYetInstalled(e.Path, incomplete)) missing.push_back(e.Path);
  }
  result.Removed = missing.size();
  if (!missing.empty()) {
    // svn's update restores files that are missing without a scheduled delete, so the removals
    // have to be staged first or they would be lost.
    if (Error err = client.Delete(ctx, path, topLevelPaths(missing)).error)
      return fail(wrap("stage local removals", err));
  }

  svn::Output updated = client.Update(ctx, path);
  if (updated.error) return fail(wrap("update", updated.error));
  if (Error err = showSvnOutput(show, updated.text)) return fail(err);
  result.Revision = svn::reportedRevision(updated.text);

  auto after = client.Status(ctx, path, {});
  if (!after) return fail(wrap("status", after.error()));
  auto plan = syncPlan(*after);
  if (!plan) return fail(plan.error());
  auto files = expandUnversioned(path, plan->newPaths);
  if (!files) return fail(files.error());
  std::vector<std::string> final = *files;
  result.Added = files->size();

  if (!files->empty()) {
    if (Error err = client.Add(ctx, path, *files).error) return fail(wrap("add", err));
    auto added = client.Status(ctx, path, {});
    if (!added) return fail(wrap("post-add status", added.error()));
    // This second plan is built only for its error; the commit keeps to the plan made before the
    // add.
    auto check = syncPlan(*added);
    if (!check) return fail(check.error());
    // The add scheduled the parents of the new files too; they belong in the same commit.
    for (const auto& e : *added) {
      if (e.Item == "added" && !contains(final, e.Path)) final.push_back(e.Path);
    }
  }

  if (plan->commitPaths.empty() && files->empty()) {
    result.Clean = true;
    return result;
  }
  // The new paths are left out because `final` already holds the files they expanded to, and the
  // second test keeps a path from being named twice.
  for (const auto& p : plan->commitPaths) {
    if (!contains(plan->newPaths, p) && !contains(final, p)) final.push_back(p);
  }
  // The message is looked at only when there is something to commit, so a clean copy passes
  // without one.
  std::string msg(trimSpace(message));
  if (msg.empty()) return fail(Error::New("commit message is empty"));
  svn::Output committed = client.Commit(ctx, path, final, msg);
  if (committed.error) return fail(wrap("commit", committed.error));
  if (Error err = showSvnOutput(show, committed.text)) return fail(err);
  result.Committed = final.size();
  result.Revision = svn::reportedRevision(committed.text);
  return result;
}

}  // namespace

// An empty stage, when no record was found, counts as ended, like any word other than the two
// tested.
PreviousRun previousRunOf(std::string_view stage) {
  if (stage == "started") return PreviousRun::cutOff;
  if (stage == "failed") return PreviousRun::failed;
  return PreviousRun::ended;
}

Error syncPreflight(const std::string& svn, const std::string& ssh, PreviousRun previous) {
  if (previous != PreviousRun::ended) {
    if (Error err = svn::cannotStart("cleanup", svn)) return wrap("cleanup", err);
  } else if (Error err = svn::cannotStart("status", svn)) {
    return wrap("pre-update status", svn::statusFailure({.error = err}));
  }
  if (ssh.empty()) return {};
  if (Error err = svn::cannotStart("update", ssh)) return wrap("update", err);
  return {};
}

std::string SyncResult::line() const {
  return Clean ? std::string("clean\n") : fmt::format("committed {}\n", Committed);
}

Outcome<SyncResult> syncWorkingCopy(const Context& ctx, svn::Client& client,
                                    const std::string& path, const std::string& message,
                                    PreviousRun previous, const SyncOutput& show) {
  Outcome<SyncResult> done = syncSteps(ctx, client, path, message, previous, show);
  // svn's own unfinished work that the journal does not know of (an svn run by hand, a run whose
  // last record was lost): svn refuses every change until it is finished, so begin again as after
  // a failed run.
  if (!done && previous == PreviousRun::ended && leftSvnWork(done.error())) {
    // The second pass gets PreviousRun::failed and its result is returned as it stands, so there
    // is at most one retry.
    return syncSteps(ctx, client, path, message, PreviousRun::failed, show);
  }
  return done;
}

}  // namespace vantle::sync
