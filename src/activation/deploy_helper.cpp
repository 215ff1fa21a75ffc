/*
 * Runs a small SSH server on a loopback address that lets one pinned worker key ask for an
 * identity to be generated or for service access to be proved. StartHelper binds the listener and
 * starts an accept thread and a watcher; each admitted connection gets its own thread, and each
 * action another. Connection and thread bookkeeping is shared under connectionsMu_, and running_
 * counts whatever closing must wait for. The first valid request binds the helper to its operation
 * and client if the config did not. Closing stops the sockets, waits for that count to reach zero
 * and only then clears the host key.
 */
#include "activation/deploy_helper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/host_port.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/uuid.h"
#include "ssh/openssh_key.h"
#include "ssh/server.h"

namespace vantle::activation {
namespace {

constexpr std::string_view kGenerate = "generate_identity";
constexpr std::string_view kProve = "prove_service_access";
// A finished action does not wake the connection's thread, so this bounds how long its answer
// waits on a quiet connection.
constexpr int kPollMillis = 50;
// How long accepting pauses when the process is out of descriptors: long enough not to spin,
// short enough that a connection that ends makes room for the worker at once.
constexpr Duration kAcceptRetry = std::chrono::milliseconds(100);

Outcome<HostPort> splitListenAddress(std::string_view s) {
  auto split = splitHostPortWhy(s);
  if (const auto* problem = std::get_if<HostPortProblem>(&split)) {
    return fail(Error::New(fmt::format("address {}: {}", s, describe(*problem))));
  }
  return std::get<HostPort>(split);
}

}  // namespace

const JsonRecord<HelperRequest>& HelperRequest::jsonRecord() {
  using R = HelperRequest;
  static const JsonRecord<R> record{
      member("schema", &R::Schema),        member("operation_id", &R::OperationID),
      member("request_id", &R::RequestID), member("client_id", &R::ClientID),
      member("action", &R::Action),
  };
  return record;
}

const JsonRecord<PublicIdentity>& PublicIdentity::jsonRecord() {
  static const JsonRecord<PublicIdentity> record{
      member("public_key", &PublicIdentity::PublicKey),
      member("fingerprint", &PublicIdentity::Fingerprint),
  };
  return record;
}

const JsonRecord<HelperResponse>& HelperResponse::jsonRecord() {
  using R = HelperResponse;
  static const JsonRecord<R> record{
      member("schema", &R::Schema),
      member("operation_id", &R::OperationID),
      member("request_id", &R::RequestID),
      member("status", &R::Status),
      member("identity", &R::Identity, JsonPresence::OmitEmpty),
      member("error", &R::Error, JsonPresence::OmitEmpty),
  };
  return record;
}

// An empty expected ID means the helper is not bound in advance, so any well-formed operation ID
// or non-empty client ID passes here; bindRequest then holds later requests to the first.
Error HelperRequest::validate(const std::string& operationID, const std::string& clientID) const {
  if (Schema != kHelperSchema) return Error::New("unsupported helper schema " + quote(Schema));
  if (auto id = parseUuid(OperationID); !id) return wrap("operation_id must be UUID", id.error());
  if (!operationID.empty() && OperationID != operationID) {
    return Error::New("operation_id does not match active tunnel");
  }
  if (ClientID.empty()) return Error::New("client_id is required");
  if (!clientID.empty() && ClientID != clientID) {
    return Error::New("client_id does not match active tunnel");
  }
  if (auto id = parseUuid(RequestID); !id) return wrap("request_id must be UUID", id.error());
  if (Action != kGenerate && Action != kProve) {
    return Error::New("unsupported helper action " + quote(Action));
  }
  return {};
}

Outcome<HelperRequest> decodeHelperRequest(std::string_view input) {
  // Input past the limit is cut off before parsing, so a request whose JSON runs beyond it fails
  // as incomplete.
  input = input.substr(0, kHelperRequestLimit);
  auto prefix = parseJsonPrefix(input);
  if (!prefix) return fail(prefix.error());
  auto request = fromJson<HelperRequest>(prefix->value);
  if (!request) return fail(request.error());
  // Two complete values get a message of their own; other trailing input keeps the parser's error
  // as the cause.
  if (Error trailing = checkJsonTrailing(*prefix)) {
    if (trailing.is(ErrMultipleJsonValues)) {
      return fail(Error::New("helper request contains trailing JSON"));
    }
    return fail(wrap("decode trailing helper input", trailing));
  }
  return request;
}

struct Helper::Connection {
  explicit Connection(int fd) : socket(fd) {}
  // Shut down by the closing thread and the time limit; released to the SSH library once it
  // owns the connection.
  GuardedSocket socket;
  // Atomic because the time limit's callback reads it without the lock, while writers and the
  // count of waiting connections hold it.
  std::atomic<bool> authenticated{false};  // set under the helper's connectionsMu_
  // Shuts the connection down when it has not authenticated by then.
  Context limit = Context::Background();
  // Owned by the connection, so the time limit's callback is registered for no longer than the
  // connection exists.
  Context::Registration expiry;
};

// Checks the config, binds the listener, prepares the host key and starts the threads, in an order
// that leaves no thread running on a half-built helper. The pointers in the config are kept, so
// their targets must outlive the returned helper.
Outcome<std::unique_ptr<Helper>> Helper::StartHelper(const Context& ctx, HelperConfig config,
                                                     HelperRuntime runtime) {
  if (!config.OperationID.empty()) {
    if (auto id = parseUuid(config.OperationID); !id) {
      return fail(wrap("operation_id must be UUID", id.error()));
    }
  }
  // The inequality is true when just one of the two is set. A client ID of blanks counts as empty
  // here, in the bound value and in the later comparison.
  if (config.OperationID.empty() != trimSpace(config.ClientID).empty()) {
    return fail(
        Error::New("deploy helper operation_id and client_id must be both bound or both empty"));
  }
  if (!config.WorkerKey) return fail(Error::New("deploy helper requires pinned worker public key"));
  if (config.Identity == nullptr) {
    return fail(Error::New("deploy helper requires identity generator"));
  }
  // Port 0 asks the system for a free port, so helpers running side by side do not collide.
  std::string listen = config.ListenAddr.empty() ? "127.0.0.1:0" : config.ListenAddr;
  auto split = splitListenAddress(listen);
  if (!split) return fail(wrap("deploy helper listen address", split.error()));
  const std::string host(split->host);
  const std::string_view portText = split->port;
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  // Both pointers view the same storage; the family set by whichever parse succeeds decides which
  // one is used from then on.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    addrLen = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    addrLen = sizeof *v6;
  }
  if (!isLoopbackIP(host)) {
    return fail(Error::New("deploy helper may listen only on an IP loopback address"));
  }
  int port = 0;
  for (char c : portText) {
    // Testing the value before the next digit is added keeps it from overflowing however long the
    // text is. For 655360 the value is 65536 when the last digit comes and is refused here; plain
    // 65536 ends the loop and is caught by the check after it.
    if (c < '0' || c > '9' || port > 65535) {
      return fail(wrap("deploy helper listen address",
                       Error::New(fmt::format("address {}: invalid port", listen))));
    }
    port = port * 10 + (c - '0');
  }
  if (port > 65535) {
    return fail(wrap("deploy helper listen address",
                     Error::New(fmt::format("address {}: invalid port", listen))));
  }
  if (addr.ss_family == AF_INET)
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
  else
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));

  // From here an early return destroys the helper and so runs Close, which must cope with a
  // listener and threads that do not exist yet; closeOnce tests for both.
  std::unique_ptr<Helper> h(new Helper(std::move(config), std::move(runtime)));
  ssh::PublicKey hostPublic;
  // A configured signer keeps the host key the same across runs, while a generated one lasts as
  // long as this helper. The private text serves the handshake and the public half goes into the
  // endpoint.
  if (h->config_.HostSigner) {
    std::optional<SecretBytes> pem = h->config_.HostSigner->privateKeyText();
    if (!pem) return fail(Error::New("cannot export the helper host key"));
    h->hostKeyPEM_ = std::move(*pem);
    auto pub = h->config_.HostSigner->publicKey("cannot read the helper host public key");
    if (!pub) return fail(pub.error());
    hostPublic = std::move(*pub);
  } else {
    auto pair = ssh::generateEd25519();
    if (!pair) return fail(pair.error());
    auto pem = ssh::encodeOpenSSHPrivateKey(*pair, "");
    if (!pem) return fail(pem.error());
    hostPublic = ssh::ed25519PublicKey(pair->publicKey);
    h->hostPrivate_ = std::move(pair->seed);
    h->hostKeyPEM_ = std::move(*pem);
  }

  UniqueFd listener(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return fail(systemError(errno));
  socklen_t len = sizeof addr;
  // getsockname writes the bound address back into addr, so the endpoint text below carries the
  // port the system chose and not the 0 that was asked for.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), addrLen) != 0 ||
      ::listen(listener.get(), 16) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(Error::New(fmt::format("listen tcp {}: {}", listen, std::strerror(errno))));
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    h->endpoint_.Address = fmt::format("{}:{}", text, ntohs(v4->sin_port));
  } else {
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    // IPv6 addresses need brackets so that the port's colon can be told from the address's own:
    // [::1]:4022.
    h->endpoint_.Address = fmt::format("[{}]:{}", text, ntohs(v6->sin6_port));
  }
  h->listener_ = std::move(listener);
  h->endpoint_.HostPublicKey = ssh::authorizedKey(hostPublic);
  h->endpoint_.HostFingerprint = ssh::fingerprintSHA256(hostPublic);
  h->boundOperationID_ = h->config_.OperationID;
  h->boundClientID_ = std::string(trimSpace(h->config_.ClientID));

  // Derived from the caller's context, so either the caller's cancellation or Close ends it. The
  // watcher waits on it and turns both into closeOnce.
  h->watch_ = ctx.withCancel();
  Helper* self = h.get();
  try {
    h->acceptLoop_ = h->runtime_.startThread([self] { self->serve(); });
    h->watcher_ = h->runtime_.startThread([self] {
      self->watch_.wait();
      self->closeOnce();
    });
  } catch (const std::system_error& e) {
    // Destroying the helper closes what did start.
    return fail(wrap("start deploy helper", systemError(e.code().value())));
  }
  return h;
}

