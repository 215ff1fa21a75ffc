#include "base/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/quote.h"
#include "base/unique_fd.h"

extern char** environ;

namespace vantle {
namespace {

// How long the output pipes may stay open after the child was killed. A grandchild (ssh under
// svn) can hold them; it is not ours to kill, so we stop listening instead of waiting for it.
constexpr auto kDrainAfterKill = std::chrono::seconds(1);

struct Pipe {
  UniqueFd read, write;
};

Error makePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::WithCause("pipe", systemError(errno));
  p.read = UniqueFd(fds[0]);
  p.write = UniqueFd(fds[1]);
  return {};
}

// The child's ends are moved into 0, 1 and 2; none of them may already sit there (a parent
// started with a closed standard stream gets low numbers from pipe()), or one dup2 would clobber
// another.
Error moveAboveStdio(UniqueFd& fd) {
  if (fd.get() > 2) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Error::WithCause("dup", systemError(errno));
  fd = UniqueFd(moved);
  return {};
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Kept alive by the context callback as well as by the run, so that a callback that fires while
// the run is returning still writes to its own pipe and not to a reused descriptor.
struct Waker {
  Pipe pipe;
  void wake() const {
    char b = 1;
    [[maybe_unused]] auto n = ::write(pipe.write.get(), &b, 1);
  }
};

bool isExecutable(const std::string& path, int& errnum) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    errnum = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    errnum = EISDIR;
    return false;
  }
  if (::access(path.c_str(), X_OK) != 0) {
    errnum = errno;
    return false;
  }
  return true;
}

Outcome<std::string> lookPath(const std::string& name) {
  if (name.empty()) return fail(Error::New("exec: no command"));
  if (name.find('/') != std::string::npos) return name;
  const char* env = ::getenv("PATH");
  std::string_view path = env ? env : "";
  for (std::size_t start = 0;;) {
    std::size_t end = path.find(':', start);
    std::string_view dir = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = fmt::format("{}/{}", dir, name);
    int errnum = 0;
    if (isExecutable(candidate, errnum)) {
      if (dir[0] != '/') {
        return fail(Error::New(fmt::format(
            "exec: {}: cannot run executable found relative to current directory", quote(name))));
      }
      return candidate;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return fail(Error::New(fmt::format("exec: {}: executable file not found in $PATH", quote(name))));
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  std::string name = ::strsignal(WTERMSIG(status));
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  std::string text = "signal: " + name;
  if (WCOREDUMP(status)) text += " (core dumped)";
  return text;
}

// What the child reports through the status pipe when it cannot exec.
struct ChildFailure {
  int step;  // 0: chdir, 1: exec
  int errnum;
};

// Descriptors that every child inherits (see shareWithChildren). A fixed array, so that the child
// reads it after fork without touching the allocator.
constexpr std::size_t kMaxShared = 8;
struct SharedFds {
  std::mutex mu;
  std::array<int, kMaxShared> fds{};
  std::size_t count = 0;
};
SharedFds& sharedFds() {
  static SharedFds shared;
  return shared;
}

[[noreturn]] void childMain(int in, int out, int err, int status, const char* dir, const char* path,
                            char* const* argv, char* const* envp, pid_t parent,
                            const std::array<int, kMaxShared>& shared, std::size_t sharedCount) {
  // The child dies with the program, also when the program is killed outright: an orphaned svn
  // would go on committing beside the next run. The parent may already have died before the
  // request took effect; then nobody will ever send the signal, so the child ends itself.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  std::array<int, 3> from{in, out, err};
  for (int target = 0; target < 3; ++target) {
    if (::dup2(from[target], target) < 0) {
      ChildFailure f{1, errno};
      [[maybe_unused]] auto n = ::write(status, &f, sizeof f);
      ::_exit(127);
    }
  }
  // Descriptors that other code opened without close-on-exec (a lock file, a socket) must not
  // outlive us in svn or ssh.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  for (std::size_t i = 0; i < sharedCount; ++i) {
    if (shared[i] > 2) ::fcntl(shared[i], F_SETFD, 0);
  }
  if (dir != nullptr && ::chdir(dir) != 0) {
    ChildFailure f{0, errno};
    [[maybe_unused]] auto n = ::write(status, &f, sizeof f);
    ::_exit(127);
  }
  ::execve(path, argv, envp);
  ChildFailure f{1, errno};
  [[maybe_unused]] auto n = ::write(status, &f, sizeof f);
  ::_exit(127);
}

// A broken stdin pipe must not kill this process: SIGPIPE is held back on this thread while the
// child runs, and one that our own writes raised is taken off again.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        struct timespec zero {};
        ::sigtimedwait(&pipeSet_, nullptr, &zero);
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipeSet_, old_;
  bool wasPending_ = false;
};

