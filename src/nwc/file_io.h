// File steps that the spool copies and the local writes share. A copy is always flushed to
// stable storage and closed, and the failures of the copy, the flush and the close are reported
// together, so that none of them hides another.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantle::nwc {

using ByteSink = std::function<Error(std::string_view chunk)>;

// The failures among `errs`, their texts joined by line feeds; empty when there are none.
Error joinErrors(std::initializer_list<Error> errs);

// An open descriptor, closed on destruction unless closed earlier.
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  OpenFile(OpenFile&& o) noexcept;
  OpenFile& operator=(OpenFile&& o) noexcept;
  ~OpenFile();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Every chunk of the file from its current offset, in order. "read <path>: <reason>".
  Error readAll(const ByteSink& sink) const;
  // All of `bytes`. "write <path>: <reason>".
  Error write(std::string_view bytes) const;
  // Flushes and closes, returning `copyErr`, the flush's and the close's failures joined.
  Error syncAndClose(const Error& copyErr);

 private:
  int fd_ = -1;
  std::string path_;
};

Result<OpenFile> openForReading(const std::string& path);
// Created exclusively (the path must not exist), write-only, mode 0600.
Result<OpenFile> createExclusive(const std::string& path);
// A new directory below `parent` named `prefix` followed by a random part, mode 0700.
Result<std::string> makeTempDir(const std::string& parent, std::string_view prefix);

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