Helper::~Helper() { Close(); }

void Helper::Close() {
  watch_.cancel();
  closeOnce();
}

// Runs once; a second caller waits in call_once until the first is through, so the helper is fully
// stopped when either returns. It waits for the connection and action threads and must therefore
// not be called from one of them.
void Helper::closeOnce() {
  std::call_once(once_, [this] {
    {
      std::lock_guard lock(connectionsMu_);
      // Set under the same lock that admits connections and threads, so nothing new is counted
      // after this block. Shutting the sockets down wakes threads blocked on them.
      closing_ = true;
      if (listener_.valid()) ::shutdown(listener_.get(), SHUT_RDWR);
      for (const auto& conn : connections_) conn->socket.shutdown();
    }
    if (acceptLoop_.joinable() && acceptLoop_.get_id() != std::this_thread::get_id()) {
      acceptLoop_.join();
    }
    // The descriptor is closed after the accept thread has ended; closed earlier, its number could
    // be reused while that thread still accepts on it.
    listener_.reset();
    std::list<std::jthread> threads;
    {
      std::unique_lock lock(connectionsMu_);
      // Each thread lowers the count as its last step under the lock, so at zero none of them
      // still uses the helper's state or the host key cleared below.
      finished_.wait(lock, [this] { return running_ == 0; });
      threads.swap(threads_);
      ended_.clear();
    }
    threads.clear();  // every one of them has finished; this only joins
    hostPrivate_.clear();
    hostKeyPEM_.clear();
    done_ = true;
  });
}

