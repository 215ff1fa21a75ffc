#include "activation/deploy_helper.h"

#include <arpa/inet.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/base64.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/uuid.h"
#include "ssh/openssh_key.h"

namespace vantle::activation {
namespace {

constexpr std::string_view kGenerate = "generate_identity";
constexpr std::string_view kProve = "prove_service_access";
constexpr int kPollMillis = 50;
// How long accepting pauses when the process is out of descriptors: long enough not to spin,
// short enough that a connection that ends makes room for the worker at once.
constexpr Duration kAcceptRetry = std::chrono::milliseconds(100);

// Go's host:port split, for the listen address.
Outcome<std::pair<std::string, std::string>> splitListenAddress(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return fail(Error::New(fmt::format("address {}: {}", s, why)));
  };
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host;
  if (!s.empty() && s.front() == '[') {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 == s.size()) return bad("missing port in address");
    if (close + 1 != colon) return bad("too many colons in address");
    host = s.substr(1, close - 1);
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
  }
  return std::pair{std::string(host), std::string(s.substr(colon + 1))};
}

Outcome<ssh::PublicKey> publicOf(ssh_key key) {
  ssh_key pub = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(key, &pub) != SSH_OK || pub == nullptr) {
    return fail(Error::New("cannot read the helper host public key"));
  }
  char* b64 = nullptr;
  int rc = ssh_pki_export_pubkey_base64(pub, &b64);
  const char* type = ssh_key_type_to_char(ssh_key_type(pub));
  ssh::PublicKey out;
  out.type = type != nullptr ? type : "";
  ssh_key_free(pub);
  if (rc != SSH_OK) return fail(Error::New("cannot read the helper host public key"));
  auto blob = decodeBase64(b64, Base64::Standard);
  ssh_string_free_char(b64);
  if (!blob) return fail(blob.error());
  out.blob = std::move(*blob);
  return out;
}

// Same key type and the same SSH wire encoding.
bool keysEqual(ssh_key presented, const ssh::PublicKey& want) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(presented, &b64) != SSH_OK) return false;
  auto blob = decodeBase64(b64, Base64::Standard);
  ssh_string_free_char(b64);
  const char* type = ssh_key_type_to_char(ssh_key_type(presented));
  return blob && type != nullptr && want.type == type && *blob == want.blob;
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
  input = input.substr(0, kHelperRequestLimit);
  auto prefix = parseJsonPrefix(input);
  if (!prefix) return fail(prefix.error());
  auto request = fromJson<HelperRequest>(prefix->value);
  if (!request) return fail(request.error());
  if (Error trailing = checkJsonTrailing(*prefix)) {
    if (trailing.is(ErrMultipleJsonValues)) {
      return fail(Error::New("helper request contains trailing JSON"));
    }
    return fail(wrap("decode trailing helper input", trailing));
  }
  return request;
}

// One session channel, shared by the connection's thread (which alone calls the SSH library)
// and the thread running its action.
struct Helper::Channel {
  ssh_channel channel = nullptr;
  bool execAccepted = false;
  bool inputEnded = false;
  bool started = false;
  bool answered = false;
  std::string input;
  std::mutex mu;  // guards the three below
  bool finished = false;
  std::string response;
  bool ok = false;
};

struct Helper::Connection {
  std::mutex mu;  // guards fd against the closing thread and the time limit
  UniqueFd fd;
  std::atomic<bool> authenticated{false};  // set under the helper's connectionsMu_
  // Shuts the connection down when it has not authenticated by then.
  Context limit = Context::Background();
  Context::Registration expiry;
  void shutdown() {
    std::lock_guard lock(mu);
    if (fd.valid()) ::shutdown(fd.get(), SHUT_RDWR);
  }
  // Before the SSH library owns the socket.
  void close() {
    std::lock_guard lock(mu);
    fd.reset();
  }
};

