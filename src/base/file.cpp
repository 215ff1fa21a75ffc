#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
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

Outcome<File> openRegularFile(const std::string& path, int flags, Links links, mode_t mode) {
  flags |= O_NONBLOCK | O_CLOEXEC;
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // With O_NOFOLLOW a link at the name reads as ELOOP; O_NONBLOCK already keeps a FIFO from
    // blocking, but opening one for writing without a reader is ENXIO.
    int errnum = errno;
    if ((errnum == ELOOP && links == Links::Refuse) || errnum == ENXIO) {
      return fail(
          Error::WithCause(fmt::format("{} is not a regular file", path), systemError(errnum)));
    }
    return fail(pathError("open", path, errnum));
  }
  File file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error::Format("{} is not a regular file", path));
  // Regular files ignore the flag, but whoever reads on must not meet EAGAIN from a later change.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    return fail(pathError("fcntl", path, errno));
  }
  return file;
}

Error tooLargeError(std::string_view path, std::size_t limit) {
  return Error::Format("{} is larger than {} bytes", path, limit);
}

Outcome<std::string> readRegularFile(const std::string& path, std::size_t limit, Links links) {
  Outcome<File> file = openRegularFile(path, O_RDONLY, links);
  if (!file) return fail(file.error());
  // One byte beyond the bound tells a file of exactly `limit` bytes from a longer one, also for
  // files whose size the system does not report (those under /proc).
  const std::size_t probe = limit == static_cast<std::size_t>(-1) ? limit : limit + 1;
  Outcome<std::string> data = file->readUpTo(probe);
  if (!data) return fail(data.error());
  if (data->size() > limit) return fail(tooLargeError(path, limit));
  return data;
}

}  // namespace vantle
