#include "ssh/session.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "ssh/connection.h"
#include "ssh/handles.h"

namespace vantle::ssh {

const Error ErrExitMissing = Error::New("remote command exited without exit status");

bool isTransportFailure(const Error& err) { return err.as<TransportFailure>() != nullptr; }

namespace {

// Standard output taken off the connection but not yet read. Past it, data stays with the SSH
// library and the channel's window closes, so the server waits instead of the heap growing.
constexpr std::size_t kStdoutHeld = 1 << 20;

}  // namespace

struct Session::Connection {
  Context ctx;  // the caller's context, bounded by the exchange's deadline
  // Kept until the connection is gone, so that a cancellation also ends its disconnect.
  Context::Registration hook;
  std::unique_ptr<ClientConnection> link;
  UniqueChannel channel;
  SessionEvent event;
  ssh_channel_callbacks_struct callbacks{};

  explicit Connection(Context c) : ctx(std::move(c)) {}
};

struct Session::Callbacks {
  static int data(ssh_session, ssh_channel, void* bytes, uint32_t len, int isStderr, void* user) {
    auto* s = static_cast<Session*>(user);
    std::string_view chunk(static_cast<const char*>(bytes), len);
    if (isStderr) return static_cast<int>(s->stderr_.write(chunk));
    if (s->stdout_.size() >= kStdoutHeld) return 0;
    s->stdout_.append(chunk);
    return static_cast<int>(len);
  }
  static void eof(ssh_session, ssh_channel, void* user) {
    static_cast<Session*>(user)->stdoutEnded_ = true;
  }
  static void close(ssh_session, ssh_channel, void* user) {
    static_cast<Session*>(user)->closedByRemote_ = true;
  }
  static void exitStatus(ssh_session, ssh_channel, int status, void* user) {
    static_cast<Session*>(user)->exitStatus_ = status;
  }
  static void exitSignal(ssh_session, ssh_channel, const char* signal, int, const char*,
                         const char*, void* user) {
    static_cast<Session*>(user)->exitSignal_ = signal != nullptr ? signal : "";
  }
};

Session::Session(const Endpoint& endpoint)
    : endpoint_(endpoint), stderr_(endpoint.channel().stderrLimit) {}

Session::~Session() = default;

Outcome<std::unique_ptr<Session>> Session::Open(const Context& ctx, const Endpoint& endpoint) {
  const Channel& channel = endpoint.channel();
  std::unique_ptr<Session> s(new Session(endpoint));

  Outcome<std::unique_ptr<ClientConnection>> link =
      ClientConnection::Dial(ctx, endpoint.host(), endpoint.port(), endpoint.timeout());
  if (!link) return fail(wrap(channel.connect, link.error()));
  s->conn_ = std::make_unique<Connection>(
      channel.connectionDeadline ? ctx.withDeadline(SteadyClock::now() + endpoint.timeout())
                                 : ctx.withCancel());
  s->conn_->link = std::move(*link);
  s->conn_->hook = s->conn_->link->shutDownWhenDone(s->conn_->ctx);

  if (Error err = s->handshake()) return fail(err);
  if (Error err = s->openChannel()) return fail(err);
  return s;
}

Error Session::transportError() const {
  if (Error why = conn_->ctx.err()) {
    return Error::WithPayload(why.message(), TransportFailure{}, why);
  }
  return Error::WithPayload(ssh_get_error(conn_->link->session()), TransportFailure{});
}

Error Session::failure(std::string_view prefix) const {
  return failure(prefix, Error::New(ssh_get_error(conn_->link->session())));
}

Error Session::failure(std::string_view prefix, const Error& err) const {
  if (Error why = conn_->ctx.err()) return wrap(prefix, why);
  return wrap(prefix, err);
}

Error Session::handshake() {
  const Channel& channel = endpoint_.channel();
  Connection& c = *conn_;
  // The library's own wait for the key exchange must not end before the exchange's deadline;
  // the deadline itself is kept by the cancellation hook.
  // Without any deadline the context's cancellation alone ends the wait.
  auto left =
      std::chrono::ceil<std::chrono::seconds>(c.ctx.remaining().value_or(std::chrono::hours(24)));
  HandshakeStart start{channel.user, std::max<long>(1, static_cast<long>(left.count()) + 1), true};
  if (Error err = c.link->handshake(start)) {
    return failure(channel.handshake, err);
  }
  // From here every wait is bounded by the cancellation hook alone.
  long noTimeout = 0;
  ssh_options_set(c.link->session(), SSH_OPTIONS_TIMEOUT, &noTimeout);

  Outcome<PublicKey> presented = c.link->presentedHostKey();
  if (!presented) return failure(channel.handshake, presented.error());
  if (Error refused = endpoint_.hostKeys().check(endpoint_.host(), endpoint_.port(), *presented)) {
    return wrap(channel.handshake, refused);
  }
  // The pin has accepted the server: a denial from here on is about our key.
  switch (ssh_userauth_publickey(c.link->session(), nullptr, endpoint_.signer().key())) {
    case SSH_AUTH_SUCCESS:
      return {};
    case SSH_AUTH_DENIED:
      if (channel.identityRefused != nullptr && c.ctx.err().ok()) {
        const Error& refused = *channel.identityRefused;
        return Error::WithCause(
            fmt::format("{}: {}", refused.message(), ssh_get_error(c.link->session())), refused);
      }
      return failure(channel.handshake);
    case SSH_AUTH_PARTIAL:
      return wrap(channel.handshake,
                  Error::New("the server accepted the key but asks for further authentication"));
    default:
      return failure(channel.handshake);
  }
}

Error Session::openChannel() {
  Connection& c = *conn_;
  c.channel.reset(ssh_channel_new(c.link->session()));
  if (!c.channel || ssh_channel_open_session(c.channel.get()) != SSH_OK) {
    if (Error why = c.ctx.err()) return why;
    return Error::New(ssh_get_error(c.link->session()));
  }
  ssh_callbacks_init(&c.callbacks);
  c.callbacks.userdata = this;
  c.callbacks.channel_data_function = Callbacks::data;
  c.callbacks.channel_eof_function = Callbacks::eof;
  c.callbacks.channel_close_function = Callbacks::close;
  c.callbacks.channel_exit_status_function = Callbacks::exitStatus;
  c.callbacks.channel_exit_signal_function = Callbacks::exitSignal;
  if (ssh_set_channel_callbacks(c.channel.get(), &c.callbacks) != SSH_OK ||
      !c.event.watch(c.link->session())) {
    return Error::New("cannot watch the SSH session");
  }
  return {};
}

Error Session::start() {
  if (ssh_channel_request_exec(conn_->channel.get(),
                               std::string(endpoint_.channel().command).c_str()) != SSH_OK) {
    return failure(endpoint_.channel().start);
  }
  return {};
}

bool Session::lost() {
  if (broken_) return true;
  if (!conn_->link->closed()) return false;
  broken_ = transportError();
  return true;
}

bool Session::pump() {
  if (lost()) return false;
  if (conn_->event.poll(-1) == SSH_ERROR) {
    if (!lost()) broken_ = transportError();
    return false;
  }
  return !lost();
}

Error Session::writeStdin(std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = static_cast<uint32_t>(std::min<std::size_t>(bytes.size(), 1 << 20));
    int written = ssh_channel_write(conn_->channel.get(), bytes.data(), n);
    if (written < 0) {
      lost();
      return transportError();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Error Session::closeStdin() {
  if (ssh_channel_send_eof(conn_->channel.get()) != SSH_OK) {
    lost();
    return transportError();
  }
  return {};
}

std::size_t Session::takeStdout(std::span<char> buffer) {
  std::size_t n = std::min(buffer.size(), stdout_.size());
  std::memcpy(buffer.data(), stdout_.data(), n);
  stdout_.erase(0, n);
  return n;
}

Outcome<std::size_t> Session::readStdout(std::span<char> buffer) {
  if (buffer.empty()) return 0;
  for (;;) {
    if (!stdout_.empty()) return takeStdout(buffer);
    if (broken_) return 0;
    // Data held back by the library while our buffer was full comes first; reading it also
    // runs any packets that are already waiting.
    auto want = static_cast<uint32_t>(std::min<std::size_t>(buffer.size(), 1 << 20));
    int n = ssh_channel_read_nonblocking(conn_->channel.get(), buffer.data(), want, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (!stdout_.empty()) continue;
    if (n == SSH_ERROR) {
      if (lost()) return 0;
      return fail(Error::New(ssh_get_error(conn_->link->session())));
    }
    if (n == SSH_EOF || stdoutEnded_ || closedByRemote_) return 0;
    if (!pump()) return 0;
  }
}

Error Session::wait() {
  while (!exitStatus_ && !exitSignal_ && !closedByRemote_) {
    if (!pump()) break;
  }
  if (exitStatus_) {
    if (*exitStatus_ == 0) return {};
    return Error::WithPayload(fmt::format("remote command exited with status {}", *exitStatus_),
                              ExitStatus{*exitStatus_, ""});
  }
  if (exitSignal_) {
    return Error::WithPayload(fmt::format("remote command killed by signal {}", *exitSignal_),
                              ExitStatus{-1, *exitSignal_});
  }
  if (broken_) return broken_;
  return ErrExitMissing;
}

}  // namespace vantle::ssh