// Admits a connection unless the helper is closing or too many are still signing in. Authenticated
// connections do not count against the limit, so strangers who connect and stay silent cannot use
// up the places of a worker already served.
Helper::Admission Helper::trackConnection(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(connectionsMu_);
  if (closing_) return Admission::Closing;
  auto waiting =
      std::ranges::count_if(connections_, [](const auto& c) { return !c->authenticated; });
  if (static_cast<std::size_t>(waiting) >= kHelperUnauthenticatedMax) return Admission::Full;
  connections_.insert(conn);
  // A connection is counted here and its thread again in startTracked. untrackConnection and the
  // end of the thread each take one back, so the two must stay paired.
  running_++;
  return Admission::Admitted;
}

void Helper::untrackConnection(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(connectionsMu_);
  connections_.erase(conn);
  running_--;
  finished_.notify_all();
}

// trackConnection counts waiting connections under this lock, so the change cannot fall in the
// middle of a count.
void Helper::markAuthenticated(Connection& conn) {
  std::lock_guard lock(connectionsMu_);
  conn.authenticated = true;
}

// Runs fn on a thread that closeOnce will wait for, and joins threads that ended earlier so they
// do not pile up. Returns false when the helper is closing or no thread can be started; fn has
// then not run and the caller must undo its own bookkeeping.
bool Helper::startTracked(std::function<void()> fn) {
  std::list<std::jthread> ended;  // joined below, once the lock is released
  std::lock_guard lock(connectionsMu_);
  if (closing_) return false;
  // Splicing moves the list nodes without moving the threads, so the stored iterators stay valid.
  // The list declared before the lock is destroyed after it, which puts the joins outside the lock
  // that an ending thread may still be releasing.
  for (auto it : ended_) ended.splice(ended.end(), threads_, it);
  ended_.clear();
  // The thread records its own end under the lock held here, so never before it is stored.
  auto slot = threads_.emplace(threads_.end());
  try {
    *slot = runtime_.startThread([this, slot, fn = std::move(fn)] {
      fn();
      std::lock_guard done(connectionsMu_);
      ended_.push_back(slot);
      running_--;
      finished_.notify_all();
    });
  } catch (const std::system_error&) {
    threads_.erase(slot);
    return false;
  }
  // Counting after the start is sound because the lock is still held: even a thread that finishes
  // at once has to wait for it before it takes its count back.
  running_++;
  return true;
}

