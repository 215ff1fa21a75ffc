// The control client: exchanges exactly one ticket for exactly one result over a fresh pinned
// SSH connection that runs "vantle control-v1" as "_vantle-client". It checks the ticket and
// its size before dialling, bounds the result, judges how the remote command ended, and accepts
// only a valid result that answers this very ticket. It never retries: a caller that must know
// whether a lost exchange was acted on sends the same ticket (same request id) again.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "control/envelope.h"
#include "ssh/endpoint.h"

namespace vantle::control {

// The server denied the installation's key after the pin had accepted the server's host key:
// "control identity refused by pinned server". Tested by identity.
extern const Error ErrIdentityRefused;

// What the provisioning layer holds the client by; any other implementation fits there.
class ControlExchange {
 public:
  virtual ~ControlExchange() = default;
  // A result with status "error" is a successful exchange. Every error leaves it open whether
  // the server acted on the ticket.
  virtual vantle::Outcome<Result> Exchange(const Context& ctx, const Ticket& ticket) const = 0;
};

// Address, identity, pin file, port and timeout (30 s when below 1 ns).
using Config = ssh::Config;

class Client final : public ControlExchange {
 public:
  // Checks the configuration and reads the identity and the pin; touches no network.
  static vantle::Outcome<Client> New(const Config& config);

  vantle::Outcome<Result> Exchange(const Context& ctx, const Ticket& ticket) const override;

 private:
  explicit Client(ssh::Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
  ssh::Endpoint endpoint_;
};

// How an exchange ends once the command has: its standard output `out` (whole, within the
// result limit), its end as the session reported it (empty for exit status 0) and its captured
// standard error. A lost connection or a missing exit status still lets a whole result through;
// a failed command never does. Exchange ends with this; tests hand it ends that no server
// produces on demand.
vantle::Outcome<Result> judgeControlAnswer(const Ticket& ticket, std::string_view out,
                                          const Error& end, std::string_view diagnostic);

}  // namespace vantle::control
