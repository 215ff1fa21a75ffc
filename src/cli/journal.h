// The run journal (one JSON Lines file per working copy, rotated once at 5 MiB) and the run lock
// (an exclusive, non-blocking advisory lock held on an open file for the life of a run).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantle::cli {

inline constexpr long long kJournalRotateBytes = 5 * 1024 * 1024;

Error appendRunLog(const std::string& logDir, std::string_view copy, std::string_view operation,
                   std::string_view stage, bool success);

// The stage word ("started", "complete", "failed") of the last record of `operation` for this
// copy, or empty when there is none or the journal cannot be read. A "started" last means that
// run ended without a word: killed, or the machine went down.
std::string lastRunStage(const std::string& logDir, std::string_view copy,
                         std::string_view operation);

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
Outcome<FileLock> acquireCopyLock(const std::string& copyPath);
Error platformLockCopy(int fd);

}  // namespace vantle::cli
