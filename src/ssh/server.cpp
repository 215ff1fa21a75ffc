#include "ssh/server.h"

#include <cstring>

#include "ssh/handshake.h"

namespace vantle::ssh {

void ServerChannel::answer(std::string_view output, int exitStatus) {
  ssh_channel_write(channel_, output.data(), static_cast<uint32_t>(output.size()));
  ssh_channel_request_send_exit_status(channel_, exitStatus);
  ssh_channel_send_eof(channel_);
  ssh_channel_close(channel_);
}

void ServerChannel::close() { ssh_channel_close(channel_); }

bool ServerChannel::inputEnded() const { return ssh_channel_is_eof(channel_) != 0; }

struct ServerConnection::Callbacks {
  static ServerConnection& of(void* user) { return *static_cast<ServerConnection*>(user); }

  static ServerChannel* find(ServerConnection& c, ssh_channel channel) {
    for (ServerChannel& sc : c.channels_) {
      if (sc.is(channel)) return &sc;
    }
    return nullptr;
  }

  static int authNone(ssh_session, const char*, void*) { return SSH_AUTH_DENIED; }

  static int authPubkey(ssh_session, const char* user, ssh_key key, char sigState, void* u) {
    std::optional<PublicKey> presented;
    if (Outcome<PublicKey> encoded = publicKeyOf(key, "")) presented = std::move(*encoded);
    KeyProof proof = sigState == SSH_PUBLICKEY_STATE_NONE    ? KeyProof::Offered
                     : sigState == SSH_PUBLICKEY_STATE_VALID ? KeyProof::Signed
                                                             : KeyProof::BadSignature;
    bool ok = of(u).handler_.publicKeyLogin(user != nullptr ? user : "", presented, proof);
    return ok ? SSH_AUTH_SUCCESS : SSH_AUTH_DENIED;
  }

  static ssh_channel openSession(ssh_session session, void* u) {
    ServerConnection& c = of(u);
    if (!c.handler_.mayOpenSession()) return nullptr;
    ssh_channel channel = ssh_channel_new(session);
    if (channel == nullptr) return nullptr;
    ServerChannel& opened = c.channels_.emplace_back(channel);
    ssh_set_channel_callbacks(channel, &c.channelCallbacks_);
    c.handler_.sessionOpened(&opened);
    return channel;
  }

  static int exec(ssh_session, ssh_channel channel, const char* command, void* u) {
    ServerConnection& c = of(u);
    ServerChannel* sc = find(c, channel);
    if (sc == nullptr || command == nullptr) return 1;
    return c.handler_.exec(sc, command) ? 0 : 1;
  }

  static int data(ssh_session, ssh_channel channel, void* bytes, uint32_t len, int isStderr,
                  void* u) {
    ServerConnection& c = of(u);
    if (ServerChannel* sc = find(c, channel); sc != nullptr && !isStderr) {
      c.handler_.input(sc, std::string_view(static_cast<const char*>(bytes), len));
    }
    return static_cast<int>(len);
  }

  static void eof(ssh_session, ssh_channel channel, void* u) {
    ServerConnection& c = of(u);
    if (ServerChannel* sc = find(c, channel)) c.handler_.inputEnd(sc);
  }

  static int message(ssh_session, ssh_message msg, void* u) {
    if (ssh_message_type(msg) == SSH_REQUEST_AUTH &&
        ssh_message_subtype(msg) != SSH_AUTH_METHOD_NONE) {
      of(u).handler_.otherLoginAttempt();
    }
    return 1;
  }
};

ServerConnection::ServerConnection(GuardedSocket& socket, ServerHandler& handler)
    : socket_(socket), handler_(handler), bind_(ssh_bind_new()), session_(ssh_new()) {}

ServerConnection::~ServerConnection() {
  event_.reset();
  socket_.release();  // the library closes it with the session
  session_.reset();
  bind_.reset();
}

bool ServerConnection::accept(const SecretBytes& hostKeyPEM) {
  UniqueKey hostKey;
  {
    SecretBytes text(hostKeyPEM.size() + 1);
    std::memcpy(text.data(), hostKeyPEM.data(), hostKeyPEM.size());
    ssh_key imported = nullptr;
    ssh_pki_import_privkey_base64(reinterpret_cast<const char*>(text.data()), nullptr, nullptr,
                                  nullptr, &imported);
    hostKey.reset(imported);
  }
  if (!session_ || !bind_ || !hostKey ||
      ssh_bind_options_set(bind_.get(), SSH_BIND_OPTIONS_IMPORT_KEY, hostKey.get()) != SSH_OK) {
    socket_.close();
    return false;
  }
  hostKey.release();  // the bind owns it now
  if (ssh_bind_accept_fd(bind_.get(), session_.get(), socket_.get()) != SSH_OK) {
    socket_.close();
    return false;
  }
  ssh_set_auth_methods(session_.get(), SSH_AUTH_METHOD_PUBLICKEY);

  ssh_callbacks_init(&serverCallbacks_);
  serverCallbacks_.userdata = this;
  serverCallbacks_.auth_none_function = Callbacks::authNone;
  serverCallbacks_.auth_pubkey_function = Callbacks::authPubkey;
  serverCallbacks_.channel_open_request_session_function = Callbacks::openSession;
  ssh_callbacks_init(&channelCallbacks_);
  channelCallbacks_.userdata = this;
  channelCallbacks_.channel_exec_request_function = Callbacks::exec;
  channelCallbacks_.channel_data_function = Callbacks::data;
  channelCallbacks_.channel_eof_function = Callbacks::eof;
  ssh_set_server_callbacks(session_.get(), &serverCallbacks_);
  ssh_set_message_callback(session_.get(), Callbacks::message, this);

  return ssh_handle_key_exchange(session_.get()) == SSH_OK && event_.watch(session_.get());
}

bool ServerConnection::poll(int millis) {
  if (event_.poll(millis) == SSH_ERROR) return false;
  return (ssh_get_status(session_.get()) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
}

}  // namespace vantle::ssh