void keep(std::string& into, std::size_t limit, const char* data, std::size_t n) {
  std::size_t room = limit - std::min(limit, into.size());
  into.append(data, std::min(room, n));
}

}  // namespace

bool shareWithChildren(int fd) {
  std::lock_guard lock(sharedFds().mu);
  auto& s = sharedFds();
  if (s.count == kMaxShared) return false;
  s.fds[s.count++] = fd;
  return true;
}

void stopSharingWithChildren(int fd) {
  std::lock_guard lock(sharedFds().mu);
  auto& s = sharedFds();
  auto end = s.fds.begin() + static_cast<std::ptrdiff_t>(s.count);
  auto it = std::find(s.fds.begin(), end, fd);
  if (it == end) return;
  std::copy(it + 1, end, it);
  --s.count;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

namespace {

// A program, argument, environment entry or directory that cannot reach the child intact.
Error refuseNul(const ProcessSpec& spec, const std::string& path) {
  // The child gets C strings: a NUL inside a value would silently cut it short and run the
  // program on another URL, path or setting than the one given, so such a run is refused.
  auto hasNul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (hasNul(spec.dir)) return pathError("chdir", spec.dir, EINVAL);
  if (hasNul(path) || std::ranges::any_of(spec.args, hasNul) ||
      std::ranges::any_of(spec.env, hasNul)) {
    return pathError("fork/exec", path, EINVAL);
  }
  return {};
}

// The child's standard streams and status pipe: the child's ends until fork, the parent's after.
struct ChildStreams {
  Pipe out, err, status, in;
  UniqueFd devNull;
  bool hasInput = false;
  UniqueFd& childIn() { return hasInput ? in.read : devNull; }
};

Error openStreams(const ProcessSpec& spec, ChildStreams& s) {
  s.hasInput = !spec.input.empty();
  for (Pipe* p : {&s.out, &s.err, &s.status}) {
    if (Error e = makePipe(*p)) return e;
  }
  if (!s.hasInput) {
    s.devNull = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!s.devNull.valid()) return pathError("open", "/dev/null", errno);
  } else if (Error e = makePipe(s.in)) {
    return e;
  }
  return {};
}

// Everything the child touches is prepared before fork: after it, only system calls.
struct ChildArgs {
  std::vector<char*> argv, envp;
  const char* dir = nullptr;
};

ChildArgs childArgs(const ProcessSpec& spec) {
  ChildArgs a;
  a.argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& arg : spec.args) a.argv.push_back(const_cast<char*>(arg.c_str()));
  a.argv.push_back(nullptr);
  for (const auto& e : spec.env) a.envp.push_back(const_cast<char*>(e.c_str()));
  a.envp.push_back(nullptr);
  a.dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  return a;
}

