/*
 * Runs one reverse SSH tunnel: the server listens on a loopback port and connections made there
 * are carried to a local helper. RunActivationTunnel and RunReconnectTunnel differ in how they
 * answer the login question, by password or by signature, and both end in runSSHTunnel. That
 * checks the spec, encodes the session line and loads the pin before TunnelLoop dials, so bad
 * input fails without a connection. TunnelLoop must then go through connect, forward, startCommand
 * and run in this order. Its Link is the state shared with context callbacks and records why the
 * tunnel was closed.
 */
#include "activation/tunnel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include "activation/files.h"
#include "activation/reconnect.h"
#include "base/host_port.h"
#include "base/json_record.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "foundation/portable_path.h"
#include "foundation/private_file.h"
#include "ssh/connection.h"
#include "ssh/dial.h"
#include "ssh/known_hosts.h"
#include "ssh/openssh_key.h"

namespace vantle::activation {

namespace {

constexpr Duration kDialTimeout = std::chrono::seconds(30);
constexpr Duration kHandshakeTimeout = std::chrono::seconds(30);
constexpr Duration kHelperConnectTimeout = std::chrono::seconds(30);
// The longest wait between two passes of the loop when no descriptor becomes ready.
constexpr int kTunnelPollMillis = 20;
// 32 * 1024 = 32768 bytes, the most that one read moves in one direction before the other
// connections get their turn.
constexpr std::size_t kCopyChunk = 32 * 1024;

bool bareEd25519(std::string_view line) { return ssh::isBareEd25519(trimSpace(line)); }

// The watched link. The first reason to close it is its cause; closing shuts the TCP connection
// down, which fails whatever the session's owner is waiting on.
class Link {
 public:
  explicit Link(std::shared_ptr<GuardedSocket> socket) : socket_(std::move(socket)) {}
  // Called from context callbacks while the loop runs, hence the lock. The cause is stored before
  // the shutdown, so an operation that fails because of the shutdown finds it through Cause(). A
  // later call changes nothing.
  void closeWith(const Error& cause) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    cause_ = cause;
    socket_->shutdown();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Prefers the recorded reason to err, which is often just the broken connection that the
  // shutdown itself produced. An open link returns err as it is.
  Error Cause(const Error& err) const {
    std::lock_guard lock(mu_);
    return cause_ ? cause_ : err;
  }

 private:
  std::shared_ptr<GuardedSocket> socket_;
  mutable std::mutex mu_;
  bool closed_ = false;
  Error cause_;
};

std::string replaceInvalidUTF8(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    Rune r = decodeRune(s);
    // A length of 0 marks a byte that starts no valid character. It becomes U+FFFD and the scan
    // moves on by one byte, so two bad bytes in a row give two replacement characters.
    if (r.length == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, r.length));
      s.remove_prefix(r.length);
    }
  }
  return out;
}

// Rewrites login failures in the manner of the OpenSSH client's messages, telling an unknown host
// key from a changed one. The original error stays attached as the cause, and an unrecognised
// error passes through unchanged.
Error handshakeError(const std::string& host, const Error& err) {
  if (const auto* refusal = err.as<ssh::HostKeyRefusal>()) {
    if (refusal->problem == ssh::HostKeyProblem::Unknown) {
      return Error::WithCause(
          fmt::format("No ED25519 host key is known for {} and you have requested strict "
                      "checking. Host key verification failed: {}",
                      host, err.message()),
          err);
    }
    return Error::WithCause(fmt::format("REMOTE HOST IDENTIFICATION HAS CHANGED for {}. Host key "
                                        "verification failed: {}",
                                        host, err.message()),
                            err);
  }
  // This case is recognised by message text, so it depends on the wording of the SSH layer: if
  // that changes, the error falls through to the plain return.
  if (err.message().find("unable to authenticate") != std::string::npos) {
    return Error::WithCause(
        fmt::format("{}: Permission denied (keyboard-interactive): {}", host, err.message()), err);
  }
  return err;
}

}  // namespace

const JsonRecord<TunnelSession>& TunnelSession::jsonRecord() {
  using R = TunnelSession;
  static const JsonRecord<R> record{
      member("schema", &R::Schema),
      member("deploy_request_id", &R::DeployRequestID),
      member("helper_host_public_key", &R::HelperHostPublicKey),
      member("reconnect_public_key", &R::ReconnectPublicKey),
  };
  return record;
}

