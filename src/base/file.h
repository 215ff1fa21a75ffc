// Open files and the loops that read and write them whole. Every failure names the step and the
// path: "open <path>: <reason>", "read <path>: <reason>", "write <path>: <reason>",
// "sync <path>: <reason>", "close <path>: <reason>", keeping the errno for callers that test it.
// Calls interrupted by a signal are resumed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vantle {

// Receives bytes chunk by chunk; a failure stops the producer and is returned by it.
using ByteSink = std::function<Error(std::string_view chunk)>;

// Writes all of `bytes` to the descriptor, resuming after a signal and after a short write.
// Returns 0 once everything is written, or the errno of the write that failed (EIO for a write
// that took nothing).
int writeAll(int fd, std::string_view bytes);

// An open descriptor and the path its errors name, closed on destruction unless closed earlier.
class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  ~File();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Fills `buf` from the current offset; fewer bytes only at the end of the file.
  Outcome<std::size_t> readFull(std::span<char> buf) const;
  // Every chunk from the current offset to the end of the file, in order.
  Error readAll(const ByteSink& sink) const;
  // From the current offset to the end of the file, but never more than `limit` bytes: reading
  // stops there, so a huge or endless file (/dev/zero) costs no more than the limit.
  Outcome<std::string> readUpTo(std::size_t limit) const;
  // All of `bytes`.
  Error write(std::string_view bytes) const;
  // Flushes the content to stable storage.
  Error sync() const;
  // Closes now; the descriptor is gone even when the close reports a failure.
  Error close();

 private:
  int fd_ = -1;
  std::string path_;
};

Outcome<File> openFile(const std::string& path, int flags, mode_t mode = 0);

// Whether a symbolic link at the last element of a name is followed: a name that the program
// chose inside its own state (a record, a key it wrote, a partial file) never is, since a link
// planted there would send the read or write elsewhere; a name the user gave (an identity or a
// pin file named in a profile, a source to upload) may be a link.
enum class Links { Refuse, Follow };

// Opens a file that the program reads or writes by name as part of its state. The open never
// waits (a FIFO or a device at the name cannot hang the program), a link is refused where
// `links` says so, and whatever stands at the name must be a regular file: anything else is
// "<path> is not a regular file". Other failures are "open <path>: <reason>" with the errno kept,
// so that an absent file can be told apart.
Outcome<File> openRegularFile(const std::string& path, int flags, Links links, mode_t mode = 0);

// The whole content of such a file, of at most `limit` bytes: a longer one (or one that grows
// while it is read) is "<path> is larger than <limit> bytes" and costs no more than the limit.
Outcome<std::string> readRegularFile(const std::string& path, std::size_t limit, Links links);

// The refusal of a file that is larger than its reader's bound.
Error tooLargeError(std::string_view path, std::size_t limit);

}  // namespace vantle
