// File steps that the spool copies and the local writes share. A copy is always flushed to
// stable storage and closed, and the failures of the copy, the flush and the close are reported
// together, so that none of them hides another.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"

namespace vantle::nwc {

// Flushes and closes `file`, returning `copyErr`, the flush's and the close's failures joined.
Error syncAndClose(File& file, const Error& copyErr);

Outcome<File> openForReading(const std::string& path);
// Created exclusively (the path must not exist), write-only, mode 0600.
Outcome<File> createExclusive(const std::string& path);
// A new directory below `parent` named `prefix` followed by a random part, mode 0700.
Outcome<std::string> makeTempDir(const std::string& parent, std::string_view prefix);

// Threads for steps that wait for the disk; more gain little.
inline constexpr std::size_t kDiskWorkers = 8;

// Calls `each` with every index below `count`, from up to `workers` threads at once, and returns
// when all calls have ended. For steps that mostly wait for the disk, which a file system serves
// better many at a time.
void inParallel(std::size_t count, std::size_t workers,
                const std::function<void(std::size_t)>& each);

// Removes the files, several at a time; failures are left to a later removal of their directory.
void removeFilesTogether(const std::vector<std::string>& paths);

// Removes a directory tree on every way out of a scope.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit();

 private:
  std::string path_;
};

}  // namespace vantle::nwc
