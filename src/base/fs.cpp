#include "base/fs.h"

#include <sys/stat.h>

#include <cerrno>

namespace vantle {

Error mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, ENOTDIR);
  }
  std::string::size_type end = path.size();
  while (end > 0 && path[end - 1] == '/') end--;
  while (end > 0 && path[end - 1] != '/') end--;
  while (end > 0 && path[end - 1] == '/') end--;
  if (end > 0) {
    if (Error err = mkdirAll(path.substr(0, end), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int errnum = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, errnum);
  }
  return {};
}

}  // namespace vantle
