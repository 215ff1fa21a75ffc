// Copying a file while taking the SHA-256 of what was copied, at about the speed of the copy
// alone and in a fixed amount of memory, whatever the file's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "base/error.h"
#include "base/file.h"

namespace vantle {

struct HashedCopy {
  std::int64_t bytes = 0;
  std::string sha256;  // of the copied bytes, lower-case hexadecimal
};

// Copies `in` from its offset to its end into `out` at its offset, in chunks of 1 MiB through a
// ring of four buffers. The digest is taken on a second thread from the same buffers, and writeback
// of the copied ranges is started as the copy goes, so that the caller's flush of `out` has little
// left to wait for; flushing and closing `out` stay the caller's. `progress`, when given, hears the
// bytes written so far after every chunk. Fails with the first read or write failure ("read <path>:
// <reason>", "write <path>: <reason>"); the second thread has ended whenever this returns.
Outcome<HashedCopy> copyHashed(const File& in, const File& out,
                               const std::function<void(std::int64_t copied)>& progress = {});

struct HashedCopyOptions {
  // Bytes per read and write; the ring holds four chunks.
  std::size_t chunk = std::size_t{1} << 20;
  // Asked before every read; a failure ends the copy with that error and nothing more is read.
  std::function<Error()> beforeRead;
  // At most this many bytes are read; the copy ends there as it would at the end of `in`.
  std::int64_t limit = std::numeric_limits<std::int64_t>::max();
  std::function<void(std::int64_t copied)> progress;
};
Outcome<HashedCopy> copyHashed(const File& in, const File& out, const HashedCopyOptions& options);

}  // namespace vantle
