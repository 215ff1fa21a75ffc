/*
 * Walks a directory tree by recursion: an entry goes to the visitor first, and only then, if it is
 * a directory, are its names read, sorted and looked up one at a time. The first error that is not
 * a granted skip unwinds the whole recursion.
 */
#include "base/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace vantle {

const Error ErrSkipDir = Error::New("skip this directory");

namespace {

EntryKind kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::directory;
  if (S_ISREG(mode)) return EntryKind::regular;
  if (S_ISLNK(mode)) return EntryKind::symlink;
  return EntryKind::other;
}

Error walkFrom(const WalkEntry& entry, const std::function<Error(const WalkEntry&)>& visit) {
  Error err = visit(entry);
  // ErrSkipDir counts as success for a directory only; returned for a file or a link, it ends the
  // walk like any other error.
  if (err) return err.is(ErrSkipDir) && entry.kind == EntryKind::directory ? Error() : err;
  if (entry.kind != EntryKind::directory) return {};
  auto names = dirNames(entry.path);
  if (!names) return names.error();
  for (const auto& name : *names) {
    auto child = lstatEntry(entry.path + "/" + name);
    if (!child) return child.error();
    // lstatEntry leaves rel as ".", so it is set here: "a" directly below the root stays "a", and
    // its child "b" becomes "a/b".
    child->rel = entry.rel == "." ? name : entry.rel + "/" + name;
    if (Error e = walkFrom(*child, visit)) return e;
  }
  return {};
}

}  // namespace

Outcome<std::vector<std::string>> dirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(pathError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; clearing errno before each call tells the
  // two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved first, because closedir may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return fail(pathError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

Outcome<WalkEntry> lstatEntry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(pathError("lstat", path, errno));
  return WalkEntry{path, ".", kindOf(st.st_mode), st.st_mode, st.st_size};
}

Error walkTree(const std::string& root, const std::function<Error(const WalkEntry&)>& visit) {
  auto entry = lstatEntry(root);
  if (!entry) return entry.error();
  return walkFrom(*entry, visit);
}

}  // namespace vantle
