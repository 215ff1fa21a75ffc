/*
 * Creates, tightens and checks paths for owner-only access. A path that breaks the rules gives an
 * error wrapping ErrNotPrivate, a failed system call gives a path error. EnsureDir and Harden
 * change the mode by name, EnsureOwnDir works through an opened descriptor, and Verify only
 * inspects.
 */
#include "foundation/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/quote.h"
#include "base/unique_fd.h"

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

Error NotPrivate(const std::string& what) {
  return Error::WithCause(fmt::format("{}: {}", ErrNotPrivate.message(), what), ErrNotPrivate);
}

Error EnsureDir(const std::string& path) {
  if (Error err = mkdirAll(path, kPrivateDirMode)) return err;
  return chmodPath(path, kPrivateDirMode);
}

Error EnsureOwnDir(const std::string& path) {
  if (Error err = mkdirAll(path, kPrivateDirMode)) return err;
  // The owner check and the mode change below both use this descriptor, so they concern the same
  // directory even if the name is replaced in between. O_NOFOLLOW covers the last element only;
  // links among the parents are still followed.
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    // Saved first, since lstat may overwrite errno. The lstat only picks the message: the error
    // from open does not by itself tell a link from other failures.
    int errnum = errno;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return NotPrivate(fmt::format("{} is a symbolic link", path));
    }
    return pathError("open", path, errnum);
  }
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) return pathError("stat", path, errno);
  // Root too: a directory that another user owns can be emptied and refilled by that user
  // between two runs, whatever its mode says today.
  if (st.st_uid != ::geteuid()) {
    return NotPrivate(fmt::format("{} is owned by uid {}", path, st.st_uid));
  }
  if (::fchmod(dir.get(), kPrivateDirMode) != 0) return pathError("chmod", path, errno);
  return {};
}

Error Harden(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
  return chmodPath(path, S_ISDIR(st.st_mode) ? kPrivateDirMode : kPrivateFileMode);
}

Error Verify(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return pathError("lstat", path, errno);
  // Setuid, setgid and sticky bits are masked off and not judged. Mode 0640 leaves 040 under the
  // 077 test and is refused; 0600, 0400 and 0700 pass.
  unsigned perm = st.st_mode & 0777;
  if ((perm & 077) != 0) return NotPrivate(fmt::format("{} has mode {}", path, octalMode(perm)));
  // Every POSIX file has an owner, so there is no "no ownership information" case to handle.
  uid_t euid = ::geteuid();
  if (euid == 0 || st.st_uid == euid) return {};
  return NotPrivate(fmt::format("{} is owned by uid {}", path, st.st_uid));
}

}  // namespace vantle::foundation
