/*
 * Creates directory trees from the top down: makeAll recurses into the parent before making its
 * own level, and stops climbing at the first path that exists.
 */
#include "base/fs.h"

#include <sys/stat.h>

#include <cerrno>

namespace vantle {
namespace {

// `inTheWay` tells the caller that `path` itself is a non-directory, so that the level below
// can name itself instead when asked to.
Error makeAll(const std::string& path, mode_t mode, BlockedName blocked, bool& inTheWay) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    inTheWay = true;
    return pathError("mkdir", path, ENOTDIR);
  }
  // Strips trailing slashes, the last name and the slashes before it: "/a/b//" leaves "/a", while
  // "/a" leaves nothing and ends the recursion.
  std::string::size_type end = path.size();
  while (end > 0 && path[end - 1] == '/') end--;
  while (end > 0 && path[end - 1] != '/') end--;
  while (end > 0 && path[end - 1] == '/') end--;
  if (end > 0) {
    bool parentInTheWay = false;
    if (Error err = makeAll(path.substr(0, end), mode, blocked, parentInTheWay)) {
      // Only the level directly below the obstacle renames the error; levels further down see the
      // flag unset and pass it on.
      if (parentInTheWay && blocked == BlockedName::Below) return pathError("mkdir", path, ENOTDIR);
      return err;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, because lstat may overwrite errno.
    int errnum = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, errnum);
  }
  return {};
}

}  // namespace

std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Error mkdirAll(const std::string& path, mode_t mode, BlockedName blocked) {
  bool inTheWay = false;
  return makeAll(path, mode, blocked, inTheWay);
}

}  // namespace vantle