// The first request to come through an unbound helper fixes both IDs for the helper's lifetime,
// even if its action then fails. Later requests must match both; the lock keeps two first requests
// from each binding its own.
bool Helper::bindRequest(const std::string& operationID, const std::string& clientID) {
  std::lock_guard lock(bindMu_);
  if (boundOperationID_.empty() && boundClientID_.empty()) {
    boundOperationID_ = operationID;
    boundClientID_ = clientID;
  }
  return boundOperationID_ == operationID && boundClientID_ == clientID;
}

// Turns the raw request into one line of JSON and a success flag, which becomes the exit status.
// Nothing is thrown back to the connection for a bad request: each refusal is an error response.
std::pair<std::string, bool> Helper::execute(const std::string& input) {
  HelperResponse response;
  response.Schema = kHelperSchema;
  auto answer = [&](Error err) {
    response.Status = err ? "error" : "ok";
    if (err) response.Error = err.message();
    return std::pair{encodeJson(response, JsonLayout::Compact) + "\n", !err};
  };
  auto request = decodeHelperRequest(input);
  if (!request) return answer(request.error());
  // The IDs are copied into the response only after this check, so a refused request is answered
  // with empty ones.
  if (Error err =
          request->validate(config_.OperationID, std::string(trimSpace(config_.ClientID)))) {
    return answer(err);
  }
  response.OperationID = request->OperationID;
  response.RequestID = request->RequestID;
  if (!bindRequest(request->OperationID, request->ClientID)) {
    return answer(Error::New("helper is already bound to another deployment"));
  }
  if (request->Action == kGenerate) {
    auto identity =
        config_.Identity->GenerateInstallationIdentity(request->OperationID, request->ClientID);
    if (!identity) return answer(identity.error());
    response.Identity = PublicIdentity{identity->PublicKey, identity->Fingerprint};
    return answer({});
  }
  if (config_.Access == nullptr) return answer(Error::New("service access prover is unavailable"));
  return answer(config_.Access->ProveServiceAccess(request->OperationID, request->ClientID));
}