Error TunnelSession::Validate() const {
  if (Schema != kTunnelSessionSchema) {
    return Error::New("unsupported tunnel session schema " + quote(Schema));
  }
  if (!isCanonicalUuid(DeployRequestID)) return Error::New("deploy_request_id must be a UUID");
  // Both key checks trim first and so accept outer white space; a caller that wants a clean line
  // must trim before encoding, as runSSHTunnel does.
  if (!bareEd25519(HelperHostPublicKey)) {
    return Error::New("helper_host_public_key must be one bare ssh-ed25519 key");
  }
  if (!bareEd25519(ReconnectPublicKey)) {
    return Error::New("reconnect_public_key must be one bare ssh-ed25519 key");
  }
  return {};
}

// The newline ends the record for a reader that takes one line. An invalid session is refused
// here, so it is not sent.
Outcome<std::string> EncodeTunnelSession(const TunnelSession& session) {
  if (Error err = session.Validate()) return fail(err);
  return encodeJson(session, JsonLayout::Compact) + "\n";
}

// Surplus bytes are dropped, yet the full length is reported, so a caller sees no short write.
// With a limit of 10 and 8 bytes held, a write of 5 keeps 2 and returns 5. The size test keeps the
// subtraction from wrapping below zero.
std::size_t boundedDiagnostic::write(std::string_view bytes) {
  if (data_.size() < limit_) data_.append(bytes.substr(0, limit_ - data_.size()));
  return bytes.size();
}

// The limit may cut a multi-byte character in half, and the remote side may send arbitrary bytes;
// both are repaired here, when the text is read, and not during collection.
std::string boundedDiagnostic::text() const {
  return std::string(trimSpace(replaceInvalidUTF8(data_)));
}

// With label "reconnect SSH tunnel", error "exit status 3" and diagnostic "port busy" the message
// is "reconnect SSH tunnel: exit status 3: port busy". An empty diagnostic leaves out the last
// part.
Error tunnelCommandError(std::string_view label, const Error& err, std::string_view diagnostic) {
  if (!diagnostic.empty()) {
    return Error::WithCause(fmt::format("{}: {}: {}", label, err.message(), diagnostic), err);
  }
  return wrap(label, err);
}

// One set of values for the whole process, returned by reference so that it can be changed.
// TunnelLoop::run copies it at its start, so a later change does not reach a tunnel already
// running.
KeepAlive& tunnelKeepAlive() {
  static KeepAlive values;
  return values;
}

// Turns the spec into checked addresses without opening a connection. The first rule that fails
// decides the error, and the endpoints are filled in after the last check has passed.
Outcome<tunnelEndpoints> resolveTunnel(const TunnelSpec& spec) {
  if (Error err = spec.Server.validate()) return fail(err);
  // Built just to be validated, so that the ID and both keys obey the same rules as the line sent
  // later.
  TunnelSession session{std::string(kTunnelSessionSchema), spec.DeployRequestID,
                        spec.Helper.HostPublicKey, spec.ReconnectPublicKey};
  if (Error err = session.Validate()) return fail(err);
  if (spec.RemotePort < 1 || spec.RemotePort > 65535) {
    return fail(Error::New("bootstrap remote port is outside 1..65535"));
  }
  const std::string& helper = spec.Helper.Address;
  std::optional<HostPort> helperParts = splitAtLastColon(helper);
  if (!helperParts) {
    return fail(wrap(
        "helper endpoint",
        Error::New(fmt::format("address {}: {}", helper, describe(HostPortProblem::MissingPort)))));
  }
  std::string hostText(helperParts->host);
  // The tunnel gives the remote side a way to this address, so a destination beyond the local
  // machine is refused.
  if (!isLoopbackIP(hostText)) {
    return fail(Error::New("reverse tunnel destination must be loopback"));
  }
  std::optional<int> port = portNumber(helperParts->port);
  if (!port) return fail(Error::New("helper endpoint port is invalid"));
  std::string pin = cleanKnownHostsPath(trimSpace(spec.Server.KnownHostsPath));
  if (pin.empty() || pin.front() != '/') {
    return fail(Error::New("pinned known_hosts path must be absolute"));
  }
  auto hostPort = splitServerAddress(spec.Server.Address);
  if (!hostPort) return fail(hostPort.error());
  std::optional<int> serverPort = portNumber(hostPort->second);
  if (!serverPort) return fail(Error::New("server port is invalid"));
  tunnelEndpoints out;
  out.server = spec.Server.hostAndPort();
  out.host = hostPort->first;
  out.port = hostPort->second;
  out.portNumber = *serverPort;
  out.remote = "127.0.0.1:" + std::to_string(spec.RemotePort);
  out.helper = helper;
  out.helperHost = hostText;
  out.helperPort = *port;
  out.knownHosts = pin;
  return out;
}