// Forks the child, which runs childMain, and closes the child's ends here.
Outcome<pid_t> forkChild(const std::string& path, ChildStreams& s, ChildArgs& a) {
  // The death signal follows the thread that forks, and this thread stays in runProcess until
  // the child has been reaped, so it lives as long as the child does.
  const pid_t parent = ::getpid();
  std::array<int, kMaxShared> shared{};
  std::size_t sharedCount = 0;
  std::unique_lock sharedLock(sharedFds().mu);
  shared = sharedFds().fds;
  sharedCount = sharedFds().count;
  pid_t pid = ::fork();
  sharedLock.unlock();
  if (pid < 0) return fail(pathError("fork/exec", path, errno));
  if (pid == 0) {
    childMain(s.childIn().get(), s.out.write.get(), s.err.write.get(), s.status.write.get(), a.dir,
              path.c_str(), a.argv.data(), a.envp.data(), parent, shared, sharedCount);
  }
  s.out.write.reset();
  s.err.write.reset();
  s.status.write.reset();
  s.in.read.reset();
  s.devNull.reset();
  return pid;
}

// What the child reported before exec, if it could not get there; such a child is reaped.
Error startFailure(pid_t pid, const UniqueFd& status, const ProcessSpec& spec,
                   const std::string& path) {
  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(status.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof failure)) return {};
  int ws;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  return failure.step == 0 ? pathError("chdir", spec.dir, failure.errnum)
                           : pathError("fork/exec", path, failure.errnum);
}

// The running child's streams: its input written, its output kept or handed to the sink, until
// both outputs close and it has exited, or it was killed (context ended, sink failed) and the
// drain time is over.
class ChildExchange {
 public:
  ChildExchange(pid_t pid, const ProcessSpec& spec, ProcessResult& result, ChildStreams& streams,
                Waker& waker)
      : pid_(pid), spec_(spec), result_(result), s_(streams), waker_(waker) {
    for (int fd : {s_.out.read.get(), s_.err.read.get(), s_.in.write.get()}) {
      if (fd >= 0) setNonBlocking(fd);
    }
  }

  void run() {
    while (s_.out.read.valid() || s_.err.read.valid() || !exited_) {
      nfds_ = 0;
      watch(s_.out.read, POLLIN);
      watch(s_.err.read, POLLIN);
      watch(s_.in.write, POLLOUT);
      if (!killed_) watch(waker_.pipe.read, POLLIN);
      if (!exited_) watch(exitWatch_, POLLIN);
      int timeout = -1;
      if (drainUntil_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*drainUntil_ -
                                                                          SteadyClock::now());
        if (left.count() <= 0) break;
        timeout = static_cast<int>(left.count());
      }
      int ready = ::poll(fds_.data(), nfds_, timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        killChild();
        break;
      }
      for (nfds_t i = 0; i < nfds_; ++i) {
        if (fds_[i].revents != 0) serve(*owners_[i]);
      }
    }
    s_.in.write.reset();
    s_.out.read.reset();
    s_.err.read.reset();
  }

 private:
  void watch(UniqueFd& fd, short events) {
    if (!fd.valid()) return;
    fds_[nfds_] = pollfd{fd.get(), events, 0};
    owners_[nfds_++] = &fd;
  }

  void serve(UniqueFd& fd) {
    if (&fd == &waker_.pipe.read) {
      killChild();
    } else if (&fd == &exitWatch_) {
      exited_ = true;
    } else if (&fd == &s_.in.write) {
      writeInput(fd);
    } else {
      readOutput(fd);
    }
  }

  void killChild() {
    if (killed_) return;
    killed_ = true;
    ::kill(pid_, SIGKILL);
    drainUntil_ = SteadyClock::now() + kDrainAfterKill;
  }

  void writeInput(UniqueFd& fd) {
    ssize_t w = ::write(fd.get(), spec_.input.data() + inputSent_, spec_.input.size() - inputSent_);
    if (w > 0) inputSent_ += static_cast<std::size_t>(w);
    if ((w < 0 && errno != EAGAIN && errno != EINTR) || inputSent_ == spec_.input.size()) {
      fd.reset();
    }
  }

  void readOutput(UniqueFd& fd) {
    ssize_t r = ::read(fd.get(), buf_.data(), buf_.size());
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (r <= 0) {
      fd.reset();
      return;
    }
    auto size = static_cast<std::size_t>(r);
    if (&fd == &s_.err.read) {
      keep(result_.err, spec_.stderrLimit, buf_.data(), size);
    } else if (!spec_.stdoutSink) {
      keep(result_.out, spec_.stdoutLimit, buf_.data(), size);
    } else if (!result_.sinkFailed) {
      if (Error e = spec_.stdoutSink(std::string_view(buf_.data(), size))) {
        result_.error = e;
        result_.sinkFailed = true;
        killChild();
      }
    }
  }

  pid_t pid_;
  const ProcessSpec& spec_;
  ProcessResult& result_;
  ChildStreams& s_;
  Waker& waker_;
  // A pidfd shows when the child itself ends, so one that closed its output early is still
  // killed when the context ends. Without one, its end is learnt by waitpid after the pipes close.
  UniqueFd exitWatch_{static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0))};
  bool exited_ = !exitWatch_.valid();
  std::size_t inputSent_ = 0;
  bool killed_ = false;
  std::optional<SteadyClock::time_point> drainUntil_;
  std::array<pollfd, 5> fds_{};
  std::array<UniqueFd*, 5> owners_{};
  nfds_t nfds_ = 0;
  std::array<char, 65536> buf_;
};

