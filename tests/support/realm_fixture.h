// A reference realm (testing/realm) made fresh in a temporary directory and served on
// 127.0.0.1 at an ephemeral port, by the realm's own SSH server or by a real OpenSSH sshd that
// runs the realm's handler as its forced command. The server is stopped by its process id when
// the fixture ends, also when the test failed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/cli_runner.h"

namespace vantle::testing {

enum class RealmFront {
  Realm,    // the realm's own server
  OpenSSH,  // /usr/sbin/sshd; needs root (it switches to the realm's account)
};

class RealmFixture {
 public:
  // `switches` are the realm's misbehaviour switches ("--delay", "5", ...). Throws when the
  // server does not come up.
  explicit RealmFixture(const std::vector<std::string>& switches = {},
                        RealmFront front = RealmFront::Realm);
  ~RealmFixture();
  RealmFixture(const RealmFixture&) = delete;
  RealmFixture& operator=(const RealmFixture&) = delete;

  const std::string& dir() const { return realm_; }
  int port() const { return port_; }
  std::string identity() const { return realm_ + "/installation/id_ed25519"; }
  std::string knownHosts() const { return knownHosts_; }
  std::string clientID() const;
  // What the server has written to its standard error so far.
  std::string log() const { return readFile(log_); }

  // Runs realm.py with these arguments and returns its standard output.
  static std::string realmTool(const std::vector<std::string>& args);

 private:
  void serveRealm(const std::vector<std::string>& switches);
  void serveOpenSSH(const std::vector<std::string>& switches);
  void stop();

  TempDir tmp_;
  std::string realm_;
  std::string log_;
  std::string knownHosts_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace vantle::testing
