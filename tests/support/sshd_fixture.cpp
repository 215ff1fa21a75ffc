/*
 * Prepares an account, keys and a configuration for sshd, then runs the server from a background
 * thread until the fixture ends. The account, the keys and authorized_keys are made once; start()
 * picks a port and writes the files that depend on it, so it can be repeated after a failed
 * attempt. The thread blocks in runProcess for as long as sshd lives and reports its end through
 * exited_. Cancelling ctx_ is what ends the server, and it has to come before the thread is
 * joined.
 */
#include "support/sshd_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "support/ports.h"

namespace vantle::testing {
namespace {

using namespace std::chrono_literals;

const char* const kAccount = "_vantle-client";

// Runs a program for at most a minute and returns its standard output; an error is thrown together
// with what the program wrote to standard error.
std::string mustSucceed(const std::string& program, const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.env = currentEnvironment();
  ProcessResult r = runProcess(Context::Background().withTimeout(1min), spec);
  if (r.error) throw std::runtime_error(program + ": " + r.error.message() + "\n" + r.err);
  return r.out;
}

// sshd refuses key logins to an account whose password field is locked, so the account gets
// the unlocked "no password" field.
std::string ensureAccount() {
  // Without root no account can be created, so the current user is served.
  if (::geteuid() != 0) return ::getpwuid(::geteuid())->pw_name;
  if (::getpwnam(kAccount) == nullptr) {
    try {
      mustSucceed("/usr/sbin/useradd",
                  {"--system", "--create-home", "--home-dir", std::string("/var/lib/") + kAccount,
                   "--shell", "/bin/sh", kAccount});
    } catch (const std::runtime_error&) {
      if (::getpwnam(kAccount) == nullptr) throw;  // not merely made by a concurrent test
    }
  }
  const struct spwd* shadow = ::getspnam(kAccount);
  // A password field that starts with "!" marks the account as locked. The "*" set below matches
  // no password either, but does not count as a lock.
  if (shadow == nullptr || shadow->sp_pwdp[0] == '!') {
    mustSucceed("/usr/sbin/usermod", {"-p", "*", kAccount});
  }
  return kAccount;
}

// True once something on the port answers with an SSH banner.
bool answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Bounds the read, so that a listener which accepts and then stays silent costs two seconds
  // instead of hanging the test.
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    char banner[8] = {};
    // MSG_WAITALL collects the eight bytes even when they arrive in pieces; a shorter answer or a
    // timeout counts as no.
    ok =
        ::recv(fd, banner, sizeof banner, MSG_WAITALL) == 8 && std::string(banner, 8) == "SSH-2.0-";
  }
  ::close(fd);
  return ok;
}

// Drops the comment: "ssh-ed25519 KEY vantle-test" becomes "ssh-ed25519 KEY". The two words fit an
// authorized_keys line as they are, and a known_hosts line once a host name stands before them.
std::string publicKeyWords(const std::string& pubFile) {
  std::istringstream in(readFile(pubFile));
  std::string type, key;
  in >> type >> key;
  return type + " " + key;
}

}  // namespace

SshdFixture::SshdFixture() : user_(ensureAccount()) {
  // The served account must reach the repositories below this directory.
  ::chmod(dir_.path().c_str(), 0711);
  // Two pairs of keys, one for each side: the server uses host_ed25519 and admits id_ed25519,
  // while the other two exist so that tests can provoke a host key mismatch and a refused login.
  for (const char* key : {"host_ed25519", "other_host_ed25519", "id_ed25519", "stranger_ed25519"}) {
    mustSucceed("/usr/bin/ssh-keygen",
                {"-q", "-t", "ed25519", "-N", "", "-C", "vantle-test", "-f", dir_ / key});
  }
  writeFile(dir_ / "authorized_keys", publicKeyWords(dir_ / "id_ed25519.pub") + "\n");
  ::chmod((dir_ / "authorized_keys").c_str(), 0644);
  // sshd started as root needs its privilege separation directory, which may be absent where no
  // sshd service has run.
  if (::geteuid() == 0) std::filesystem::create_directories("/run/sshd");
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (start()) return;
  }
  throw std::runtime_error("sshd did not start:\n" + log());
}