// Accepts until the listener is closed. A connection refused for want of room, or whose thread
// cannot start, is closed on its own; the loop goes on.
void Helper::serve() {
  for (;;) {
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These concern a signal or a single client that went away, not the listener, so accepting
      // goes on at once.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Connections that end give descriptors back; until then accepting again would fail at once.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The pause fails when the helper is being closed, and the loop ends then instead of
        // sleeping on.
        if (watch_.sleep(kAcceptRetry).failed()) return;
        continue;
      }
      // Any other error ends accepting, including the one that shutting down the listener causes.
      return;
    }
    auto conn = std::make_shared<Connection>(fd);
    switch (trackConnection(conn)) {
      case Admission::Closing:
        return;
      case Admission::Full:
        continue;
      case Admission::Admitted:
        break;
    }
    conn->limit = Context::Background().withTimeout(runtime_.authenticationLimit);
    // The callback holds a weak pointer because the connection owns the registration; a strong one
    // would make a cycle and keep the connection alive.
    conn->expiry = conn->limit.onDone([weak = std::weak_ptr<Connection>(conn)] {
      if (auto c = weak.lock(); c && !c->authenticated) c->socket.shutdown();
    });
    // The thread untracks the connection after serving it. If it never starts, that has to happen
    // here, or closeOnce would wait for a count that never falls.
    if (!startTracked([this, conn] {
          serveConn(conn);
          untrackConnection(conn);
        })) {
      untrackConnection(conn);
    }
  }
}

// One served connection: the helper's rules for signing in and for each session's one request.
// Its thread alone calls the SSH library for the connection; an action runs on a thread of its
// own and hands its answer back through the channel's state.
class Helper::Served : public ssh::ServerHandler {
 public:
  Served(Helper& helper, Connection& conn) : helper_(helper), conn_(conn) {}

  // Until the connection ends, a failed login ends it, or the helper closes.
  void run(ssh::ServerConnection& server) {
    // Each turn handles at most one poll interval of SSH traffic and then looks at every
    // unanswered channel, so input, finished actions and closing are all noticed from one thread.
    while (server.poll(kPollMillis)) {
      // A failed attempt ends the connection unless a login has already succeeded, which leaves no
      // second try with another key.
      if (authFailed_ && !authenticated_) return;
      if (closing_) return;
      for (const auto& c : channels_) {
        if (c->answered) continue;
        if (!answer(c)) break;
      }
    }
  }

  bool publicKeyLogin(std::string_view user, const std::optional<ssh::PublicKey>& key,
                      ssh::KeyProof proof) override {
    const ssh::PublicKey& want = *helper_.config_.WorkerKey;
    // User, key type and key bytes must all match the pinned worker key; no other key gets as far
    // as signing.
    bool ok = user == kHelperUser && key && key->type == want.type && key->blob == want.blob;
    if (!ok) {
      authFailed_ = true;
      return false;
    }
    // SSH clients may first ask whether a key would do. Saying yes here does not sign anyone in;
    // only the signed proof sets the authenticated flag below.
    if (proof == ssh::KeyProof::Offered) return true;  // the key may sign
    if (proof != ssh::KeyProof::Signed) {
      authFailed_ = true;
      return false;
    }
    authenticated_ = true;
    helper_.markAuthenticated(conn_);
    return true;
  }

  // Any other way of signing in is a failed attempt.
  void otherLoginAttempt() override { authFailed_ = true; }

  bool mayOpenSession() override {
    if (!authenticated_) return false;
    // closing_ on the helper is guarded by this lock, whereas the copy in this object belongs to
    // the connection's thread and can be read without it.
    std::lock_guard lock(helper_.connectionsMu_);
    if (helper_.closing_) closing_ = true;
    return !closing_;
  }

  void sessionOpened(ssh::ServerChannel* channel) override {
    auto state = std::make_shared<Channel>();
    state->channel = channel;
    channels_.push_back(std::move(state));
  }

