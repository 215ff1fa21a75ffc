// Starting the disk's write-back of a file's bytes while they are still being written, so that
// the flush that makes them durable finds little left to do.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>

#include "base/file.h"

namespace vantle {

// Follows sequential writes to a file from its offset at construction, and starts write-back of
// what was written each time at least `step` bytes have gathered. Only a hint: an output that
// cannot take it (a pipe, a device) is written all the same, and a failed write-out is reported
// by the flush. Bytes written elsewhere than where the last write ended are not followed.
class Writeback {
 public:
  explicit Writeback(const File& out, std::size_t step = 0)
      : fd_(out.fd()), step_(static_cast<off_t>(step)), start_(::lseek(fd_, 0, SEEK_CUR)) {
    end_ = start_;
  }

  void written(std::size_t size) {
    if (start_ < 0) return;
    end_ += static_cast<off_t>(size);
    if (end_ - start_ < step_ || end_ == start_) return;
    ::sync_file_range(fd_, start_, end_ - start_, SYNC_FILE_RANGE_WRITE);
    start_ = end_;
  }

 private:
  int fd_;
  off_t step_;
  off_t start_;  // first byte whose write-back has not been started; negative: not a file
  off_t end_ = 0;
};

}  // namespace vantle
