// The deploy helper: a small SSH service on a loopback address of this machine, alive for one
// activation. The server's worker reaches it through the activation tunnel, signs in as
// "vantle-worker" with the worker key the onboarding named, and sends one request per session:
// generate the installation identity, or prove it against the service. The helper binds itself to
// the first deployment it serves and refuses every other.
//
// Threads: one accept loop, one thread per connection that owns that connection's SSH session
// and its event loop, and one thread per running action. Close waits for all of them.
//
// Any local process can connect, so a flood of connections that never sign in is bounded: a
// connection has a time limit to authenticate, only a few may be waiting at once, running out of
// descriptors pauses accepting instead of ending it, and a thread that cannot start costs only
// the connection it was for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "activation/identity.h"
#include "activation/service_proof.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/secret.h"
#include "base/unique_fd.h"
#include "ssh/known_hosts.h"
#include "ssh/signer.h"

namespace vantle::activation {

constexpr std::string_view kHelperSchema = "vantle.deploy-helper/v1";
constexpr std::string_view kHelperUser = "vantle-worker";
constexpr std::string_view kHelperCommand = "vantle-deploy/v1";
constexpr std::size_t kHelperRequestLimit = 65536;
// Connections that have not authenticated yet. Any further one is closed as soon as it is
// accepted rather than left in the kernel's queue: the queue then never fills, so no caller
// (the tunnel's forwarding among them) hangs in a connect, and the helper holds no more
// descriptors than this however long the flood lasts.
constexpr std::size_t kHelperUnauthenticatedMax = 16;

// Starts a thread that runs fn; throws std::system_error when the system cannot start one.
using ThreadStarter = std::function<std::jthread(std::function<void()>)>;

// What bounds the helper under a flood. The defaults are the program's; tests shorten the time
// limit and make thread starts fail.
struct HelperRuntime {
  Duration authenticationLimit = std::chrono::seconds(30);  // from accept to authentication
  ThreadStarter startThread = [](std::function<void()> fn) { return std::jthread(std::move(fn)); };
};

struct HelperConfig {
  std::string OperationID;  // bind from the start, or empty: bind to the first request
  std::string ClientID;     // empty exactly when OperationID is
  std::string ListenAddr;   // empty: "127.0.0.1:0"
  std::optional<ssh::PublicKey> WorkerKey;            // the only key accepted for login
  std::shared_ptr<const ssh::Signer> HostSigner;      // absent: a fresh Ed25519 key
  InstallationIdentityGenerator* Identity = nullptr;  // required; outlives the helper
  const ServiceAccessProver* Access = nullptr;        // optional; outlives the helper
};

struct HelperEndpoint {
  std::string Address;          // the listener's actual IP and port
  std::string HostPublicKey;    // "ssh-ed25519 <base64>"
  std::string HostFingerprint;  // "SHA256:..."
};

struct HelperRequest {
  std::string Schema;
  std::string OperationID;
  std::string RequestID;
  std::string ClientID;
  std::string Action;  // "generate_identity" or "prove_service_access"
  // Against the configured (not the bound) deployment.
  Error validate(const std::string& operationID, const std::string& clientID) const;
  static const JsonRecord<HelperRequest>& jsonRecord();
};

struct PublicIdentity {
  std::string PublicKey;
  std::string Fingerprint;
  static const JsonRecord<PublicIdentity>& jsonRecord();
};

struct HelperResponse {
  std::string Schema;
  std::string OperationID;
  std::string RequestID;
  std::string Status;  // "ok" or "error"
  std::optional<PublicIdentity> Identity;
  std::string Error;
  static const JsonRecord<HelperResponse>& jsonRecord();
};

// One request from the bytes a session sent (at most the first 64 KiB of them).
Outcome<HelperRequest> decodeHelperRequest(std::string_view input);

class Helper {
 public:
  // Checks the configuration, listens and serves in the background until Close or the end of
  // the context. Nothing is left running after a failure.
  static Outcome<std::unique_ptr<Helper>> StartHelper(const Context& ctx, HelperConfig config,
                                                      HelperRuntime runtime = {});
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  const HelperEndpoint& Endpoint() const { return endpoint_; }
  // Stops accepting, ends every connection, waits for every connection and action, and wipes a
  // host key the helper made itself. Safe to call again and from several threads.
  void Close();
  // True once closing has finished.
  bool Done() const { return done_.load(); }

 private:
  struct Connection;
  class Served;
  enum class Admission { Admitted, Full, Closing };
  Helper(HelperConfig config, HelperRuntime runtime)
      : config_(std::move(config)), runtime_(std::move(runtime)) {}

  void serve();
  void serveConn(std::shared_ptr<Connection> conn);
  // The response and whether the action succeeded, for one session's input.
  std::pair<std::string, bool> execute(const std::string& input);
  bool bindRequest(const std::string& operationID, const std::string& clientID);
  // Full when kHelperUnauthenticatedMax connections are already waiting to authenticate.
  Admission trackConnection(const std::shared_ptr<Connection>& conn);
  void untrackConnection(const std::shared_ptr<Connection>& conn);
  // The connection no longer counts against the bound or its time limit.
  void markAuthenticated(Connection& conn);
  // Runs fn on a tracked thread; false when the helper is closing or no thread could start.
  bool startTracked(std::function<void()> fn);
  void closeOnce();

  HelperConfig config_;
  HelperRuntime runtime_;
  UniqueFd listener_;
  HelperEndpoint endpoint_;
  std::atomic<bool> done_{false};
  std::once_flag once_;
  SecretBytes hostPrivate_;
  SecretBytes hostKeyPEM_;  // what each connection's SSH server imports; wiped on Close

  std::mutex connectionsMu_;
  std::set<std::shared_ptr<Connection>> connections_;
  bool closing_ = false;
  int running_ = 0;  // tracked connections and threads
  std::condition_variable finished_;
  std::list<std::jthread> threads_;
  // Threads whose work has ended, joined by the next start so that a long flood of short
  // connections does not pile up finished threads (and their stacks) until Close.
  std::vector<std::list<std::jthread>::iterator> ended_;

  std::mutex bindMu_;
  std::string boundOperationID_;
  std::string boundClientID_;

  Context watch_ = Context::Background();
  std::jthread acceptLoop_;
  std::jthread watcher_;
};

}  // namespace vantle::activation
