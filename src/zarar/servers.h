// The servers the Zarar operations may reach: the registered client profiles, and how an exchanger
// for one of them is made.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "foundation/client_profile.h"
#include "zarar/operation.h"
#include "zarar/transport.h"

namespace vantle::zarar {

class Servers {
 public:
  // Builds the exchanger for a client profile instead of a Transport.
  using TransportFn =
      std::function<Outcome<std::shared_ptr<Exchanger>>(const foundation::Profile&)>;

  // Each profile is registered under its server_id; a later one replaces an earlier one.
  Servers(const std::vector<foundation::Profile>& profiles, TransportFn transportFor);

  // The registered profile of a server: "Zarar server profile %q is unavailable" otherwise.
  Outcome<foundation::Profile> profile(const std::string& serverID) const;
  // A new exchanger for the operation's server: the TransportFor hook, or a Transport built from
  // the profile. Nothing is cached.
  Outcome<std::shared_ptr<Exchanger>> transport(const Operation& op) const;

 private:
  std::map<std::string, foundation::Profile> profiles_;
  const TransportFn transportFor_;
};

}  // namespace vantle::zarar
