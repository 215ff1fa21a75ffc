#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace vantle {

File::File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Outcome<std::size_t> File::readFull(std::span<char> buf) const {
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd_, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(pathError("read", path_, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Error File::readAll(const ByteSink& sink) const {
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("read", path_, errno);
    if (n == 0) return {};
    if (Error e = sink(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return e;
  }
}

Outcome<std::string> File::readUpTo(std::size_t limit) const {
  std::string data;
  std::array<char, 65536> buf;
  while (data.size() < limit) {
    std::size_t want = std::min(buf.size(), limit - data.size());
    ssize_t n = ::read(fd_, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(pathError("read", path_, errno));
    if (n == 0) break;
    data.append(buf.data(), static_cast<std::size_t>(n));
  }
  return data;
}

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Error File::write(std::string_view bytes) const {
  if (int err = writeAll(fd_, bytes)) return pathError("write", path_, err);
  return {};
}

Error File::sync() const {
  if (::fsync(fd_) != 0) return pathError("sync", path_, errno);
  return {};
}

Error File::close() {
  // A close interrupted by a signal has still released the descriptor, so it is not retried.
  if (::close(std::exchange(fd_, -1)) != 0) return pathError("close", path_, errno);
  return {};
}

Outcome<File> openFile(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return fail(pathError("open", path, errno));
  return File(fd, path);
}

Outcome<std::string> readFile(const std::string& path, std::size_t limit) {
  Outcome<File> file = openFile(path, O_RDONLY | O_CLOEXEC);
  if (!file) return fail(file.error());
  return file->readUpTo(limit);
}

}  // namespace vantle
