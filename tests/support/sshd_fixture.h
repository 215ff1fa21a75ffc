// A real OpenSSH sshd on 127.0.0.1 at an ephemeral port, for svn+ssh tests: the account it
// serves runs whatever command the client asks for (svn asks for "svnserve -t"), its Ed25519
// host key is pinned in a known_hosts file, and one installation key is authorised. The server
// is stopped, by its own process id, when the fixture ends.
//
// As root the served account is "_vantle-client", created when missing; otherwise it is the
// current user.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/process.h"
#include "support/cli_runner.h"

namespace vantle::testing {

class SshdFixture {
 public:
  SshdFixture();  // throws when no server could be started
  ~SshdFixture();
  SshdFixture(const SshdFixture&) = delete;
  SshdFixture& operator=(const SshdFixture&) = delete;

  int port() const { return port_; }
  const std::string& user() const { return user_; }
  std::string host() const { return "127.0.0.1"; }
  std::string identity() const { return dir_ / "id_ed25519"; }                // authorised
  std::string strangerIdentity() const { return dir_ / "stranger_ed25519"; }  // not authorised
  std::string knownHosts() const { return dir_ / "known_hosts"; }             // pins the host key
  std::string wrongKnownHosts() const { return dir_ / "wrong_known_hosts"; }  // pins another key

  // The client configuration's [realm] entries for this server: host, port, identity and
  // known_hosts, one per line.
  std::string realmLines() const;

  // Hands a repository directory to the served account and returns its svn+ssh URL (with the
  // account as user part, no port: the ssh command supplies it).
  std::string url(const std::string& repoDir) const;

  // What sshd has logged so far.
  std::string log() const;

 private:
  bool start();

  TempDir dir_;
  std::string user_;
  int port_ = 0;
  Context ctx_ = Context::Background().withCancel();
  std::atomic<bool> exited_{false};
  std::jthread server_;
};

}  // namespace vantle::testing
