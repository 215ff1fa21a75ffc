/*
 * Builds a client's SSH connection on libssh and runs channels over it. Dial only connects the
 * socket, and handshake creates the session that the login, forwarding and channel methods then
 * use, so it has to succeed before them. Channels borrow that session through the connection. What
 * the server reports about a command's end reaches a session channel through library callbacks,
 * which fill the Exit record while the library handles incoming packets.
 */
#include "ssh/connection.h"

#include <libssh/callbacks.h>

#include <algorithm>
#include <mutex>

#include "ssh/dial.h"

namespace vantle::ssh {

Outcome<std::unique_ptr<ClientConnection>> ClientConnection::Dial(const Context& ctx,
                                                                  std::string_view host, int port,
                                                                  Duration timeout) {
  Outcome<int> fd = dialTCP(ctx, host, port, timeout);
  if (!fd) return fail(fd.error());
  // The constructor is private, which std::make_unique cannot reach, hence the plain new. From
  // here the descriptor belongs to the guard inside the connection.
  return std::unique_ptr<ClientConnection>(new ClientConnection(*fd));
}

ClientConnection::~ClientConnection() {
  // The session goes first because it may still use the copied descriptor. The original closes
  // last because closeSocketCopy compares the copy against it and needs it open.
  session_.reset();
  closeSocketCopy(libraryFd_, fd_);
  socket_->close();
}

Context::Registration ClientConnection::shutDownWhenDone(const Context& ctx) const {
  // The callback holds its own share of the guard rather than a pointer to this object, so the
  // guard stays alive for as long as the callback does.
  return ctx.onDone([socket = socket_] { socket->shutdown(); });
}

Error ClientConnection::handshake(const HandshakeStart& start) {
  session_.reset(ssh_new());
  if (!session_) return Error::New("cannot create SSH session");
  return startHandshake(session_.get(), fd_, start, libraryFd_);
}

Outcome<PublicKey> ClientConnection::presentedHostKey() const {
  return ssh::presentedHostKey(session_.get());
}

// Each pass asks the library for the next round and stops on success, refusal or error. Rounds
// with 0, 1 and 0 questions can still end in success, while a second question, or two in one
// round, ends in kDenied.
Error ClientConnection::answerOneQuestion(
    const std::function<Outcome<std::string>(std::string_view)>& answer) {
  static const Error kDenied = Error::New("Permission denied (keyboard-interactive).");
  ssh_session s = session_.get();
  // The lock keeps the single-answer rule even if the library ever ran rounds concurrently.
  std::mutex mu;
  bool answered = false;
  for (;;) {
    int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    if (rc == SSH_AUTH_SUCCESS) return {};
    // A partial success counts as failure too: it means the server wants a further method, and
    // this login offers no other.
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
      return Error::New(
          "ssh: handshake failed: ssh: unable to authenticate, attempted methods "
          "[none keyboard-interactive], no supported methods remain");
    }
    if (rc != SSH_AUTH_INFO) return Error::New(ssh_get_error(s));
    std::lock_guard lock(mu);
    int n = ssh_userauth_kbdint_getnprompts(s);
    // Going round again sends the empty reply, and a round without questions does not use up the
    // single answer.
    if (n == 0) continue;
    if (n != 1 || answered) return kDenied;
    // Set before the callback runs, so it is called at most once per login.
    answered = true;
    char echo = 0;
    const char* prompt = ssh_userauth_kbdint_getprompt(s, 0, &echo);
    Outcome<std::string> reply = answer(prompt != nullptr ? prompt : "");
    if (!reply) return reply.error();
    int set = ssh_userauth_kbdint_setanswer(s, 0, reply->c_str());
    // Overwritten before the result is checked, so the error path clears the reply as well.
    std::fill(reply->begin(), reply->end(), '\0');
    if (set < 0) return Error::New(ssh_get_error(s));
  }
}

std::string ClientConnection::lastError() const {
  const char* why = ssh_get_error(session_.get());
  return why != nullptr ? why : "";
}

