// Where a one-time password could be seen besides the server: on the terminal it is typed at,
// also when a signal ends the read, and in the memory of a running command, which no core dump
// and no other process of the user may read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "base/process.h"
#include "support/cli_runner.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace vantle::cli {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

// A state root with an accepted passport for a server that nobody serves. activate-finish reads
// the password and then fails at once: the pin file that the passport names does not exist.
struct AcceptedPassport {
  testing::TempDir tmp;
  std::string root = tmp / "state";

  AcceptedPassport() {
    testing::writeFile(root + "/realm+3A1/onboard.json", R"({
  "schema": "vantle.onboard-passport/v1",
  "state": "accepted",
  "email": "ops@example.com",
  "onboarding_request_id": "0b7f4a3e-2c1d-4e5f-8a9b-0c1d2e3f4a5b",
  "worker_public_key": "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBP9VLxpu70+t5UVAYU77WWihxCw2LIqcI3GVOwnttTw",
  "server_id": "realm:1",
  "server_address": "127.0.0.1:9",
  "known_hosts_path": ")" + pins() + R"("
}
)");
  }
  std::string pins() const { return tmp / "pins"; }
  std::vector<std::string> finish() const {
    return {testing::programPath(), "activate-finish", "-server-id", "realm:1",     "-server",
            "127.0.0.1:9",          "-known-hosts",    pins(),       "-state-root", root};
  }
};

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// activate-finish with standard input on a new pseudo-terminal. It runs in a process group of
// its own: in an orphaned group, as a test's may be, the system would discard a stop signal.
class OnTerminal {
 public:
  explicit OnTerminal(const AcceptedPassport& state) {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    for (int fd : {master_, slave_}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
    ::tcgetattr(slave_, &before_);
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv = state.finish();
    std::vector<std::string> env = currentEnvironment();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, slave_, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // A core, should one be written, lands where the test cleans up.
    posix_spawn_file_actions_addchdir_np(&actions, state.tmp.path().c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, &attr, pointers(argv).data(),
                         pointers(env).data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(err[1]);
    err_ = err[0];
    if (rc != 0) throw std::runtime_error("cannot start the program");
  }
  ~OnTerminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, slave_, err_}) ::close(fd);
  }

  pid_t pid() const { return pid_; }
  tcflag_t localModes() const {
    termios now{};
    ::tcgetattr(slave_, &now);
    return now.c_lflag;
  }
  tcflag_t localModesBefore() const { return before_.c_lflag; }
  bool echoOff() const { return (localModes() & ECHO) == 0; }
  void type(const std::string& text) const {
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // What the terminal showed, once it has shown `until` or two seconds have passed.
  std::string shown(const std::string& until) const {
    std::string out;
    testing::eventually(
        [&] {
          char buf[256];
          for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) out.append(buf, n);
          return out.find(until) != std::string::npos;
        },
        2s);
    return out;
  }
  // The wait status; WUNTRACED also reports a stop.
  int wait(int options = 0) {
    int ws = 0;
    ::waitpid(pid_, &ws, options);
    if (!WIFSTOPPED(ws)) pid_ = -1;
    return ws;
  }
  std::string err() const {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(err_, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  int master_ = -1, slave_ = -1, err_ = -1;
  termios before_{};
  pid_t pid_ = -1;
};

void expectReadAndFailedOnThePin(OnTerminal& run, const AcceptedPassport& state) {
  int ws = run.wait();
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 1) << ws;
  EXPECT_EQ(run.err().rfind("activate-finish: load service host pin: ", 0), 0u)
      << "the password was not read as typed; expected a failure on " << state.pins();
}

TEST(ActivateSecretTest, APasswordTypedAtATerminalIsNotEchoed) {
  AcceptedPassport state;
  OnTerminal run(state);
  ASSERT_TRUE(testing::eventually([&] { return run.echoOff(); }, 10s)) << "echo stays on";
  run.type("secret-otp\n");
  EXPECT_EQ(run.shown("\n"), "\r\n") << "only the end of the line shows";
  expectReadAndFailedOnThePin(run, state);
  EXPECT_EQ(run.localModes(), run.localModesBefore());
}

TEST(ActivateSecretTest, ASignalDuringTheReadRestoresTheTerminalAndActsAsItWould) {
  AcceptedPassport state;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    OnTerminal run(state);
    ASSERT_TRUE(testing::eventually([&] { return run.echoOff(); }, 10s)) << "echo stays on";
    ::kill(run.pid(), sig);
    int ws = run.wait();
    EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == sig) << ws;
    EXPECT_EQ(run.localModes(), run.localModesBefore());
  }

  // A stop shows the terminal as it was; on continuing the password is read unseen again.
  OnTerminal run(state);
  ASSERT_TRUE(testing::eventually([&] { return run.echoOff(); }, 10s)) << "echo stays on";
  ::kill(run.pid(), SIGTSTP);
  int ws = run.wait(WUNTRACED);
  ASSERT_TRUE(WIFSTOPPED(ws) && WSTOPSIG(ws) == SIGTSTP) << ws;
  EXPECT_EQ(run.localModes(), run.localModesBefore());
  ::kill(run.pid(), SIGCONT);
  ASSERT_TRUE(testing::eventually([&] { return run.echoOff(); }, 10s)) << "echo stays on";
  run.type("secret-otp\n");
  EXPECT_EQ(run.shown("\n"), "\r\n");
  expectReadAndFailedOnThePin(run, state);
  EXPECT_EQ(run.localModes(), run.localModesBefore());
}

// The files of a process under /proc/<pid> belong to root, whoever runs it, once the process has
// made itself non-dumpable; the same is what keeps its memory out of a core and away from ptrace.
// Run as root, the test has the commands run as another user so that the owner tells.
TEST(ActivateSecretTest, EveryCommandIsNonDumpable) {
  AcceptedPassport state;
  const std::string config = state.tmp / "config";
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;
  const uid_t runAs = root ? kNobody : ::geteuid();
  if (root) {
    ::chmod(state.tmp.path().c_str(), 0711);
    ASSERT_EQ(::chown(config.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(state.root.c_str(), kNobody, kNobody), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(state.root)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
    }
  }
  struct Case {
    std::vector<std::string> argv;
    bool configFromFIFO;  // else the password from standard input
  };
  const std::vector<Case> cases = {
      {state.finish(), false},
      {{testing::programPath(), "sync", "-config", config}, true},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.argv[1]);
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    std::vector<char*> args = pointers(c.argv);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(126);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    const std::string proc = "/proc/" + std::to_string(pid);
    // The forked test runs as root until it has become the program.
    auto running = [&] { return testing::readFile(proc + "/comm") == "vantle-client\n"; };
    auto owner = [&] {
      struct stat st {};
      return ::stat((proc + "/status").c_str(), &st) == 0 ? st.st_uid : runAs;
    };
    EXPECT_TRUE(testing::eventually([&] { return running() && owner() == 0; }, 10s))
        << "the program of uid " << runAs << " stays open to that user";
    EXPECT_NE(testing::readFile(proc + "/status").find("\nUid:\t" + std::to_string(runAs) + "\t"),
              std::string::npos);
    ::close(in[1]);
    if (c.configFromFIFO) ::close(::open(config.c_str(), O_WRONLY | O_CLOEXEC));
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) != 126 && WEXITSTATUS(ws) != 127) << ws;
  }
}

}  // namespace
}  // namespace vantle::cli
