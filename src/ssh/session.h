// One exchange over a pinned SSH connection, from the dial to the close: a fresh TCP
// connection, a handshake that offers only "ssh-ed25519" and accepts only the host key pinned
// for the endpoint's address, public-key authentication with the endpoint's one key, and one
// exec session whose standard error is captured in a limitedBuffer.
//
// The exchange is bounded by a deadline (now plus the endpoint's timeout, or the context's own
// earlier deadline) and by the context: when either ends, the TCP connection is shut down from
// the context's callback, so whatever blocks on it fails at once. Failures caused that way carry
// the context's error (ErrCanceled or ErrDeadlineExceeded) as their cause.
//
// A Session is used by one thread at a time. Destroying it releases, in order, the exec session,
// the SSH connection, the TCP connection and the cancellation hook.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "ssh/endpoint.h"
#include "ssh/limited_buffer.h"

namespace vantle::ssh {

// The ways a command ends other than with exit status 0, as wait() reports them:
// - an exit error: the command's non-zero status or the signal that ended it (ExitStatus);
// - ErrExitMissing: the channel closed without any exit status;
// - a transport failure: the connection broke (TransportFailure marks the error).
struct ExitStatus {
  int status = -1;     // -1 when a signal ended the command
  std::string signal;  // the signal's name without "SIG", or empty
};
extern const Error ErrExitMissing;  // "remote command exited without exit status"
struct TransportFailure {};
bool isTransportFailure(const Error& err);

class Session {
 public:
  // Dials, sets the deadline, registers the cancellation hook, shakes hands and opens one
  // session. Errors carry the channel's words: "<connect>: %w", "<handshake>: %w" (a host key
  // the pin refuses among them), the channel's identity-refused error, or, unwrapped, the
  // failure to open the session.
  static Outcome<std::unique_ptr<Session>> Open(const Context& ctx, const Endpoint& endpoint);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs the channel's command: "<start>: %w" on failure.
  Error start();

  // Standard input. A failure is a transport failure: the stream to the command broke.
  Error writeStdin(std::string_view bytes);
  Error closeStdin();

  // Reads what the command wrote to standard output; 0 once it has ended. It also ends when the
  // connection is lost, and wait() then reports the loss.
  Outcome<std::size_t> readStdout(std::span<char> buffer);

  // Waits for the command to end: empty for exit status 0, otherwise one of the ends above.
  Error wait();

  const limitedBuffer& stderrCapture() const { return stderr_; }

 private:
  struct Connection;
  struct Callbacks;
  explicit Session(const Endpoint& endpoint);
  Error handshake();
  Error openChannel();
  // One round of the connection's event loop; false once the connection is gone.
  bool pump();
  // Notes a lost connection; true when it is lost.
  bool lost();
  // The reason the connection broke, as a transport failure.
  Error transportError() const;
  // "<prefix>: <why the last step failed>": the ended context when that ended it, else `err`
  // (by default the library's own account of it).
  Error failure(std::string_view prefix) const;
  Error failure(std::string_view prefix, const Error& err) const;
  std::size_t takeStdout(std::span<char> buffer);

  Endpoint endpoint_;
  std::unique_ptr<Connection> conn_;
  limitedBuffer stderr_;
  std::string stdout_;
  bool stdoutEnded_ = false;
  bool closedByRemote_ = false;
  std::optional<int> exitStatus_;
  std::optional<std::string> exitSignal_;
  Error broken_;  // set once the connection is lost
};

}  // namespace vantle::ssh
