#include "cli/otp_line.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <optional>

namespace vantle::cli {
namespace {

// The signals that end or stop a process waiting at its terminal by default.
constexpr std::array kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

volatile std::sig_atomic_t caughtSignal = 0;

void noteSignal(int sig) { caughtSignal = sig; }

Outcome<std::size_t> plainByte(std::uint8_t* byte) {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemError(errno));
    return static_cast<std::size_t>(n);
  }
}

// Standard input, a terminal, with echo off. The ending signals are blocked except inside the
// wait for input, so that one of them ends the wait at once rather than slipping in between a
// check and the read.
class SilentTerminal {
 public:
  explicit SilentTerminal(const termios& saved) : saved_(saved) {}
  SilentTerminal(const SilentTerminal&) = delete;
  SilentTerminal& operator=(const SilentTerminal&) = delete;
  ~SilentTerminal() { restore(); }

  Error silence() {
    sigset_t block;
    ::sigemptyset(&block);
    for (int sig : kEndingSignals) ::sigaddset(&block, sig);
    ::pthread_sigmask(SIG_BLOCK, &block, &oldMask_);
    struct sigaction note {};
    note.sa_handler = noteSignal;
    note.sa_mask = block;
    for (std::size_t i = 0; i < kEndingSignals.size(); i++) {
      ::sigaction(kEndingSignals[i], &note, &oldActions_[i]);
    }
    silenced_ = true;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
      Error err = wrap("turn terminal echo off", systemError(errno));
      restore();
      return err;
    }
    return {};
  }

  // One byte, or none at the end of input.
  Outcome<std::size_t> readByte(std::uint8_t* byte) {
    for (;;) {
      pollfd input{STDIN_FILENO, POLLIN, 0};
      if (::ppoll(&input, 1, nullptr, &oldMask_) < 0) {
        if (errno != EINTR) return fail(systemError(errno));
        int sig = caughtSignal;
        caughtSignal = 0;
        if (sig != 0) {
          if (Error err = passOn(sig)) return fail(err);
        }
        continue;
      }
      return plainByte(byte);
    }
  }

 private:
  // The terminal as it was, then the signal as if it had never been caught: with the old
  // disposition it ends the process, stops it until it continues, or is ignored. A process
  // that goes on reads on silently again.
  Error passOn(int sig) {
    restore();
    ::raise(sig);
    return silence();
  }

  void restore() {
    if (!silenced_) return;
    silenced_ = false;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    for (std::size_t i = 0; i < kEndingSignals.size(); i++) {
      ::sigaction(kEndingSignals[i], &oldActions_[i], nullptr);
    }
    ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
  }

  termios saved_;
  sigset_t oldMask_{};
  std::array<struct sigaction, kEndingSignals.size()> oldActions_{};
  bool silenced_ = false;
};

}  // namespace

Error readOTPLine(SecretBytes& line) {
  std::optional<SilentTerminal> terminal;
  if (termios saved{}; ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    terminal.emplace(saved);
    if (Error err = terminal->silence()) return err;
  }
  std::size_t used = 0;
  while (used < line.size()) {
    std::uint8_t* next = line.data() + used;
    Outcome<std::size_t> n = terminal ? terminal->readByte(next) : plainByte(next);
    if (!n) return n.error();
    if (*n == 0) break;
    used += 1;
    if (*next == '\n') {
      line.shrink(used);
      return {};
    }
  }
  return Error::New("EOF");
}

}  // namespace vantle::cli
