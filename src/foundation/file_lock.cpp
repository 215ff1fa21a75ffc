#include "foundation/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/own_file.h"
#include "base/process.h"

namespace vantle::foundation {

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (fd_ < 0) return;
  stopSharingWithChildren(fd_);
  ::close(fd_);
  fd_ = -1;
}

Error platformLockCopy(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return systemError(errno);
  return {};
}

Outcome<FileLock> acquireFileLock(const std::string& path) {
  int fd = openOwnFile(path, O_RDWR | O_CREAT, 0600);
  if (fd < 0) return fail(wrap("working-copy lock", ownFileError(path, errno)));
  if (Error err = platformLockCopy(fd)) {
    ::close(fd);
    return fail(wrap("working-copy already active or lock unavailable", err));
  }
  // The children (svn, ssh) hold the lock with us, so a run killed outright still keeps the next
  // one out until they have ended as well.
  shareWithChildren(fd);
  return FileLock(fd);
}

Outcome<FileLock> lockDirectory(const std::string& path) {
  int fd = openOwnFile(path, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return fail(systemError(errno));
  if (Error err = platformLockCopy(fd)) {
    ::close(fd);
    return fail(err);
  }
  return FileLock(fd);
}

}  // namespace vantle::foundation
