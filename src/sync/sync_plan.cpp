/*
 * Sorts svn status entries into paths to add and paths to commit, and turns new paths into the
 * files below them. A single missing, conflicted, incomplete or obstructed entry fails the whole
 * plan, so no partial plan is returned. The functions share no state; the expansion reads the
 * disk, while the other two work on their arguments alone.
 */
#include "sync/sync_plan.h"

#include "base/text.h"
#include "base/walk.h"
#include "foundation/portable_path.h"

namespace vantle::sync {

Outcome<SyncPlan> syncPlan(const std::vector<svn::StatusEntry>& entries) {
  SyncPlan plan;
  for (const auto& e : entries) {
    std::string path(trimSpace(e.Path));
    if (path.empty() || path == ".") continue;
    const std::string& item = e.Item;
    // A property change alone leaves the item "normal", so Props must be checked too or that
    // change would never be committed.
    if (item == "added" || item == "deleted" || item == "modified" || item == "replaced" ||
        (item == "normal" && e.Props == "modified")) {
      plan.commitPaths.push_back(path);
    } else if (item == "unversioned") {
      plan.newPaths.push_back(path);
      plan.commitPaths.push_back(path);
    } else if (item == "missing" || item == "conflicted" || item == "incomplete" ||
               item == "obstructed") {
      return fail(Error::Format("{} is {}", path, item));
    }
    if (e.Conflicted || e.Props == "conflicted")
      return fail(Error::Format("{} is conflicted", path));
  }
  return plan;
}

std::vector<std::string> topLevelPaths(const std::vector<std::string>& paths) {
  auto isAncestor = [](std::string_view q, std::string_view p) {
    if (q == p) return false;
    // Without the trailing slash, "a/" and "a" both match "a/b" at p[1]; the separator test keeps
    // "a" from claiming "ab".
    if (q.ends_with('/')) q.remove_suffix(1);
    return p.size() > q.size() && p.starts_with(q) && p[q.size()] == '/';
  };
  std::vector<std::string> out;
  for (const auto& p : paths) {
    bool nested = false;
    for (const auto& q : paths) nested = nested || isAncestor(q, p);
    if (!nested) out.push_back(p);
  }
  return out;
}

Outcome<std::vector<std::string>> expandUnversioned(const std::string& root,
                                                    const std::vector<std::string>& newPaths) {
  std::vector<std::string> files;
  for (const auto& rel : newPaths) {
    const std::string full = foundation::cleanPath(root + "/" + rel);
    auto top = lstatEntry(full);
    if (!top) return fail(top.error());
    if (top->kind == EntryKind::symlink) return fail(Error::Format("{} is a symlink", rel));
    if (top->kind != EntryKind::directory) {
      files.push_back(rel);
      continue;
    }
    // Directories are listed only when nothing below them is: an empty directory must still be
    // added, or every later sync would see it as new and find nothing to commit.
    std::vector<size_t> openDirs;  // for each directory on the walk's path: files count at entry
    std::vector<std::string> dirRels;
    Error err = walkTree(full, [&](const WalkEntry& e) -> Error {
      std::string path = e.rel == "." ? rel : rel + "/" + e.rel;
      // Leaving a directory closes it: an unchanged file count means it contributed nothing. With
      // an empty d/a followed by d/b.txt, d/a opens at 0, is still at 0 when d/b.txt arrives, and
      // is listed first.
      while (!dirRels.empty() && !path.starts_with(dirRels.back() + "/")) {
        if (files.size() == openDirs.back()) files.push_back(dirRels.back());
        dirRels.pop_back();
        openDirs.pop_back();
      }
      if (e.kind == EntryKind::symlink) return Error::Format("{} is a symlink", e.path);
      if (e.kind == EntryKind::directory) {
        if (e.rel != "." && e.path.ends_with("/.svn")) return ErrSkipDir;
        dirRels.push_back(path);
        openDirs.push_back(files.size());
        return {};
      }
      files.push_back(path);
      return {};
    });
    if (err) return fail(err);
    // No later entry closes the directories still open when the walk ends. Going innermost first
    // matters: listing an empty child raises the count, so its parent is not listed as well.
    while (!dirRels.empty()) {
      if (files.size() == openDirs.back()) files.push_back(dirRels.back());
      dirRels.pop_back();
      openDirs.pop_back();
    }
  }
  return files;
}

}  // namespace vantle::sync
