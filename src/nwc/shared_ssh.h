// One ssh connection shared by every svn and svnmucc run of a sync -nwc run over svn+ssh, so
// that each of them opens a session on it instead of paying a handshake of its own.
//
// The master connection is this program's own child, started with the children's pinned ssh
// command and never sent to the background: it ends when the run ends it, when the run's
// context ends, or with the program. Its control socket lives in the spool, or in a private
// directory of its own when the spool's path is too long for a socket. The clients are told not
// to become masters themselves, so a master that could not connect only costs the handshakes it
// was meant to save: each client then connects on its own, exactly as without sharing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"

namespace vantle::nwc {

class nwcSharedSSH {
 public:
  // Starts the master for an svn+ssh `root` whose children run with `env`; returns null for
  // other roots, or when the environment names no ssh command. Waits a bounded time for the
  // master to come up.
  static std::unique_ptr<nwcSharedSSH> start(const Context& ctx, const std::string& root,
                                             const std::vector<std::string>& env,
                                             const std::string& spool);
  // Ends the master and waits for it; removes the private socket directory, if one was made.
  ~nwcSharedSSH();
  nwcSharedSSH(const nwcSharedSSH&) = delete;
  nwcSharedSSH& operator=(const nwcSharedSSH&) = delete;

  const std::string& controlPath() const { return controlPath_; }
  // `env` with the ssh command told to use the master's socket.
  std::vector<std::string> clientEnvironment(const std::vector<std::string>& env) const;

 private:
  struct State;
  explicit nwcSharedSSH(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  std::string controlPath_;
};

// "[user@]host" of an svn+ssh URL; empty for other URLs.
std::string sshTargetOf(const std::string& url);

}  // namespace vantle::nwc
