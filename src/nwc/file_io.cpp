#include "nwc/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

namespace vantle::nwc {

Error joinErrors(std::initializer_list<Error> errs) {
  std::string text;
  Error first;
  for (const Error& e : errs) {
    if (!e) continue;
    if (!first) first = e;
    if (!text.empty()) text += '\n';
    text += e.message();
  }
  if (!first) return {};
  return Error::WithCause(std::move(text), first);
}

OpenFile::OpenFile(OpenFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

Error OpenFile::readAll(const ByteSink& sink) const {
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("read", path_, errno);
    if (n == 0) return {};
    if (Error e = sink(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return e;
  }
}

Error OpenFile::write(std::string_view bytes) const {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("write", path_, errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error OpenFile::syncAndClose(const Error& copyErr) {
  Error syncErr = ::fsync(fd_) != 0 ? pathError("sync", path_, errno) : Error();
  Error closeErr =
      ::close(std::exchange(fd_, -1)) != 0 ? pathError("close", path_, errno) : Error();
  return joinErrors({copyErr, syncErr, closeErr});
}

Result<OpenFile> openForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  return OpenFile(fd, path);
}

Result<OpenFile> createExclusive(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(pathError("open", path, errno));
  return OpenFile(fd, path);
}

Result<std::string> makeTempDir(const std::string& parent, std::string_view prefix) {
  std::string name = parent + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) {
    return fail(pathError("mkdirtemp", parent + "/" + std::string(prefix) + "*", errno));
  }
  return name;
}

RemoveOnExit::~RemoveOnExit() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vantle::nwc
