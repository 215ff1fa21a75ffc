#include "support/cli_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "base/process.h"

namespace vantle::testing {

namespace {

#if defined(__SANITIZE_ADDRESS__)
// A sanitized program ends with status 1 after a report by default, which a test that expects a
// failure of the work (also 1) cannot tell apart. The program runs with a status none of its own
// (0, 1, 2) can be mistaken for, and a run that ends with it fails the test that started it.
constexpr int kSanitizerStatus = 86;
constexpr bool kSanitized = true;
#else
constexpr int kSanitizerStatus = -2;  // never an exit status
constexpr bool kSanitized = false;
#endif

// The environment for the program: this process's, the test's additions, and under the
// sanitizers the report status appended to whatever options are set already.
std::vector<std::string> programEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env = currentEnvironment();
  env.insert(env.end(), extra.begin(), extra.end());
  if (!kSanitized) return env;
  const std::string status = "exitcode=" + std::to_string(kSanitizerStatus);
  for (const char* name : {"ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS="}) {
    std::string prefix = name;
    bool found = false;
    for (auto& e : env) {
      if (e.starts_with(prefix)) {
        e += (e.size() > prefix.size() ? ":" : "") + status;
        found = true;
      }
    }
    if (!found) env.push_back(prefix + status);
  }
  return env;
}

void checkNoSanitizerReport(int status, const std::string& err) {
  if (status == kSanitizerStatus) {
    ADD_FAILURE() << "the program ended with a sanitizer report (status " << status << ")\n" << err;
  }
}

// Starts build/vantle-client with these arguments, its environment as runCli gives it and these
// file actions, which it destroys; the process id.
pid_t spawnProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   posix_spawn_file_actions_t& actions) {
  std::vector<std::string> argv = {VANTLE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs = programEnvironment(env);
  std::vector<char*> cargs, cenv;
  for (const auto& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
  cargs.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

}  // namespace

std::string programPath() { return VANTLE_BINARY; }

CliRun runCli(const std::vector<std::string>& args, const std::vector<std::string>& env,
              const std::string& input, std::chrono::seconds limit) {
  ProcessSpec spec;
  spec.program = VANTLE_BINARY;
  spec.args = args;
  spec.env = programEnvironment(env);
  spec.input = input;
  ProcessResult r = runProcess(Context::Background().withTimeout(limit), spec);
  if (!r.started)
    throw std::runtime_error("cannot start " + spec.program + ": " + r.error.message());
  checkNoSanitizerReport(r.exitCode, r.err);
  return CliRun{r.exitCode, r.out, r.err};
}

CliRun runCliIntoFiles(const std::vector<std::string>& args, const std::string& errPath,
                       bool readerGone, const std::vector<std::string>& env) {
  const std::string outPath = errPath + ".out";
  writeFile(outPath, "");
  int pipeFds[2] = {-1, -1};
  if (readerGone) {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ::close(pipeFds[0]);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (readerGone) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_TRUNC, 0);
  }
  // An existing file is truncated, not replaced: a test may have named its inode for the run.
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = spawnProgram(args, env, actions);
  if (readerGone) ::close(pipeFds[1]);
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  CliRun run{WIFEXITED(ws) ? WEXITSTATUS(ws) : -1, readFile(outPath), readFile(errPath)};
  checkNoSanitizerReport(run.status, run.err);
  return run;
}

std::string mustRun(const std::string& program, const std::vector<std::string>& args,
                    const std::string& dir) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.env = currentEnvironment();
  spec.dir = dir;
  ProcessResult r = runProcess(Context::Background().withTimeout(std::chrono::minutes(5)), spec);
  if (!r.started || r.exitCode != 0)
    throw std::runtime_error(program + " " + (args.empty() ? "" : args[0]) +
                             " failed: " + r.error.message() + "\n" + r.err);
  return r.out;
}

BackgroundCli::BackgroundCli(const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Under the sanitizers standard error stays the test's own, so that a report is seen.
  for (int fd : {0, 1, 2}) {
    if (fd == 2 && kSanitized) continue;
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_ = spawnProgram(args, env, actions);
}

BackgroundCli::~BackgroundCli() { kill(); }

void BackgroundCli::kill() {
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  wait();
}

int BackgroundCli::wait() {
  if (!reaped_) {
    int ws = 0;
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    checkNoSanitizerReport(status_, "(the report is in the test's standard error)");
  }
  return status_;
}

bool BackgroundCli::running() {
  if (reaped_) return false;
  int ws = 0;
  if (::waitpid(pid_, &ws, WNOHANG) != pid_) return true;
  reaped_ = true;
  status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  checkNoSanitizerReport(status_, "(the report is in the test's standard error)");
  return false;
}

TerminalRun runCliOnTerminal(const std::vector<std::string>& args, unsigned short columns) {
  int master = -1, slave = -1;
  winsize size{.ws_row = 24, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
  if (::openpty(&master, &slave, nullptr, nullptr, columns > 0 ? &size : nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv = {VANTLE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::vector<std::string> envs = programEnvironment({});
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  posix_spawn_file_actions_addclose(&actions, master);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  ::close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start the program");
  TerminalRun r;
  // Both are read as they come, so that neither fills up while the program writes the other.
  pollfd fds[2] = {{master, POLLIN, 0}, {out[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, 60000) <= 0) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {  // a terminal whose last writer left reads EIO
        fds[i].fd = -1;
        open--;
        continue;
      }
      (i == 0 ? r.terminal : r.out).append(buf, static_cast<size_t>(n));
    }
  }
  ::close(master);
  ::close(out[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  checkNoSanitizerReport(r.status, r.terminal);
  return r;
}

bool processEnds(int pid, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The state follows the command name, which is in parentheses and may hold blanks.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
      return true;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

}  // namespace vantle::testing
