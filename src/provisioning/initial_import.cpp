/*
 * Publishes an existing local directory as the first commits of a repository: it checks the
 * repository out over the directory, scans the content, schedules what svn does not version yet
 * and commits it in bounded batches. A status map, filled from svn and updated with each add,
 * decides what still has to go in, so a repeated run continues with the remainder.
 * PublishInitialSnapshotWithProgress brackets this work with the store's records of start, failure
 * and publication.
 */
#include "provisioning/initial_import.h"

#include "base/quote.h"
#include "foundation/portable_path.h"
#include "provisioning/initial_snapshot.h"

namespace vantle::provisioning {
namespace {

using foundation::cleanPath;
using foundation::parentDir;

constexpr const char* kImportMessage = "Vantle initial import";

// svn leaves out of a whole-copy status what its own ignore settings match ("lib.so",
// "notes~"), and names it "ignored" when asked for it by path. Such a path is as new as an
// unversioned one: the built-in policy, not svn's, decides what the snapshot holds.
bool unversioned(const std::string& item) { return item == "unversioned" || item == "ignored"; }

// Unlike the test in addUnversioned, this includes "added": a path scheduled by an interrupted run
// still has to be committed. A path that the status does not list is judged by its ancestors,
// since svn does not descend into an unversioned directory.
bool needsAdd(const std::string& path, const StatusMap& status) {
  auto it = status.find(path);
  if (it != status.end()) return unversioned(it->second) || it->second == "added";
  return hasUnversionedAncestor(path, status);
}

std::vector<std::string> entryPaths(const std::vector<svn::StatusEntry>& entries,
                                    const char* item) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (e.Item == item) out.push_back(e.Path);
  }
  return out;
}

// The working copy's status, with missing paths of an interrupted import reverted first.
Outcome<std::vector<svn::StatusEntry>> recoveredStatus(const Context& ctx, InitialSVN& svn,
                                                      const std::string& root) {
  auto entries = svn.Status(ctx, root, {});
  if (!entries) return fail(wrap("read initial working-copy status", entries.error()));
  std::vector<std::string> missing = entryPaths(*entries, "missing");
  if (missing.empty()) return entries;
  // Revert is an optional interface that is needed just when paths are missing, so an
  // implementation without it still serves an uninterrupted import.
  auto* reverter = dynamic_cast<InitialSVNReverter*>(&svn);
  if (reverter == nullptr) {
    return fail(Error::New("initial import recovery requires SVN revert support"));
  }
  if (Error err = reverter->Revert(ctx, root, missing).error) {
    return fail(wrap("revert missing initial paths", err));
  }
  // The first list still names the reverted paths as missing, and statusMap would refuse them.
  entries = svn.Status(ctx, root, {});
  if (!entries) return fail(wrap("read recovered working-copy status", entries.error()));
  return entries;
}

Outcome<StatusMap> statusMap(const std::vector<svn::StatusEntry>& entries) {
  StatusMap status;
  for (const auto& e : entries) {
    if (e.Item == "conflicted" || e.Item == "missing" || e.Item == "obstructed") {
      return fail(Error::New(
          fmt::format("unsafe working-copy status {} for {}", quote(e.Item), quote(e.Path))));
    }
    // Keys are cleaned paths, because the lookups use snapshot paths and the results of parentDir.
    status[cleanPath(e.Path)] = e.Item;
  }
  return status;
}

// Asks svn by path about snapshot paths that a whole-copy status left out although their
// directory is versioned: those that svn's own ignore settings match.
Error addHiddenStatus(const Context& ctx, InitialSVN& svn, const std::string& root,
                      const Snapshot& snap, StatusMap& status) {
  // Collects paths whose parent is listed while they are not. Content below an unversioned or
  // ignored directory is not asked about, since that ancestor already marks it as new.
  std::vector<std::string> hidden;
  auto consider = [&](const std::string& path) {
    if (!status.contains(path) && status.contains(parentDir(path)) &&
        !hasUnversionedAncestor(path, status)) {
      hidden.push_back(path);
    }
  };
  for (const auto& dir : snap.Directories) consider(dir);
  for (const auto& file : snap.Files) consider(file.Path);
  // An empty path list would request the status of the whole copy again.
  if (hidden.empty()) return {};
  auto entries = svn.Status(ctx, root, hidden);
  if (!entries) return wrap("read initial working-copy status", entries.error());
  for (const auto& e : *entries) status[cleanPath(e.Path)] = e.Item;
  return {};
}

