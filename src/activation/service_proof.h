// The proof that the service admits the new installation identity: a login to the service's
// client account with that identity, over a connection pinned to the server's host key, running
// the proof command, whose exit status 0 is the answer.
#pragma once

#include <string>

#include "activation/server_profile.h"
#include "base/duration.h"
#include "base/error.h"

namespace vantle::activation {

class ServiceAccessProver {
 public:
  virtual ~ServiceAccessProver() = default;
  virtual Error ProveServiceAccess(const std::string& operationID,
                                   const std::string& clientID) const = 0;
};

// Immutable; proofs may run at the same time, each on its own connection.
struct SSHAccessProver : ServiceAccessProver {
  std::string Address;         // dial address, host:port
  std::string HostPublicKey;   // one pinned key; used only without KnownHostsPath
  std::string KnownHostsPath;  // the pin file
  std::string IdentityRoot;    // where the installation identity lives
  Duration Timeout{0};         // of one proof; 10 s below 1 ns

  Error ProveServiceAccess(const std::string& operationID,
                           const std::string& clientID) const override;
};

Outcome<SSHAccessProver> NewServiceAccessProver(const ServerProfile& profile,
                                                const std::string& identityRoot);

}  // namespace vantle::activation