Outcome<std::unique_ptr<Helper>> Helper::StartHelper(const Context& ctx, HelperConfig config,
                                                     HelperRuntime runtime) {
  if (!config.OperationID.empty()) {
    if (auto id = parseUuid(config.OperationID); !id) {
      return fail(wrap("operation_id must be UUID", id.error()));
    }
  }
  if (config.OperationID.empty() != trimSpace(config.ClientID).empty()) {
    return fail(
        Error::New("deploy helper operation_id and client_id must be both bound or both empty"));
  }
  if (!config.WorkerKey) return fail(Error::New("deploy helper requires pinned worker public key"));
  if (config.Identity == nullptr) {
    return fail(Error::New("deploy helper requires identity generator"));
  }
  std::string listen = config.ListenAddr.empty() ? "127.0.0.1:0" : config.ListenAddr;
  auto split = splitListenAddress(listen);
  if (!split) return fail(wrap("deploy helper listen address", split.error()));
  const auto& [host, portText] = *split;
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  bool loopback = false;
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    addrLen = sizeof *v4;
    loopback = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    addrLen = sizeof *v6;
    loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  if (!loopback) {
    return fail(Error::New("deploy helper may listen only on an IP loopback address"));
  }
  int port = 0;
  for (char c : portText) {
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

  std::unique_ptr<Helper> h(new Helper(std::move(config), std::move(runtime)));
  ssh::PublicKey hostPublic;
  if (h->config_.HostSigner) {
    char* b64 = nullptr;
    if (ssh_pki_export_privkey_base64(h->config_.HostSigner->key(), nullptr, nullptr, nullptr,
                                      &b64) != SSH_OK) {
      return fail(Error::New("cannot export the helper host key"));
    }
    h->hostKeyPEM_ = SecretBytes(std::string_view(b64));
    OPENSSL_cleanse(b64, std::strlen(b64));
    ssh_string_free_char(b64);
    auto pub = publicOf(h->config_.HostSigner->key());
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

  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(systemError(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0 || ::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::New(fmt::format("listen tcp {}: {}", listen, std::strerror(e))));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    h->endpoint_.Address = fmt::format("{}:{}", text, ntohs(v4->sin_port));
  } else {
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    h->endpoint_.Address = fmt::format("[{}]:{}", text, ntohs(v6->sin6_port));
  }
  h->listener_ = fd;
  h->endpoint_.HostPublicKey = ssh::authorizedKey(hostPublic);
  h->endpoint_.HostFingerprint = ssh::fingerprintSHA256(hostPublic);
  h->boundOperationID_ = h->config_.OperationID;
  h->boundClientID_ = std::string(trimSpace(h->config_.ClientID));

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

void Helper::closeOnce() {
  std::call_once(once_, [this] {
    {
      std::lock_guard lock(connectionsMu_);
      closing_ = true;
      if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
      for (const auto& conn : connections_) conn->shutdown();
    }
    if (acceptLoop_.joinable() && acceptLoop_.get_id() != std::this_thread::get_id()) {
      acceptLoop_.join();
    }
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    std::list<std::jthread> threads;
    {
      std::unique_lock lock(connectionsMu_);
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

Helper::Admission Helper::trackConnection(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(connectionsMu_);
  if (closing_) return Admission::Closing;
  auto waiting =
      std::ranges::count_if(connections_, [](const auto& c) { return !c->authenticated; });
  if (static_cast<std::size_t>(waiting) >= kHelperUnauthenticatedMax) return Admission::Full;
  connections_.insert(conn);
  running_++;
  return Admission::Admitted;
}

void Helper::untrackConnection(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(connectionsMu_);
  connections_.erase(conn);
  running_--;
  finished_.notify_all();
}

void Helper::markAuthenticated(Connection& conn) {
  std::lock_guard lock(connectionsMu_);
  conn.authenticated = true;
}

bool Helper::startTracked(std::function<void()> fn) {
  std::list<std::jthread> ended;  // joined below, once the lock is released
  std::lock_guard lock(connectionsMu_);
  if (closing_) return false;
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
  running_++;
  return true;
}

bool Helper::bindRequest(const std::string& operationID, const std::string& clientID) {
  std::lock_guard lock(bindMu_);
  if (boundOperationID_.empty() && boundClientID_.empty()) {
    boundOperationID_ = operationID;
    boundClientID_ = clientID;
  }
  return boundOperationID_ == operationID && boundClientID_ == clientID;
}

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
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Connections that end give descriptors back; until then accepting again would fail at once.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (watch_.sleep(kAcceptRetry)) return;
        continue;
      }
      return;
    }
    auto conn = std::make_shared<Connection>();
    conn->fd.reset(fd);
    switch (trackConnection(conn)) {
      case Admission::Closing:
        return;
      case Admission::Full:
        continue;
      case Admission::Admitted:
        break;
    }
    conn->limit = Context::Background().withTimeout(runtime_.authenticationLimit);
    conn->expiry = conn->limit.onDone([weak = std::weak_ptr<Connection>(conn)] {
      if (auto c = weak.lock(); c && !c->authenticated) c->shutdown();
    });
    if (!startTracked([this, conn] {
          serveConn(conn);
          untrackConnection(conn);
        })) {
      untrackConnection(conn);
    }
  }
}

namespace {

// What one connection's callbacks see.
struct ConnState {
  const ssh::PublicKey* workerKey = nullptr;
  bool authenticated = false;
  bool authFailed = false;
  bool closing = false;
};

}  // namespace

void Helper::serveConn(std::shared_ptr<Connection> conn) {
  ssh_session session = ssh_new();
  ssh_bind bind = ssh_bind_new();
  auto release = [&] {
    {
      std::lock_guard lock(conn->mu);
      conn->fd.release();  // the SSH library closes it with the session
    }
    if (session != nullptr) {
      ssh_disconnect(session);
      ssh_free(session);
    }
    if (bind != nullptr) ssh_bind_free(bind);
  };
  ssh_key hostKey = nullptr;
  {
    SecretBytes text(hostKeyPEM_.size() + 1);
    std::memcpy(text.data(), hostKeyPEM_.data(), hostKeyPEM_.size());
    ssh_pki_import_privkey_base64(reinterpret_cast<const char*>(text.data()), nullptr, nullptr,
                                  nullptr, &hostKey);
  }
  if (session == nullptr || bind == nullptr || hostKey == nullptr ||
      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, hostKey) != SSH_OK) {
    if (hostKey != nullptr) ssh_key_free(hostKey);
    conn->close();
    release();
    return;
  }
  if (ssh_bind_accept_fd(bind, session, conn->fd.get()) != SSH_OK) {
    conn->close();
    release();
    return;
  }
  ssh_set_auth_methods(session, SSH_AUTH_METHOD_PUBLICKEY);

  struct Callbacks {
    Helper* helper;
    Connection* conn;
    ConnState state;
    std::vector<std::shared_ptr<Channel>> channels;
    ssh_channel_callbacks_struct channelCallbacks{};

    static int authNone(ssh_session, const char*, void*) { return SSH_AUTH_DENIED; }
    static int authPubkey(ssh_session, const char* user, ssh_key key, char sigState, void* u) {
      auto* cb = static_cast<Callbacks*>(u);
      bool ok = user != nullptr && kHelperUser == user && keysEqual(key, *cb->state.workerKey);
      if (!ok) {
        cb->state.authFailed = true;
        return SSH_AUTH_DENIED;
      }
      if (sigState == SSH_PUBLICKEY_STATE_NONE) return SSH_AUTH_SUCCESS;  // the key may sign
      if (sigState != SSH_PUBLICKEY_STATE_VALID) {
        cb->state.authFailed = true;
        return SSH_AUTH_DENIED;
      }
      cb->state.authenticated = true;
      cb->helper->markAuthenticated(*cb->conn);
      return SSH_AUTH_SUCCESS;
    }
    static ssh_channel openSession(ssh_session session, void* u) {
      auto* cb = static_cast<Callbacks*>(u);
      if (!cb->state.authenticated) return nullptr;
      {
        std::lock_guard lock(cb->helper->connectionsMu_);
        if (cb->helper->closing_) {
          cb->state.closing = true;
          return nullptr;
        }
      }
      ssh_channel channel = ssh_channel_new(session);
      if (channel == nullptr) return nullptr;
      auto state = std::make_shared<Channel>();
      state->channel = channel;
      cb->channels.push_back(state);
      ssh_set_channel_callbacks(channel, &cb->channelCallbacks);
      return channel;
    }
    Channel* find(ssh_channel channel) {
      for (auto& c : channels) {
        if (c->channel == channel) return c.get();
      }
      return nullptr;
    }
    static int exec(ssh_session, ssh_channel channel, const char* command, void* u) {
      Channel* c = static_cast<Callbacks*>(u)->find(channel);
      if (c == nullptr || c->execAccepted || command == nullptr || kHelperCommand != command) {
        return 1;
      }
      c->execAccepted = true;
      return 0;
    }
    static int data(ssh_session, ssh_channel channel, void* bytes, uint32_t len, int isStderr,
                    void* u) {
      Channel* c = static_cast<Callbacks*>(u)->find(channel);
      if (c != nullptr && c->execAccepted && !isStderr && !c->inputEnded) {
        std::size_t room = kHelperRequestLimit - c->input.size();
        c->input.append(static_cast<const char*>(bytes), std::min<std::size_t>(room, len));
        if (c->input.size() == kHelperRequestLimit) c->inputEnded = true;
      }
      return static_cast<int>(len);
    }
    static void eof(ssh_session, ssh_channel channel, void* u) {
      if (Channel* c = static_cast<Callbacks*>(u)->find(channel)) c->inputEnded = true;
    }
    static int message(ssh_session, ssh_message msg, void* u) {
      auto* cb = static_cast<Callbacks*>(u);
      // Any other way of signing in is a failed attempt; everything else is refused.
      if (ssh_message_type(msg) == SSH_REQUEST_AUTH &&
          ssh_message_subtype(msg) != SSH_AUTH_METHOD_NONE) {
        cb->state.authFailed = true;
      }
      return 1;
    }
  } cb{this, conn.get(), {}, {}, {}};
  cb.state.workerKey = &*config_.WorkerKey;

  ssh_server_callbacks_struct serverCallbacks{};
  ssh_callbacks_init(&serverCallbacks);
  serverCallbacks.userdata = &cb;
  serverCallbacks.auth_none_function = Callbacks::authNone;
  serverCallbacks.auth_pubkey_function = Callbacks::authPubkey;
  serverCallbacks.channel_open_request_session_function = Callbacks::openSession;
  ssh_callbacks_init(&cb.channelCallbacks);
  cb.channelCallbacks.userdata = &cb;
  cb.channelCallbacks.channel_exec_request_function = Callbacks::exec;
  cb.channelCallbacks.channel_data_function = Callbacks::data;
  cb.channelCallbacks.channel_eof_function = Callbacks::eof;
  ssh_set_server_callbacks(session, &serverCallbacks);
  ssh_set_message_callback(session, Callbacks::message, &cb);

  if (ssh_handle_key_exchange(session) != SSH_OK) {
    release();
    return;
  }
  ssh_event event = ssh_event_new();
  if (event == nullptr || ssh_event_add_session(event, session) != SSH_OK) {
    if (event != nullptr) ssh_event_free(event);
    release();
    return;
  }
  for (;;) {
    if (ssh_event_dopoll(event, kPollMillis) == SSH_ERROR) break;
    if ((ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) break;
    if (cb.state.authFailed && !cb.state.authenticated) break;
    if (cb.state.closing) break;
    for (auto& c : cb.channels) {
      if (c->answered) continue;
      if (c->execAccepted && c->inputEnded && !c->started) {
        c->started = true;
        std::shared_ptr<Channel> shared = c;
        std::string input = c->input;
        if (!startTracked([this, shared, input] {
              auto [response, ok] = execute(input);
              std::lock_guard lock(shared->mu);
              shared->response = std::move(response);
              shared->ok = ok;
              shared->finished = true;
            })) {
          cb.state.closing = true;
          break;
        }
      }
      bool finished = false;
      {
        std::lock_guard lock(c->mu);
        finished = c->finished;
      }
      if (finished) {
        c->answered = true;
        ssh_channel_write(c->channel, c->response.data(),
                          static_cast<uint32_t>(c->response.size()));
        ssh_channel_request_send_exit_status(c->channel, c->ok ? 0 : 1);
        ssh_channel_send_eof(c->channel);
        ssh_channel_close(c->channel);
      } else if (!c->execAccepted && ssh_channel_is_eof(c->channel)) {
        c->answered = true;
        ssh_channel_close(c->channel);
      }
    }
  }
  ssh_event_remove_session(event, session);
  ssh_event_free(event);
  release();
}

}  // namespace vantle::activation
