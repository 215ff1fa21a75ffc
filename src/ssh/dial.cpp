/*
 * Opens TCP connections under a time limit that a context can cut short, and manages the duplicate
 * descriptor given to the SSH library. dialTCP resolves the host and passes its addresses one by
 * one to connectOne, which waits in poll on both the connecting socket and an eventfd. The
 * context's callback writes to that eventfd, so cancellation wakes the wait at once. All attempts
 * share one deadline and one waker, and the last attempt's error is the one returned.
 */
#include "ssh/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace vantle::ssh {
namespace {

// An eventfd that the context's callback signals. The callback may still be running on another
// thread when the dial returns, so signalling and closing are serialised and a closed waker
// ignores late signals.
class Waker {
 public:
  // Non-blocking, so a signal can never hold up the thread that ends the context.
  Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  int fd() const { return fd_; }
  void signal() {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }
  void close() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::mutex mu_;
  int fd_;
};

struct AddrInfoFree {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

// Brackets keep the colons of an IPv6 address apart from the port: "::1" with 22 gives "[::1]:22".
std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Error dialError(const std::string& address, const Error& cause) {
  return Error::WithCause(fmt::format("dial tcp {}: {}", address, cause.message()), cause);
}

// Rounds up, so 0.4 ms left waits 1 ms instead of polling with 0 and giving up early. A passed
// deadline gives 0, since a negative value would make poll wait forever, and the cap keeps long
// timeouts within an int.
int remainingMillis(SteadyClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// One attempt: the connected socket, or an error naming why this address failed.
Outcome<int> connectOne(const Context& ctx, const addrinfo& ai, int wake, SteadyClock::time_point deadline,
                       const std::string& address) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return fail(dialError(address, systemError(errno)));
  auto failWith = [&](Error err) {
    ::close(fd);
    return fail(std::move(err));
  };
  // A non-blocking connect normally reports EINPROGRESS and finishes in the background; an
  // immediate success skips the wait.
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      return failWith(dialError(address, systemError(errno)));
    }
    for (;;) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
      int n = ::poll(fds, 2, remainingMillis(deadline));
      // The remaining time is worked out again on each pass, so interruptions do not extend the
      // deadline.
      if (n < 0 && errno == EINTR) continue;
      // Tested before the timeout, so when both happen together the context's error is the one
      // reported.
      if (ctx.done()) return failWith(dialError(address, ctx.err()));
      if (n == 0) return failWith(Error::Format("dial tcp {}: i/o timeout", address));
      if (n < 0) return failWith(dialError(address, systemError(errno)));
      // Any event ends the wait, including POLLERR and POLLHUP, which poll reports unasked; the
      // socket's own error then decides.
      if (fds[0].revents != 0) break;
    }
    // A writable socket may also be one whose connect failed. SO_ERROR holds the outcome, with 0
    // meaning connected.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) return failWith(dialError(address, systemError(soerr)));
  }
  // Non-blocking mode served only the timed connect; the caller is promised a blocking socket.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Turns off Nagle's algorithm, so small writes are not held back waiting for earlier data to be
  // acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

Outcome<int> dialTCP(const Context& ctx, std::string_view host, int port, Duration timeout) {
  std::string address = joinHostPort(host, port);
  // An already ended context fails here, before any name lookup.
  if (Error why = ctx.err()) return fail(dialError(address, why));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(std::string(host).c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    // For EAI_SYSTEM the real reason is in errno; the other codes have their own text.
    Error reason = rc == EAI_SYSTEM ? systemError(errno) : Error::New(gai_strerror(rc));
    return fail(
        Error::WithCause(fmt::format("dial tcp: lookup {}: {}", host, reason.message()), reason));
  }
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);

  auto waker = std::make_shared<Waker>();
  if (waker->fd() < 0) return fail(dialError(address, systemError(errno)));
  Context::Registration hook = ctx.onDone([waker] { waker->signal(); });
  // Counted from after the lookup and shared by the whole list: with a 10 s timeout, an address
  // refused after 1 s leaves the next one 9 s.
  SteadyClock::time_point deadline = SteadyClock::now() + timeout;

  // Stands only if the list turns out empty; otherwise the first attempt replaces it.
  Outcome<int> result = fail(Error::Format("dial tcp {}: no address", address));
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    result = connectOne(ctx, *ai, waker->fd(), deadline, address);
    if (result || ctx.done() || SteadyClock::now() >= deadline) break;
  }
  // The callback is withdrawn before the eventfd closes. One already running holds its own share
  // of the waker, so the object outlives this function if needed.
  hook.release();
  waker->close();
  return result;
}

Outcome<int> copySocketForLibrary(int original) {
  // The duplicate refers to the same open socket, so a shutdown through either descriptor affects
  // both, while closing one leaves the other usable.
  int copy = ::fcntl(original, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(systemError(errno));
  return copy;
}

void closeSocketCopy(int copy, int original) {
  if (copy < 0) return;
  struct stat mine {}, theirs {};
  // A failing fstat on the copy means its number is no longer open, so nothing is left to close.
  if (::fstat(original, &mine) != 0 || ::fstat(copy, &theirs) != 0) return;
  // Device and inode together identify the socket. If number 9 was the copy but now names some
  // other file, the pair differs and 9 stays open.
  if (mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino) ::close(copy);
}

}  // namespace vantle::ssh