// Waits for the child and records how it ended.
void reap(pid_t pid, ProcessResult& result) {
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(ws)) {
    result.exitCode = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    result.signal = WTERMSIG(ws);
  }
  if (!result.sinkFailed && result.exitCode != 0) {
    result.error = Error::WithPayload(exitText(ws), ExitError{result.exitCode, result.signal});
  }
}

}  // namespace

Error checkExecutable(const std::string& program) {
  auto path = lookPath(program);
  if (!path) return path.error();
  int errnum = 0;
  if (isExecutable(*path, errnum)) return {};
  // exec refuses a directory as it refuses any file without the right to run it.
  return pathError("fork/exec", *path, errnum == EISDIR ? EACCES : errnum);
}

namespace {

// The steps before the child runs: everything that can refuse the run without starting it.
Outcome<std::string> prepare(const Context& ctx, const ProcessSpec& spec, ChildStreams& streams,
                             Waker& waker) {
  if (Error e = ctx.err()) return fail(e);
  auto path = lookPath(spec.program);
  if (!path) return fail(path.error());
  if (Error e = refuseNul(spec, *path)) return fail(e);
  if (Error e = openStreams(spec, streams)) return fail(e);
  if (Error e = makePipe(waker.pipe)) return fail(e);
  return path;
}

}  // namespace

ProcessResult runProcess(const Context& ctx, const ProcessSpec& spec) {
  ProcessResult result;
  ChildStreams streams;
  auto waker = std::make_shared<Waker>();
  Outcome<std::string> path = prepare(ctx, spec, streams, *waker);
  if (!path) {
    result.error = path.error();
    return result;
  }
  ChildArgs args = childArgs(spec);
  for (UniqueFd* fd :
       {&streams.childIn(), &streams.out.write, &streams.err.write, &streams.status.write}) {
    if (Error e = moveAboveStdio(*fd)) {
      result.error = e;
      return result;
    }
  }

  std::optional<SigpipeGuard> sigpipe;
  if (!spec.input.empty()) sigpipe.emplace();

  Outcome<pid_t> pid = forkChild(*path, streams, args);
  if (!pid) {
    result.error = pid.error();
    return result;
  }
  if (Error e = startFailure(*pid, streams.status.read, spec, *path)) {
    result.error = e;
    return result;
  }
  result.started = true;

  auto registration = ctx.onDone([waker] { waker->wake(); });
  ChildExchange(*pid, spec, result, streams, *waker).run();
  registration.release();
  reap(*pid, result);
  return result;
}

}  // namespace vantle
