// The run lock of the commands that must not run twice over the same state: an exclusive,
// non-blocking advisory lock held on an open file for the life of a run.
#pragma once

#include <string>

#include "base/error.h"

namespace vantle::foundation {

// A held lock; closing the file (destruction) releases it. The lock file itself is never removed.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  void release();
  int fd_ = -1;
};

Outcome<FileLock> acquireFileLock(const std::string& path);
// The same lock held on a directory itself, for state that is a whole directory; a link in its
// place is refused. The operating system's error is returned as it is, so that the caller can
// tell a directory that someone else holds (EWOULDBLOCK) from one that is not there.
Outcome<FileLock> lockDirectory(const std::string& path);
Error platformLockCopy(int fd);

}  // namespace vantle::foundation
