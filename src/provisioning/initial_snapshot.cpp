/*
 * Lists what lies below a content root for the initial import, and looks at paths again later to
 * catch links that have appeared since. The scan gathers directories and files in walk order,
 * stops at the first link or special object it does not ignore, and then sorts both lists.
 * CheckInitialContent runs the same scan only for its verdict, while checkInitialPaths inspects
 * named paths and their parents without a walk. No state is kept between calls, so an answer
 * describes the tree only as it was when read.
 */
#include "provisioning/initial_snapshot.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/quote.h"
#include "base/walk.h"
#include "foundation/portable_path.h"
#include "provisioning/ignore_policy.h"

namespace vantle::provisioning {
namespace {

using foundation::cleanPath;
using foundation::parentDir;

std::string firstElement(const std::string& rel) { return rel.substr(0, rel.find('/')); }

Error symlinkRefusal(const std::string& rel) {
  return Error::New("initial snapshot contains symbolic link " + quote(rel));
}

}  // namespace

int pathDepth(const std::string& path) {
  return static_cast<int>(std::count(path.begin(), path.end(), '/'));
}

std::string fileType(mode_t mode) {
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISBLK(mode) || S_ISCHR(mode)) return "device";
  return "?---------";
}

Outcome<Snapshot> ScanInitialSnapshot(const std::string& root) {
  Snapshot snap;
  Error err = walkTree(root, [&](const WalkEntry& entry) -> Error {
    if (entry.rel == ".") return {};
    std::string rel = cleanPath(entry.rel);
    bool isDir = entry.kind == EntryKind::directory;
    std::string top = firstElement(rel);
    // Tested before the kind of entry, so an ignored link or socket is passed over instead of
    // failing the scan. Only the first element is compared: "a/.svn" has top "a", so leaving it
    // out depends on the ignore policy alone.
    if (top == ".svn" || top == ".vantle" || IsBuiltinIgnored(rel)) {
      return isDir ? ErrSkipDir : Error();
    }
    switch (entry.kind) {
      case EntryKind::symlink:
        return symlinkRefusal(rel);
      case EntryKind::directory:
        snap.Directories.push_back(rel);
        return {};
      case EntryKind::regular:
        snap.Files.push_back({rel, static_cast<std::int64_t>(entry.size)});
        snap.TotalBytes += entry.size;
        return {};
      case EntryKind::other:
        break;
    }
    return Error::New(fmt::format("initial snapshot contains unsafe filesystem object {} ({})",
                                  quote(rel), fileType(entry.mode)));
  });
  if (err) return fail(wrap("scan initial snapshot", err));
  // A child has more slashes than its parent, so ordering by depth puts parents first: "b" (0)
  // precedes "a/c" (1), which plain byte order would reverse.
  std::stable_sort(snap.Directories.begin(), snap.Directories.end(),
                   [](const std::string& a, const std::string& b) {
                     int da = pathDepth(a), db = pathDepth(b);
                     return da != db ? da < db : a < b;
                   });
  std::sort(snap.Files.begin(), snap.Files.end(),
            [](const SnapshotFile& a, const SnapshotFile& b) { return a.Path < b.Path; });
  return snap;
}

Error CheckInitialContent(const std::string& root) {
  struct stat st {};
  // lstat does not follow links, so a dangling link at root counts as existing and goes on to the
  // scan.
  if (::lstat(root.c_str(), &st) != 0) {
    int errnum = errno;
    if (errnum == ENOENT) return {};
    return pathError("lstat", root, errnum);
  }
  auto snap = ScanInitialSnapshot(root);
  return snap ? Error() : snap.error();
}

Error checkInitialPaths(const std::string& root, const std::vector<std::string>& paths) {
  // Shared by all starting paths: after "a/b" has covered "a/b", "a" and ".", only "a/c" itself is
  // inspected for "a/c".
  std::set<std::string> seen;
  std::vector<std::string> starts = paths;
  starts.push_back(".");
  for (const std::string& start : starts) {
    for (std::string rel = cleanPath(start);; rel = parentDir(rel)) {
      if (seen.insert(rel).second) {
        std::string abs = rel == "." ? root : root + "/" + rel;
        struct stat st {};
        if (::lstat(abs.c_str(), &st) != 0) {
          return Error::Wrap("inspect initial path " + quote(abs), pathError("lstat", abs, errno));
        }
        if (S_ISLNK(st.st_mode)) return symlinkRefusal(rel);
      }
      if (rel == "." || rel == "/" || rel == "..") break;
    }
  }
  return {};
}

}  // namespace vantle::provisioning