Error commitTargets(const Context& ctx, InitialSVN& svn, const std::string& root,
                    const std::vector<std::string>& targets, const char* failure) {
  if (Error err = checkInitialPaths(root, targets)) return err;
  if (Error err = svn.Commit(ctx, root, targets, kImportMessage).error) return wrap(failure, err);
  return {};
}

struct Published {
  // The revision is read from the repository URL after the commits. The path count covers the
  // entire snapshot, including what earlier runs had already committed.
  std::int64_t revision = 0;
  std::int64_t paths = 0;
};

Outcome<Published> importSnapshot(const Context& ctx, InitialSVN& svn, const Operation& op,
                                 ImportLimits limits, const ImportProgressFunc& progress) {
  const std::string& root = op.LocalPath;
  // Comes before the checkout, so refused content stops this run before svn writes into the
  // directory.
  if (Error err = CheckInitialContent(root)) return fail(err);
  if (Error err = svn.Checkout(ctx, op.RepoURL, root).error) {
    return fail(wrap("checkout initial repository", err));
  }
  auto snap = ScanInitialSnapshot(root);
  if (!snap) return fail(snap.error());
  auto entries = recoveredStatus(ctx, svn, root);
  if (!entries) return fail(entries.error());
  auto status = statusMap(*entries);
  if (!status) return fail(status.error());
  if (Error err = addHiddenStatus(ctx, svn, root, *snap, *status)) return fail(err);

  std::vector<std::string> dirs;
  for (const auto& dir : snap->Directories) {
    if (needsAdd(dir, *status)) dirs.push_back(dir);
  }
  std::vector<SnapshotFile> pending;
  ImportProgress report;
  for (const auto& file : snap->Files) {
    if (!needsAdd(file.Path, *status)) continue;
    pending.push_back(file);
    // The totals cover pending files alone, so a resumed import reports what is left and not the
    // full snapshot.
    report.BytesTotal += file.Size;
  }
  report.FilesTotal = static_cast<std::int64_t>(pending.size());

  if (Error err = checkInitialPaths(root, dirs)) return fail(err);
  if (Error err = addUnversioned(ctx, svn, root, dirs, *status)) return fail(err);
  // This first report carries the totals with nothing done yet, before any file is committed.
  if (progress) progress(report);

  bool committed = false;
  for (size_t next = 0; next < pending.size();) {
    std::vector<std::string> batch;
    std::int64_t bytes = 0;
    // The first file is taken whatever its size, so one above the byte limit gets a batch of its
    // own and the loop still advances. With a byte limit of 100, a file limit of at least 2 and
    // sizes 60, 30, 20 and 150, the batches are 60 with 30, then 20, then 150.
    while (next < pending.size() &&
           static_cast<std::int64_t>(batch.size()) < limits.MaxBatchFiles &&
           (batch.empty() || bytes + pending[next].Size <= limits.MaxBatchBytes)) {
      batch.push_back(pending[next].Path);
      bytes += pending[next].Size;
      next++;
    }
    if (Error err = checkInitialPaths(root, batch)) return fail(err);
    if (Error err = addUnversioned(ctx, svn, root, batch, *status)) return fail(err);
    // The directories go in with the first batch, so the files have their parents in the
    // repository and a single batch makes a single commit.
    std::vector<std::string> targets = committed ? std::vector<std::string>{} : dirs;
    targets.insert(targets.end(), batch.begin(), batch.end());
    if (Error err = commitTargets(ctx, svn, root, targets, "commit initial snapshot")) {
      return fail(err);
    }
    committed = true;
    report.FilesDone += static_cast<std::int64_t>(batch.size());
    report.BytesSent += bytes;
    if (progress) progress(report);
  }
  // Reached with directories but no pending files. If there are none of either, nothing is
  // committed and the revision is still read, which lets a repeated run finish after its last
  // commit.
  if (!committed && !dirs.empty()) {
    if (Error err = commitTargets(ctx, svn, root, dirs, "commit initial directories")) {
      return fail(err);
    }
  }
  auto revision = svn.Revision(ctx, op.RepoURL);
  if (!revision) return fail(wrap("read published revision", revision.error()));
  return Published{*revision,
                   static_cast<std::int64_t>(snap->Files.size() + snap->Directories.size())};
}

}  // namespace

