// The ssh command line that svn uses for svn+ssh URLs, pinned to the installation identity and
// the realm's known_hosts file, and the environment every svn child gets.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vantle::svn {

// The pinned ssh command as one blank-separated text, or empty when the identity file, the
// known_hosts file, the port or the host cannot be used (svn splits the text at blanks, so no word
// may hold white space).
std::string buildSSHCommand(const std::string& identityFile, const std::string& knownHostsFile,
                            int port, const std::string& host);

// `env` without LC_ALL (and without SVN_SSH when `sshCommand` is set), names compared ignoring
// case, then LC_ALL=C.UTF-8 and SVN_SSH=<sshCommand>.
std::vector<std::string> svnProcessEnvironment(const std::vector<std::string>& env,
                                               const std::string& sshCommand);

// For programs other than the client that reach svn+ssh repositories: the environment of
// svnProcessEnvironment with the pinned ssh command, or an error when none can be built.
Outcome<std::vector<std::string>> PinnedSSHEnvironment(const std::vector<std::string>& parentEnv,
                                                      const std::string& identityFile,
                                                      const std::string& knownHostsFile, int port,
                                                      const std::string& host);

}  // namespace vantle::svn
