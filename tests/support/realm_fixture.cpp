/*
 * Creates a realm with realm.py, starts a server for it as a child process and waits until that
 * server can be reached. Both ways of serving send the child's output to one log file, poll every
 * 20 ms for up to 20 seconds and watch for an early exit, so that a failure can be thrown with the
 * log. They share pid_ with stop(): above zero it names a child still to be reaped, and -1 means
 * there is none.
 */
#include "support/realm_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "support/ports.h"

extern char** environ;

namespace vantle::testing {
namespace {

using namespace std::chrono_literals;

const std::string kPython = "/usr/bin/python3";
const std::string kRealmScript = std::string(VANTLE_SOURCE_DIR) + "/testing/realm/realm.py";

// Starts argv[0] with both output streams appended to `log`.
pid_t spawnLogged(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appending keeps the output of earlier attempts, since serveOpenSSH may start several servers
  // on the same log.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The actions run in the order they were added, so descriptor 1 is already the log when 2
  // becomes a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  // posix_spawn takes char* pointers; these borrow the strings in argv, which outlive the call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// Reaps the child when it has ended, so true comes once per child: a further call gets an error
// from waitpid and returns false. That is why callers set pid_ to -1 after a true.
bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

bool accepting(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The tool's output ends in a line feed that must not become part of the path handed to sshd.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::string RealmFixture::realmTool(const std::vector<std::string>& args) {
  std::vector<std::string> all{kRealmScript};
  all.insert(all.end(), args.begin(), args.end());
  return mustRun(kPython, all);
}

RealmFixture::RealmFixture(const std::vector<std::string>& switches, RealmFront front)
    : realm_(tmp_ / "realm"), log_(tmp_ / "server.log") {
  realmTool({"init", realm_});
  if (front == RealmFront::Realm) {
    serveRealm(switches);
  } else {
    serveOpenSSH(switches);
  }
}

void RealmFixture::serveRealm(const std::vector<std::string>& switches) {
  std::string portFile = tmp_ / "port";
  std::vector<std::string> argv{kPython,       kRealmScript, "serve",      realm_,
                                "--port-file", portFile,     "--pid-file", tmp_ / "pid"};
  argv.insert(argv.end(), switches.begin(), switches.end());
  pid_ = spawnLogged(argv, log_);
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (std::filesystem::exists(portFile)) {
      port_ = std::stoi(readFile(portFile));
      knownHosts_ = realm_ + "/known_hosts";
      return;
    }
    if (exited(pid_)) {
      pid_ = -1;
      break;
    }
  }
  // The destructor does not run when the constructor throws, so a server that is still running has
  // to be ended here. After an early exit pid_ is -1 and this does nothing.
  stop();
  throw std::runtime_error("the realm did not come up: " + log());
}

void RealmFixture::serveOpenSSH(const std::vector<std::string>& switches) {
  realmTool({"ensure-account"});
  // The forced command runs as the realm's account, which must reach the realm directory.
  ::chmod(tmp_.path().c_str(), 0711);
  // sshd must be told its port; one taken by someone else in the meantime ends this sshd at
  // once, and another port is tried.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = freeLoopbackPort();
    std::vector<std::string> args{"sshd-config", realm_, "--port", std::to_string(port_)};
    args.insert(args.end(), switches.begin(), switches.end());
    std::string config = trimmed(realmTool(args));
    knownHosts_ = realm_ + "/sshd/known_hosts";
    pid_ = spawnLogged({"/usr/sbin/sshd", "-D", "-e", "-f", config}, log_);
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      // Checked before the connection, because another process that took the port would accept one
      // too.
      if (exited(pid_)) {
        pid_ = -1;
        break;
      }
      if (accepting(port_)) return;
    }
    stop();
  }
  throw std::runtime_error("sshd did not come up: " + log());
}

RealmFixture::~RealmFixture() { stop(); }

void RealmFixture::stop() {
  // This also keeps -1 away from kill(), where it would mean every process this one may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  bool gone = false;
  // 250 looks 20 ms apart give the server about five seconds to end on SIGTERM; exited() reaps it
  // if it does. Otherwise SIGKILL follows, and the blocking wait reaps it.
  for (int i = 0; i < 250 && !(gone = exited(pid_)); i++) std::this_thread::sleep_for(20ms);
  if (!gone) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

std::string RealmFixture::clientID() const {
  return nlohmann::json::parse(readFile(realm_ + "/realm.json")).at("client_id");
}

}  // namespace vantle::testing