bool ClientConnection::closed() const {
  // Either bit is enough: one marks an ordinary close, the other a close caused by an error.
  return (ssh_get_status(session_.get()) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

int ClientConnection::pollFd() const { return ssh_get_fd(session_.get()); }

void ClientConnection::sendKeepAlive() { ssh_send_keepalive(session_.get()); }

Error ClientConnection::listenForward(const std::string& host, int port) {
  int bound = 0;
  if (ssh_channel_listen_forward(session_.get(), host.c_str(), port, &bound) != SSH_OK) {
    return Error::New(ssh_get_error(session_.get()));
  }
  return {};
}

void ClientConnection::cancelForward(const std::string& host, int port) {
  // Callable before the handshake, when there is no session, and after the connection has dropped;
  // both cases do nothing.
  if (session_ && ssh_is_connected(session_.get()) != 0) {
    ssh_channel_cancel_forward(session_.get(), host.c_str(), port);
  }
}

// Plain functions the C library can call. `user` is the ClientChannel that OpenSession stored as
// userdata, and being nested lets them reach its private exit_.
struct ClientChannel::Callbacks {
  static Exit& of(void* user) { return static_cast<ClientChannel*>(user)->exit_; }
  static void exitStatus(ssh_session, ssh_channel, int status, void* user) {
    of(user).status = status;
  }
  static void exitSignal(ssh_session, ssh_channel, const char*, int, const char*, const char*,
                         void* user) {
    of(user).signalled = true;
  }
  static void close(ssh_session, ssh_channel, void* user) { of(user).closed = true; }
};

std::unique_ptr<ClientChannel> ClientChannel::OpenSession(ClientConnection& conn) {
  ssh_channel raw = ssh_channel_new(conn.session());
  if (raw == nullptr) return nullptr;
  // Ownership is taken before the open request, so a refused open still releases the raw channel
  // on return.
  std::unique_ptr<ClientChannel> c(new ClientChannel(raw));
  if (ssh_channel_open_session(raw) != SSH_OK) return nullptr;
  // Records the structure's size, by which the library tells which callback fields exist; the
  // fields are filled in after it.
  ssh_callbacks_init(&c->callbacks_);
  c->callbacks_.userdata = c.get();
  c->callbacks_.channel_exit_status_function = Callbacks::exitStatus;
  c->callbacks_.channel_exit_signal_function = Callbacks::exitSignal;
  c->callbacks_.channel_close_function = Callbacks::close;
  // The library keeps this pointer instead of copying the structure, so callbacks_ must stay in
  // place as long as it is registered. The object is on the heap and cannot be copied, which keeps
  // the address fixed.
  ssh_set_channel_callbacks(raw, &c->callbacks_);
  return c;
}

std::unique_ptr<ClientChannel> ClientChannel::AcceptForward(ClientConnection& conn) {
  int destination = 0;
  char* originator = nullptr;
  int originatorPort = 0;
  // The timeout of 0 makes this a check that returns at once, so a polling loop is not held up.
  ssh_channel raw =
      ssh_channel_open_forward_port(conn.session(), 0, &destination, &originator, &originatorPort);
  // Taken over before the null check, so both ways out pass through the same release. The
  // resulting channel registers no callbacks, and its exit() stays empty.
  LibraryText released(originator);
  if (raw == nullptr) return nullptr;
  return std::unique_ptr<ClientChannel>(new ClientChannel(raw));
}

// The library keeps a channel that the server has not closed yet past its release, and would
// report the close to callbacks that point into this object: they leave with it.
ClientChannel::~ClientChannel() {
  // Null userdata marks a channel that never registered callbacks, such as a forwarded one. This
  // body runs before channel_ is released, so the handle is still valid here.
  if (channel_ && callbacks_.userdata != nullptr) {
    ssh_remove_channel_callbacks(channel_.get(), &callbacks_);
  }
}

// True means the server accepted the request, not that the command succeeded; its outcome arrives
// later in exit().
bool ClientChannel::exec(const std::string& command) {
  return ssh_channel_request_exec(channel_.get(), command.c_str()) == SSH_OK;
}

bool ClientChannel::write(std::string_view bytes) {
  return ssh_channel_write(channel_.get(), bytes.data(), static_cast<uint32_t>(bytes.size())) >= 0;
}

bool ClientChannel::sendEof() { return ssh_channel_send_eof(channel_.get()) == SSH_OK; }

int ClientChannel::readSome(std::span<char> buffer, bool fromStderr) {
  int n = ssh_channel_read_nonblocking(channel_.get(), buffer.data(),
                                       static_cast<uint32_t>(buffer.size()), fromStderr ? 1 : 0);
  // Folds the library's negative codes into one: SSH_ERROR (-1) and SSH_EOF (-127) both come back
  // as -1, while 0 still means nothing is waiting.
  return n >= 0 ? n : -1;
}

// Both are tested because a channel can be closed without an end-of-data message before it.
bool ClientChannel::atEnd() const { return ssh_channel_is_eof(channel_.get()) != 0 || closed(); }

bool ClientChannel::closed() const { return ssh_channel_is_closed(channel_.get()) != 0; }

}  // namespace vantle::ssh
