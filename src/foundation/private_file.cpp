#include "foundation/private_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/quote.h"

namespace vantle::foundation {

const Error ErrNotPrivate = Error::New("path is not private to the current user");

namespace {

constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

Error chmodPath(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return pathError("chmod", path, errno);
  return {};
}

}  // namespace

Error EnsureDir(const std::string& path) {
  if (Error err = mkdirAll(path, kPrivateDirMode)) return err;
  return chmodPath(path, kPrivateDirMode);
}

Error Harden(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
  return chmodPath(path, S_ISDIR(st.st_mode) ? kPrivateDirMode : kPrivateFileMode);
}

Error Verify(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return pathError("lstat", path, errno);
  unsigned perm = st.st_mode & 0777;
  if ((perm & 077) != 0) {
    return Error::WithCause(
        fmt::format("{}: {} has mode {}", ErrNotPrivate.message(), path, octalMode(perm)),
        ErrNotPrivate);
  }
  // Every POSIX file has an owner, so there is no "no ownership information" case to handle.
  uid_t euid = ::geteuid();
  if (euid == 0 || st.st_uid == euid) return {};
  return Error::WithCause(
      fmt::format("{}: {} is owned by uid {}", ErrNotPrivate.message(), path, st.st_uid),
      ErrNotPrivate);
}

}  // namespace vantle::foundation