bool SshdFixture::start() {
  port_ = freeLoopbackPort();
  // known_hosts names a host on a port other than 22 as "[host]:port", so both files must be
  // rewritten for each new port.
  std::string alias = "[127.0.0.1]:" + std::to_string(port_) + " ";
  writeFile(knownHosts(), alias + publicKeyWords(dir_ / "host_ed25519.pub") + "\n");
  writeFile(wrongKnownHosts(), alias + publicKeyWords(dir_ / "other_host_ed25519.pub") + "\n");
  writeFile(dir_ / "sshd_config", "ListenAddress 127.0.0.1:" + std::to_string(port_) + "\n" +
                                      "HostKey " + (dir_ / "host_ed25519") + "\n" + "PidFile " +
                                      (dir_ / "sshd.pid") + "\n" + "AuthorizedKeysFile " +
                                      (dir_ / "authorized_keys") + "\n" +
                                      "HostKeyAlgorithms ssh-ed25519\n"
                                      "PubkeyAcceptedAlgorithms ssh-ed25519\n"
                                      "AuthenticationMethods publickey\n"
                                      "PasswordAuthentication no\n"
                                      "KbdInteractiveAuthentication no\n"
                                      "UsePAM no\n"
                                      "StrictModes no\n"
                                      "AllowUsers " +
                                      user_ +
                                      "\n"
                                      "PermitRootLogin prohibit-password\n"
                                      "AllowTcpForwarding no\n"
                                      "X11Forwarding no\n"
                                      "PermitTTY no\n"
                                      "LogLevel VERBOSE\n");

  // Reset before the thread starts: a leftover true from the previous attempt would end the wait
  // below at once, and a later reset could erase this sshd's exit.
  exited_ = false;
  ctx_ = Context::Background().withCancel();
  // The thread holds its own copy of the context but uses dir_ and exited_ through this, so it
  // must be joined before those members go.
  server_ = std::jthread([this, ctx = ctx_] {
    ProcessSpec spec;
    spec.program = "/usr/sbin/sshd";
    spec.args = {"-D", "-f", dir_ / "sshd_config", "-E", dir_ / "sshd.log"};
    spec.env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
    runProcess(ctx, spec);
    exited_ = true;
  });
  // Ends early when sshd exits, for example because its port was taken, so the constructor can try
  // another port without waiting out the ten seconds.
  for (auto until = SteadyClock::now() + 10s; SteadyClock::now() < until && !exited_;) {
    if (answers(port_)) return true;
    std::this_thread::sleep_for(50ms);
  }
  // Assigning an empty jthread joins the old one. The lambda takes no stop token, so without the
  // cancel first the join would last as long as sshd runs.
  ctx_.cancel();
  server_ = {};
  return false;
}

SshdFixture::~SshdFixture() {
  ctx_.cancel();  // the runner kills sshd, its own child
  server_ = {};
}

// As root this changes the disk as well as building the text: the tree goes to the served account,
// and the parent directory becomes passable for it. lchown changes a symbolic link itself, not its
// target. Files that root adds later keep root as owner until the next call.
std::string SshdFixture::url(const std::string& repoDir) const {
  if (::geteuid() == 0) {
    const struct passwd* pw = ::getpwnam(user_.c_str());
    for (const auto& entry : std::filesystem::recursive_directory_iterator(repoDir)) {
      ::lchown(entry.path().c_str(), pw->pw_uid, pw->pw_gid);
    }
    ::lchown(repoDir.c_str(), pw->pw_uid, pw->pw_gid);
    ::chmod(std::filesystem::path(repoDir).parent_path().c_str(), 0711);
  }
  return "svn+ssh://" + user_ + "@127.0.0.1" + repoDir;
}

std::string SshdFixture::realmLines() const {
  return "host = 127.0.0.1\nport = " + std::to_string(port_) + "\nidentity = " + identity() +
         "\nknown_hosts = " + knownHosts() + "\n";
}

std::string SshdFixture::log() const { return readFile(dir_ / "sshd.log"); }

}  // namespace vantle::testing
