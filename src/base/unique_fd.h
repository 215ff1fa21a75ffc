// Owners of raw descriptors: closed exactly once, on destruction unless closed or released
// earlier.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <utility>

namespace vantle {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor held (if any) and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Gives the descriptor up without closing it: the caller, or a library, owns it now.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// A socket that other threads (a context's done callback) may shut down while its owner
// closes it. Both go through one lock, and a closed socket is never touched again: its number
// may already belong to someone else.
class GuardedSocket {
 public:
  explicit GuardedSocket(int fd) : fd_(fd) {}
  // For the owner only, which alone closes or releases it; other threads only shut it down.
  int get() const { return fd_.get(); }
  void shutdown() {
    std::lock_guard lock(mu_);
    if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
  }
  void close() {
    std::lock_guard lock(mu_);
    fd_.reset();
  }
  // Hands the socket to a new owner that closes it (the SSH library, with its session).
  int release() {
    std::lock_guard lock(mu_);
    return fd_.release();
  }

 private:
  std::mutex mu_;
  UniqueFd fd_;
};

}  // namespace vantle
