// The activation tunnel: the SSH connection through which the server reaches the deploy helper
// on this machine. The client logs in to the server's tunnel account by answering one
// keyboard-interactive question (the one-time password on a first run, a signature of the
// reconnect key on a resumed run), has the server forward one of its loopback ports to the
// helper, and runs the tunnel command, whose standard input tells the server which helper host
// key and reconnect key belong to the deploy request. The command's exit status 0 ends the
// activation. A watched link probes the server and drops a connection that stops answering.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "activation/deploy_helper.h"
#include "activation/server_profile.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/secret.h"
#include "ssh/openssh_key.h"
#include "ssh/signer.h"

namespace vantle::activation {

constexpr std::string_view kTunnelSessionSchema = "vantle.tunnel-session/v2";
constexpr std::string_view kTunnelUser = "_vantle-tunnel";
constexpr std::string_view kTunnelCommand = "vantle tunnel-v1";
constexpr std::size_t kTunnelDiagnosticLimit = 16384;
constexpr std::size_t kOTPLimit = 1024;

struct TunnelSession {
  std::string Schema;
  std::string DeployRequestID;
  std::string HelperHostPublicKey;
  std::string ReconnectPublicKey;

  Error Validate() const;
  static const JsonRecord<TunnelSession>& jsonRecord();
};

// The compact JSON object and one line feed.
Outcome<std::string> EncodeTunnelSession(const TunnelSession& session);

struct TunnelSpec {
  std::int64_t RemotePort = 0;
  HelperEndpoint Helper;
  std::string DeployRequestID;
  std::string ReconnectPublicKey;
  ServerProfile Server;
};

struct tunnelEndpoints {
  std::string server;  // dial address
  std::string host;
  std::string port;
  int portNumber = 0;
  std::string remote;  // "127.0.0.1:<remote port>"
  std::string helper;
  std::string helperHost;  // without brackets
  int helperPort = 0;
  std::string knownHosts;
};

Outcome<tunnelEndpoints> resolveTunnel(const TunnelSpec& spec);

// Keeps the first `limit` bytes written to it; a write never fails and always takes everything.
class boundedDiagnostic {
 public:
  explicit boundedDiagnostic(std::size_t limit = kTunnelDiagnosticLimit) : limit_(limit) {}
  std::size_t write(std::string_view bytes);
  // The kept bytes, invalid UTF-8 replaced by U+FFFD, surrounding white space removed.
  std::string text() const;

 private:
  std::string data_;
  std::size_t limit_;
};

// "<label>: <err>: <diagnostic>", or without the diagnostic when it is empty.
Error tunnelCommandError(std::string_view label, const Error& err, std::string_view diagnostic);

// Takes the question, returns the answer.
using tunnelAnswer = std::function<Outcome<std::string>(std::string_view question)>;

// How often the link probes the server and how many unanswered probes drop it. Tests shorten
// them; a server that stops answering is dropped about interval * misses after the probe.
struct KeepAlive {
  Duration interval = std::chrono::seconds(15);
  int countMax = 2;
};
KeepAlive& tunnelKeepAlive();

Error runSSHTunnel(const Context& ctx, std::string_view label, const tunnelAnswer& answer,
                   const TunnelSpec& spec);

// The first run, authenticated by the one-time password (copied, and the copy wiped).
Error RunActivationTunnel(const Context& ctx, const TunnelSpec& spec,
                          std::span<const std::uint8_t> password);
// A resumed run, authenticated by a signature of the reconnect key.
Error RunReconnectTunnel(const Context& ctx, const std::string& privateKeyPath,
                         const TunnelSpec& spec);

// The reconnect private key at an absolute path: a regular, owner-only file with an
// unencrypted Ed25519 key.
Outcome<ssh::Ed25519KeyPair> loadReconnectSigner(const std::string& path);

}  // namespace vantle::activation
