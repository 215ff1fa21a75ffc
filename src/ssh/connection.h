// A client's SSH connection, from the dial to the release: a TCP socket behind a guard that a
// context's callback may shut down at any moment (so whatever blocks on the connection fails at
// once), the library's session over a copy of that socket (copySocketForLibrary), the key
// exchange and the host key it presented. The pinned sessions and the activation tunnel both
// start this way; each then logs in and opens channels its own way.
//
// A ClientConnection is used by one thread at a time; only the socket's guard may be touched
// from elsewhere. Destroying it releases, in order, the SSH session, the library's copy of the
// socket and the socket.
#pragma once

#include <libssh/callbacks.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "ssh/handles.h"
#include "ssh/handshake.h"
#include "ssh/known_hosts.h"

namespace vantle::ssh {

class ClientConnection {
 public:
  // Dials host:port; the errors are dialTCP's.
  static Outcome<std::unique_ptr<ClientConnection>> Dial(const Context& ctx, std::string_view host,
                                                         int port, Duration timeout);
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // The socket's guard, for callbacks that end the connection from another thread.
  const std::shared_ptr<GuardedSocket>& socket() const { return socket_; }
  // Shuts the socket down when `ctx` ends, until the registration is released.
  [[nodiscard]] Context::Registration shutDownWhenDone(const Context& ctx) const;

  // Creates the session and runs the key exchange (startHandshake); errors carry the library's
  // own text, or "cannot create SSH session".
  Error handshake(const HandshakeStart& start);
  // The host key the server presented in the key exchange, for the caller's pin to judge.
  Outcome<PublicKey> presentedHostKey() const;
  // Keyboard-interactive login that answers exactly one question once; rounds without
  // questions are acknowledged with no answers.
  Error answerOneQuestion(const std::function<Outcome<std::string>(std::string_view)>& answer);

  ssh_session session() const { return session_.get(); }
  // The library's account of the last failure.
  std::string lastError() const;
  // True once the library has seen the connection close.
  bool closed() const;
  // The socket the library reads, for a caller's poll.
  int pollFd() const;
  void sendKeepAlive();

  // Asks the server to forward connections to host:port on its side to this client.
  Error listenForward(const std::string& host, int port);
  // Withdraws it, while the connection still stands.
  void cancelForward(const std::string& host, int port);

 private:
  explicit ClientConnection(int fd) : fd_(fd), socket_(std::make_shared<GuardedSocket>(fd)) {}

  int fd_;              // owned by `socket_`
  int libraryFd_ = -1;  // the SSH library's copy of it
  std::shared_ptr<GuardedSocket> socket_;
  UniqueSession session_;
};

// One channel of a client connection, read without blocking by a loop that serves several.
class ClientChannel {
 public:
  // How the command on a session channel ended, as far as the server has said.
  struct Exit {
    std::optional<int> status;
    bool signalled = false;
    bool closed = false;
  };

  // A session channel that records how its command ends; null when it cannot open (the
  // connection's lastError says why).
  static std::unique_ptr<ClientChannel> OpenSession(ClientConnection& conn);
  // A connection the server forwards, or null when none is waiting.
  static std::unique_ptr<ClientChannel> AcceptForward(ClientConnection& conn);
  ClientChannel(const ClientChannel&) = delete;
  ClientChannel& operator=(const ClientChannel&) = delete;
  ~ClientChannel();

  bool exec(const std::string& command);
  bool write(std::string_view bytes);
  bool sendEof();
  // What is waiting, without blocking: the number of bytes read, 0 when nothing waits, less
  // than 0 once the stream has ended or failed.
  int readSome(std::span<char> buffer, bool fromStderr);
  // True once the server has sent end of data or closed the channel.
  bool atEnd() const;
  bool closed() const;
  const Exit& exit() const { return exit_; }

 private:
  struct Callbacks;
  explicit ClientChannel(ssh_channel channel) : channel_(channel) {}

  UniqueChannel channel_;
  Exit exit_;
  ssh_channel_callbacks_struct callbacks_{};
};

}  // namespace vantle::ssh