// Climbs from the parent and does not test the path itself. With "/r/a" unversioned, "/r/a/b/c"
// looks up "/r/a/b", finds no entry, and then succeeds at "/r/a". The climb ends at "." or where
// parentDir returns its own argument, as at the root.
bool hasUnversionedAncestor(const std::string& path, const StatusMap& status) {
  for (std::string p = path, parent = parentDir(p); parent != "." && parent != p;
       p = parent, parent = parentDir(p)) {
    auto it = status.find(parent);
    if (it != status.end() && (unversioned(it->second) || it->second == "added")) return true;
  }
  return false;
}

// Paths already marked "added" are left out, because svn add is meant for paths not yet under
// version control. An unlisted path is added when an ancestor is new.
Error addUnversioned(const Context& ctx, InitialSVN& svn, const std::string& root,
                     const std::vector<std::string>& paths, StatusMap& status) {
  std::vector<std::string> add;
  for (const auto& path : paths) {
    auto it = status.find(path);
    if (it != status.end() ? unversioned(it->second) : hasUnversionedAncestor(path, status)) {
      add.push_back(path);
    }
  }
  if (add.empty()) return {};
  if (Error err = svn.Add(ctx, root, add).error) return wrap("schedule initial paths", err);
  // Keeps the map in step with svn without another status call: later batches find their
  // directories as "added" and so still recognise unlisted files below them as new.
  for (const auto& path : add) status[path] = "added";
  return {};
}

Outcome<Operation> PublishInitialSnapshotWithProgress(const Context& ctx, Store& store,
                                                     const std::string& operationID,
                                                     const std::string& requestID, InitialSVN& svn,
                                                     ImportLimits limits,
                                                     const ImportProgressFunc& progress) {
  // With a file limit of 0 the batch loop would never take a file. The check precedes
  // StartInitialCommit, so bad limits leave no trace in the store.
  if (limits.MaxBatchFiles < 1 || limits.MaxBatchBytes < 1) {
    return fail(Error::New("positive initial import limits are required"));
  }
  auto op = store.StartInitialCommit(operationID, requestID);
  if (!op) return op;
  // Records the failure in the store and returns the original error. If the recording fails too,
  // both messages are joined and the store's error becomes the cause.
  auto failure = [&](const Error& err) -> Outcome<Operation> {
    auto recorded =
        store.FailInitialCommit(operationID, requestID, "INITIAL_IMPORT_FAILED", err.message());
    if (!recorded) {
      return fail(Error::WithCause(
          fmt::format("{}; persist failure: {}", err.message(), recorded.error().message()),
          recorded.error()));
    }
    return fail(err);
  };
  auto published = importSnapshot(ctx, svn, *op, limits, progress);
  if (!published) return failure(published.error());
  auto marked = store.MarkInitialSnapshotPublished(operationID, requestID, published->revision,
                                                   published->paths);
  // At this point the commits are already in the repository. Running importSnapshot again over the
  // same content would find the paths versioned and go on to read the revision.
  if (!marked) return failure(marked.error());
  return marked;
}

}  // namespace vantle::provisioning