namespace {

// One forwarded connection: the server's channel and the TCP connection to the helper.
struct Forward {
  UniqueFd helper;
  std::unique_ptr<ssh::ClientChannel> channel;
};

// One thread owns the SSH session from the dial to the release: the SSH library is not safe for
// concurrent use of one session, and the forwarding, both copy directions of every forwarded
// connection, the tunnel command's streams and the keep-alive probes all go through it. So they
// run as steps of one loop on the caller's thread instead of threads of their own; only the
// context's callbacks (its end, a probe's deadline) run elsewhere, and they touch nothing but
// the link, which shuts the socket down and records why.
class TunnelLoop {
 public:
  // Keeps references to ctx and ends and a view of label, so all three must outlive the loop.
  // Narrowing the port to int loses nothing, because resolveTunnel has limited it to 1..65535.
  TunnelLoop(const Context& ctx, std::string_view label, const tunnelEndpoints& ends,
             std::int64_t remotePort)
      : ctx_(ctx), label_(label), ends_(ends), remotePort_(static_cast<int>(remotePort)) {}

  // Released in reverse order of the members below on every way out: session, forwarded
  // connections, forwarding, link, SSH connection, socket.
  ~TunnelLoop() {
    exec_.reset();
    forwards_.clear();
    // The flag is set after a successful listen, so an early failure cancels nothing and does not
    // touch a connection that was not made.
    if (forwarding_) conn_->cancelForward(kForwardHost, remotePort_);
  }

  // Dials, shakes hands, checks the pin and logs in by answering the one question.
  Error connect(const tunnelAnswer& answer, const ssh::KnownHosts& pin) {
    auto dialled = ssh::ClientConnection::Dial(ctx_, ends_.host, ends_.portNumber, kDialTimeout);
    if (!dialled) {
      const Error& err = dialled.error();
      return tunnelCommandError(label_,
                                Error::WithCause(fmt::format("ssh: connect to host {} port {}: {}",
                                                             ends_.host, ends_.port, err.message()),
                                                 err),
                                "");
    }
    conn_ = std::move(*dialled);
    // The handshake is bounded by its own deadline, not by the caller's context. Its end is a
    // connection timeout like the dial's, so that it is never taken for the caller's deadline.
    Context deadline = Context::Background().withTimeout(kHandshakeTimeout);
    // The registration lives until connect returns, so the deadline also covers the host key check
    // and the login answer.
    Context::Registration hook = conn_->shutDownWhenDone(deadline);
    // Asks at the moment of failure whether the deadline has passed, since the SSH error alone
    // would show just a broken connection.
    auto failed = [&](const Error& err) {
      Error why =
          deadline.err().failed() ? Error::WithCause(err.message() + ": i/o timeout", err) : err;
      return tunnelCommandError(label_, handshakeError(ends_.host, why), "");
    };
    // The limit passed is 30 + 1 = 31 seconds, one more than the deadline context has, so that the
    // context ends first and its timeout is the one reported.
    ssh::HandshakeStart start{
        kTunnelUser,
        std::chrono::duration_cast<std::chrono::seconds>(kHandshakeTimeout).count() + 1, false};
    if (Error err = conn_->handshake(start)) return failed(err);
    Outcome<ssh::PublicKey> presented = conn_->presentedHostKey();
    if (!presented) return failed(presented.error());
    // This must stay before the question is answered: the answer may be the one-time password,
    // which a server with another host key must not receive.
    if (Error refused = pin.check(ends_.host, ends_.portNumber, *presented)) {
      return failed(refused);
    }
    if (Error err = conn_->answerOneQuestion(answer)) return failed(err);
    return {};
  }