  bool exec(ssh::ServerChannel* channel, std::string_view command) override {
    Channel* c = find(channel);
    // One command per channel, and only the exact helper command; a second exec on the same
    // channel is refused.
    if (c == nullptr || c->execAccepted || kHelperCommand != command) return false;
    c->execAccepted = true;
    return true;
  }

  void input(ssh::ServerChannel* channel, std::string_view bytes) override {
    Channel* c = find(channel);
    if (c == nullptr || !c->execAccepted || c->inputEnded) return;
    // Takes only what still fits: with 10 bytes of room left, a block of 50 adds 10 and drops 40.
    // The subtraction cannot wrap, because a full buffer sets inputEnded and later blocks return
    // above.
    c->input.append(bytes.substr(0, kHelperRequestLimit - c->input.size()));
    if (c->input.size() == kHelperRequestLimit) c->inputEnded = true;
  }

  void inputEnd(ssh::ServerChannel* channel) override {
    if (Channel* c = find(channel)) c->inputEnded = true;
  }

 private:
  // One session channel, shared with the thread running its action.
  struct Channel {
    ssh::ServerChannel* channel = nullptr;
    bool execAccepted = false;
    bool inputEnded = false;
    bool started = false;
    bool answered = false;
    std::string input;
    // Guards the result alone; the other fields are touched by the connection's thread only, apart
    // from the input, which is copied before the action starts.
    std::mutex mu;  // guards the three below
    bool finished = false;
    std::string response;
    bool ok = false;
  };

  Channel* find(ssh::ServerChannel* channel) {
    for (auto& c : channels_) {
      if (c->channel == channel) return c.get();
    }
    return nullptr;
  }

  // Starts the action once its request is complete, and sends the answer once it has finished;
  // false when no thread could run the action, which ends the connection.
  bool answer(const std::shared_ptr<Channel>& shared) {
    Channel& c = *shared;
    // The started flag keeps a later turn of the loop from running the same request twice while
    // its action is still working.
    if (c.execAccepted && c.inputEnded && !c.started) {
      c.started = true;
      if (!startAction(shared)) {
        closing_ = true;
        return false;
      }
    }
    bool finished = false;
    {
      std::lock_guard lock(c.mu);
      finished = c.finished;
    }
    // The action writes the response and its flag before setting finished, in one locked step, and
    // does not touch them again, so they can be read here without the lock.
    if (finished) {
      c.answered = true;
      // The client sees exit status 0 for success and 1 for an error response.
      c.channel->answer(c.response, c.ok ? 0 : 1);
    } else if (!c.execAccepted && c.channel->inputEnded()) {
      c.answered = true;
      c.channel->close();
    }
    return true;
  }

  // The action may outlast its connection, so it captures the helper and the shared channel state
  // but not this object, which lives on the connection thread's stack. The helper stays alive
  // because closeOnce waits for tracked threads. If the connection has gone, the result is simply
  // dropped with the state.
  bool startAction(std::shared_ptr<Channel> shared) {
    std::string input = shared->input;
    Helper* helper = &helper_;
    return helper_.startTracked([helper, shared, input] {
      auto [response, ok] = helper->execute(input);
      std::lock_guard lock(shared->mu);
      shared->response = std::move(response);
      shared->ok = ok;
      shared->finished = true;
    });
  }

  Helper& helper_;
  Connection& conn_;
  bool authenticated_ = false;
  bool authFailed_ = false;
  bool closing_ = false;
  std::vector<std::shared_ptr<Channel>> channels_;
};

// Runs on the connection's own thread and returns when the handshake fails or the session loop
// ends. Reading hostKeyPEM_ without a lock is sound because it is cleared only after every tracked
// thread has ended.
void Helper::serveConn(std::shared_ptr<Connection> conn) {
  Served served(*this, *conn);
  ssh::ServerConnection server(conn->socket, served);
  if (!server.accept(hostKeyPEM_)) return;
  served.run(server);
}

}  // namespace vantle::activation
