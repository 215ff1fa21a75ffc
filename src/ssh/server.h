// The small server side of SSH that a local service needs: one accepted TCP connection, one host
// key, public-key login only, session channels that run one command each. The policy (which
// user and key may sign in, which command runs, what it answers) belongs to a Handler; this
// type keeps the library's callbacks, handles and event loop.
//
// A ServerConnection and its handler are used by one thread, which alone calls the library for
// that connection.
#pragma once

#include <libssh/callbacks.h>

#include <list>
#include <optional>
#include <string_view>

#include "base/secret.h"
#include "base/unique_fd.h"
#include "ssh/handles.h"
#include "ssh/known_hosts.h"

namespace vantle::ssh {

// One session channel of a served connection, freed by the library with its session.
class ServerChannel {
 public:
  explicit ServerChannel(ssh_channel channel) : channel_(channel) {}
  // The command's whole answer: its output, its exit status, end of output and close.
  void answer(std::string_view output, int exitStatus);
  void close();
  // True once the client has sent end of input.
  bool inputEnded() const;
  bool is(ssh_channel channel) const { return channel_ == channel; }

 private:
  ssh_channel channel_;
};

// How a public-key login attempt stands.
enum class KeyProof {
  Offered,       // the client asks whether the key would do; nothing is signed yet
  Signed,        // the client signed with the key
  BadSignature,  // the signature does not verify
};

class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  // Accepts or denies a public-key login; `key` is absent when the library cannot encode it.
  virtual bool publicKeyLogin(std::string_view user, const std::optional<PublicKey>& key,
                              KeyProof proof) = 0;
  // A login by any method but none or public key; it is refused.
  virtual void otherLoginAttempt() = 0;
  // Whether a session channel may open now.
  virtual bool mayOpenSession() = 0;
  // The channel opened; `channel` lives as long as the connection.
  virtual void sessionOpened(ServerChannel* channel) = 0;
  // An exec request; true accepts it.
  virtual bool exec(ServerChannel* channel, std::string_view command) = 0;
  virtual void input(ServerChannel* channel, std::string_view bytes) = 0;
  virtual void inputEnd(ServerChannel* channel) = 0;
};

class ServerConnection {
 public:
  // `socket` is the accepted connection; it is handed to the library once the library can take
  // it, and must outlive this object.
  ServerConnection(GuardedSocket& socket, ServerHandler& handler);
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // Presents `hostKeyPEM` (an OpenSSH private key), takes the socket and runs the key exchange.
  // False when any of that fails; the connection is then over.
  bool accept(const SecretBytes& hostKeyPEM);
  // One round of the event loop, waiting at most `millis`; false once the connection is gone.
  bool poll(int millis);

 private:
  struct Callbacks;
  GuardedSocket& socket_;
  ServerHandler& handler_;
  UniqueBind bind_;
  UniqueSession session_;
  SessionEvent event_;
  std::list<ServerChannel> channels_;
  ssh_server_callbacks_struct serverCallbacks_{};
  ssh_channel_callbacks_struct channelCallbacks_{};
};

}  // namespace vantle::ssh