  // From here the caller's context ends the link.
  Error forward() {
    // The link is created before the hook that points at it. The hook copies the context, so it
    // can read the error without going through this object.
    Link& link = link_.emplace(conn_->socket());
    linkHook_ = ctx_.onDone([&link, ctx = ctx_] { link.closeWith(ctx.err()); });
    if (Error err = conn_->listenForward(kForwardHost, remotePort_)) {
      // If the caller's context ended during the request, its error is reported in place of the
      // transport failure it caused.
      Error why = link.Cause(err);
      return tunnelCommandError(label_,
                                Error::WithCause(fmt::format("Error: remote port forwarding failed "
                                                             "for listen port {}: {}",
                                                             remotePort_, why.message()),
                                                 why),
                                "");
    }
    forwarding_ = true;
    return {};
  }

  // Runs the tunnel command and sends it the session line.
  Error startCommand(const std::string& line) {
    exec_ = ssh::ClientChannel::OpenSession(*conn_);
    // No command has run yet, so there is no diagnostic to add.
    if (!exec_) return tunnelCommandError(label_, link_->Cause(transportError()), "");
    // The order matters: the command must be started before it can take the line, and the end of
    // input tells it that no more follows. The first step that fails skips the rest.
    if (!exec_->exec(std::string(kTunnelCommand)) || !exec_->write(line) || !exec_->sendEof()) {
      return commandFailed(transportError());
    }
    return {};
  }

  // Until the tunnel command ends or the link is lost.
  Error run() {
    const KeepAlive alive = tunnelKeepAlive();
    // A zero or negative interval or count turns probing off.
    const bool probing = alive.interval > Duration::zero() && alive.countMax > 0;
    auto nextProbe = Clock::now() + alive.interval;
    for (;;) {
      // Tested at the start of a pass because a callback may have closed the link during the
      // previous one; commandFailed then reports the recorded cause.
      if (link_->closed() || conn_->closed()) return commandFailed(transportError());
      if (probing && Clock::now() >= nextProbe) {
        probe(alive);
        // Counted from the end of the probe, so a slow reply does not lead to an immediate second
        // one. The new pass looks at the link first, which the probe may have closed.
        nextProbe = Clock::now() + alive.interval;
        continue;
      }
      acceptForwardings();
      pumpForwards();
      // An engaged optional ends the loop even when the error in it is empty, which is how a
      // successful command is reported.
      if (std::optional<Error> ended = drainCommand()) return *ended;
      waitForActivity();
    }
  }

 private:
  static constexpr const char* kForwardHost = "127.0.0.1";

  // The probe waits for its reply here; a server that answers nothing for `countMax` intervals
  // is dropped by the probe's own deadline.
  void probe(const KeepAlive& alive) {
    // One deadline covers all the allowed intervals: 15 seconds and a count of 3 give a single
    // wait of 45 seconds. Forwarded data stands still during that wait.
    Context probe = ctx_.withTimeout(alive.interval * alive.countMax);
    Context::Registration hook =
        probe.onDone([link = &*link_, probe, ctx = ctx_, host = ends_.host] {
          // The probe's context derives from the caller's and ends with it, so the caller's
          // context is asked first; otherwise its own deadline would be reported as a silent
          // server.
          if (ctx.err().failed()) {
            link->closeWith(ctx.err());
          } else if (probe.err().is(ErrDeadlineExceeded)) {
            link->closeWith(Error::New(fmt::format("Timeout, server {} not responding.", host)));
          }
        });
    conn_->sendKeepAlive();
    // Released before the cancel, so that ending a probe that was answered does not run the
    // callback.
    hook.release();
    probe.cancel();
  }

  // New forwarded connections: each is carried to the helper, or closed when it cannot be.
  void acceptForwardings() {
    // Takes at most one new connection per pass; others wait for the next pass.
    std::unique_ptr<ssh::ClientChannel> channel = ssh::ClientChannel::AcceptForward(*conn_);
    if (!channel) return;
    // The dial runs on the loop's thread, so the other connections wait for it, up to the 30
    // seconds allowed.
    Outcome<int> helper =
        ssh::dialTCP(ctx_, ends_.helperHost, ends_.helperPort, kHelperConnectTimeout);
    // The descriptor passes to UniqueFd at once, and from then on erasing the Forward closes it.
    if (helper) forwards_.push_back(Forward{UniqueFd(*helper), std::move(channel)});
  }

  // Both copy directions of every forwarded connection; when either ends, both close.
  void pumpForwards() {
    for (auto it = forwards_.begin(); it != forwards_.end();) {
      bool done = !toHelper(*it) || !fromHelper(*it);
      // erase returns the following element, so the walk goes on correctly after a removal.
      it = done ? forwards_.erase(it) : std::next(it);
    }
  }

