// The Zarar transport: one request, and at most one window of payload in either direction, over
// one fresh pinned SSH session running "vantle zarar-v1" as "_vantle-client". Window bytes pass
// through in fixed-size chunks, from the payload source to the channel or from the channel to
// the receiver, so a window is never held whole in memory. Nothing is retried here: retries and
// resumption belong to the operations that call it.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ssh/endpoint.h"
#include "zarar/protocol.h"
#include "zarar/stream.h"

namespace vantle::zarar {

// A response with status "error". The error's text is the body's message; callers read the
// key (an offset conflict is "zarar.offset_conflict").
struct RemoteError {
  ErrorBody Body;
};
// The RemoteError anywhere in the chain, or null.
const RemoteError* asRemoteError(const Error& err);

// How the Zarar operations reach the server; tests and the manager's hook may supply another.
class Exchanger {
 public:
  virtual ~Exchanger() = default;
  // `payload` is the source of a PUT_WINDOW (absent otherwise), positioned at the window's
  // first byte. `receivers` is empty, or for a GET_WINDOW the one sink positioned where the
  // window's first byte belongs. On any error the response is empty.
  virtual Outcome<Response> Do(const Context& ctx, const Request& request, Reader* payload,
                               const std::vector<Writer*>& receivers) const = 0;
};

// Address, identity, pin file, port and timeout (30 minutes when below 1 ns).
using Config = ssh::Config;

class Transport final : public Exchanger {
 public:
  Outcome<Response> Do(const Context& ctx, const Request& request, Reader* payload,
                       const std::vector<Writer*>& receivers) const override;

  const ssh::Endpoint& endpoint() const { return endpoint_; }

 private:
  friend Outcome<Transport> NewTransport(const Config& config);
  explicit Transport(ssh::Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
  ssh::Endpoint endpoint_;
};

// Checks the configuration and reads the identity and the pin; touches no network.
Outcome<Transport> NewTransport(const Config& config);

}  // namespace vantle::zarar
