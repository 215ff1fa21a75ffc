/*
 * Turns the server ID in an operation record into an exchanger. The record names only the server;
 * address, key files, port and timeout are looked up in the profiles at each call, and an
 * unregistered ID fails before the hook is asked.
 */
#include "zarar/servers.h"

#include <chrono>

#include "base/quote.h"
#include "zarar/window.h"

namespace vantle::zarar {

Servers::Servers(const std::vector<foundation::Profile>& profiles, TransportFn transportFor)
    : transportFor_(std::move(transportFor)) {
  for (const foundation::Profile& p : profiles) profiles_[p.ServerID] = p;
}

Outcome<foundation::Profile> Servers::profile(const std::string& serverID) const {
  auto it = profiles_.find(serverID);
  if (it == profiles_.end()) {
    return fail(Error::Format("Zarar server profile {} is unavailable", quote(serverID)));
  }
  return it->second;
}

Outcome<std::shared_ptr<Exchanger>> Servers::transport(const Operation& op) const {
  Outcome<foundation::Profile> p = profile(op.ServerID);
  if (!p) return fail(p.error());
  if (transportFor_) return transportFor_(*p);
  Config config{
      .Address = p->Address,
      .IdentityFile = p->IdentityFile,
      .KnownHosts = p->KnownHosts,
      .Port = p->SSHPort,
      .Timeout = exchangeTimeout(p->SessionTimeout),
  };
  Outcome<Transport> t = NewTransport(config);
  if (!t) return fail(t.error());
  return std::make_shared<Transport>(std::move(*t));
}

}  // namespace vantle::zarar