  // False once the forwarded connection is over.
  bool toHelper(Forward& f) {
    int n = f.channel->readSome(buffer_, false);
    // 0 means no data for now unless the channel is at its end; a negative result ends the
    // connection.
    if (n <= 0) return n == 0 && !f.channel->atEnd();
    std::size_t sent = 0;
    while (sent < static_cast<std::size_t>(n)) {
      // send may take part of the data: of 32768 bytes it may accept 20000, and the next turn
      // offers the other 12768. MSG_NOSIGNAL turns a closed helper into an error here instead of a
      // SIGPIPE that could end the process.
      ssize_t w = ::send(f.helper.get(), buffer_.data() + sent, static_cast<std::size_t>(n) - sent,
                         MSG_NOSIGNAL);
      if (w <= 0) {
        if (w < 0 && errno == EINTR) continue;
        return false;
      }
      sent += static_cast<std::size_t>(w);
    }
    return true;
  }

  bool fromHelper(Forward& f) {
    // MSG_DONTWAIT keeps a quiet helper from stopping the loop. No data yet or an interrupted call
    // counts as still open; a result of 0 means that the helper has closed, and ends the
    // connection.
    ssize_t r = ::recv(f.helper.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (r > 0)
      return f.channel->write(std::string_view(buffer_.data(), static_cast<std::size_t>(r)));
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }

  // The tunnel command: its output is discarded, its explanation kept. Once it has ended, how
  // it ended.
  std::optional<Error> drainCommand() {
    keepDiagnostic();
    // Read until nothing is left, so that output nobody wants does not fill the channel and block
    // the command.
    while (exec_->readSome(buffer_, false) > 0) {
    }
    const ssh::ClientChannel::Exit& exit = exec_->exit();
    // The command counts as running while there is no status, no signal and no closing of the
    // channel.
    if (!exit.status && !exit.signalled && !exit.closed && !exec_->closed()) return std::nullopt;
    // Read once more, because the last words of the command may have arrived after the first read
    // and just before its end.
    keepDiagnostic();
    // A status is the most exact answer and is tested first, then a signal; a channel that closed
    // with neither is an error too.
    if (exit.status && *exit.status == 0) return Error{};
    if (exit.status) return commandFailed(Error::New(fmt::format("exit status {}", *exit.status)));
    if (exit.signalled) return commandFailed(Error::New("remote command killed by a signal"));
    return commandFailed(
        Error::New("wait: remote command exited without exit status or exit signal"));
  }

  // Goes on reading after the diagnostic is full: boundedDiagnostic drops the surplus, and the
  // command is not held up by unread messages.
  void keepDiagnostic() {
    for (;;) {
      int n = exec_->readSome(buffer_, true);
      if (n <= 0) break;
      diagnostic_.write(std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
    }
  }

  void waitForActivity() {
    std::vector<pollfd> fds;
    // The result of the poll is not needed, since the next pass tries each source without waiting
    // for data. The time limit lets the loop reach its probe time on an idle tunnel.
    fds.push_back({conn_->pollFd(), POLLIN, 0});
    for (const Forward& f : forwards_) fds.push_back({f.helper.get(), POLLIN, 0});
    ::poll(fds.data(), fds.size(), kTunnelPollMillis);
  }

  Error transportError() const {
    std::string why = conn_->lastError();
    return Error::New(!why.empty() ? why : "connection lost");
  }

  Error commandFailed(const Error& err) const {
    // Joins the three sources of an explanation: the label, the link's recorded cause or else err,
    // and what the command wrote.
    return tunnelCommandError(label_, link_->Cause(err), diagnostic_.text());
  }

  const Context& ctx_;
  std::string_view label_;
  const tunnelEndpoints& ends_;
  int remotePort_;
  // Declared before the link, hook, forwards and command channel, and therefore destroyed after
  // them, since they work on this connection.
  std::unique_ptr<ssh::ClientConnection> conn_;
  // The context's hook points at the link, so the hook is released before the link goes.
  std::optional<Link> link_;
  std::optional<Context::Registration> linkHook_;
  bool forwarding_ = false;
  std::list<Forward> forwards_;
  std::unique_ptr<ssh::ClientChannel> exec_;
  boundedDiagnostic diagnostic_;
  // Shared by the copy directions and the command's streams. This works because the steps run one
  // after another and each uses up its data before the next read.
  std::vector<char> buffer_ = std::vector<char>(kCopyChunk);
};

}  // namespace

Error runSSHTunnel(const Context& ctx, std::string_view label, const tunnelAnswer& answer,
                   const TunnelSpec& spec) {
  Outcome<tunnelEndpoints> ends = resolveTunnel(spec);
  if (!ends) return ends.error();
  // The keys are trimmed here because validation tolerates outer white space, which would
  // otherwise end up in the line.
  Outcome<std::string> line =
      EncodeTunnelSession(TunnelSession{std::string(kTunnelSessionSchema), spec.DeployRequestID,
                                        std::string(trimSpace(spec.Helper.HostPublicKey)),
                                        std::string(trimSpace(spec.ReconnectPublicKey))});
  if (!line) return line.error();
  Outcome<ssh::KnownHosts> pin = ssh::KnownHosts::Load(ends->knownHosts);
  if (!pin) return wrap(fmt::format("{}: pinned known_hosts", label), pin.error());

  TunnelLoop tunnel(ctx, label, *ends, spec.RemotePort);
  if (Error err = tunnel.connect(answer, *pin)) return err;
  // The server's port is listening before the command starts, so the command can use the tunnel
  // from its first moment.
  if (Error err = tunnel.forward()) return err;
  if (Error err = tunnel.startCommand(*line)) return err;
  return tunnel.run();
}

Error RunActivationTunnel(const Context& ctx, const TunnelSpec& spec,
                          std::span<const std::uint8_t> password) {
  std::string_view text(reinterpret_cast<const char*>(password.data()), password.size());
  if (password.empty() || password.size() > kOTPLimit ||
      text.find_first_of("\r\n") != std::string_view::npos) {
    return Error::New("bootstrap OTP must contain 1..1024 bytes without newlines");
  }
  // The answer function holds a reference to this copy, which is enough because runSSHTunnel
  // returns only after the tunnel has ended. The text of the question is ignored.
  SecretBytes copy(text);
  return runSSHTunnel(
      ctx, "bootstrap SSH tunnel",
      [&copy](std::string_view) -> Outcome<std::string> { return std::string(copy.view()); }, spec);
}

Outcome<ssh::Ed25519KeyPair> loadReconnectSigner(const std::string& path) {
  const std::string clean = foundation::cleanPath(trimSpace(path));
  if (clean.empty() || clean.front() != '/') {
    return fail(Error::New("reconnect private key path must be absolute"));
  }
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link is seen as a link and fails the
  // regular-file test.
  if (::lstat(clean.c_str(), &st) != 0) return fail(pathError("lstat", clean, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error::New("reconnect private key must be a regular file"));
  if (Error err = foundation::Verify(clean)) {
    return fail(wrap("reconnect private key must be owner-only", err));
  }
  // Links are refused again at the read, as the path may have changed since the check above.
  auto raw = ssh::readKeyFile(clean, Links::Refuse);
  if (!raw) return fail(raw.error());
  auto pair = ssh::decodeOpenSSHEd25519(*raw);
  if (!pair) return fail(Error::New("reconnect private key must be unencrypted Ed25519"));
  return pair;
}

Error RunReconnectTunnel(const Context& ctx, const std::string& privateKeyPath,
                         const TunnelSpec& spec) {
  auto signer = loadReconnectSigner(privateKeyPath);
  if (!signer) return signer.error();
  auto bound = ssh::parseAuthorizedKey(trimSpace(spec.ReconnectPublicKey));
  // Compares the encoded keys, so a comment or spacing in the spec's line makes no difference. A
  // key other than the one named in the tunnel session is refused before dialling.
  if (!bound || bound->key.blob != ssh::ed25519PublicKey(signer->publicKey).blob) {
    return Error::New("reconnect private key does not match tunnel binding");
  }
  const ssh::Ed25519KeyPair& key = *signer;
  return runSSHTunnel(
      ctx, "reconnect SSH tunnel",
      [&key, &spec](std::string_view question) -> Outcome<std::string> {
        // The signature covers the same deploy request ID that the session line carries, and the
        // question supplies the nonce.
        return EncodeReconnectResponse(question, spec.DeployRequestID, &key);
      },
      spec);
}

}  // namespace vantle::activation
