#include "activation/tunnel.h"

#include <arpa/inet.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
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
#include "base/json_record.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "foundation/portable_path.h"
#include "foundation/private_file.h"
#include "ssh/dial.h"
#include "ssh/handshake.h"
#include "ssh/known_hosts.h"
#include "ssh/openssh_key.h"

namespace vantle::activation {

namespace {

constexpr Duration kDialTimeout = std::chrono::seconds(30);
constexpr Duration kHandshakeTimeout = std::chrono::seconds(30);
constexpr Duration kHelperConnectTimeout = std::chrono::seconds(30);
constexpr int kPollMillis = 20;
constexpr std::size_t kCopyChunk = 32 * 1024;

bool bareEd25519(std::string_view line) { return ssh::isBareEd25519(trimSpace(line)); }

// The watched link. The first reason to close it is its cause; closing shuts the TCP connection
// down, which fails whatever the session's owner is waiting on.
class Link {
 public:
  explicit Link(std::shared_ptr<GuardedSocket> socket) : socket_(std::move(socket)) {}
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
  if (err.message().find("unable to authenticate") != std::string::npos) {
    return Error::WithCause(
        fmt::format("{}: Permission denied (keyboard-interactive): {}", host, err.message()), err);
  }
  return err;
}

// The keyboard-interactive exchange: exactly one question, answered once. Rounds without
// questions are acknowledged with no answers. The lock keeps the single-answer rule even if the
// library ever ran rounds concurrently.
Error oneQuestion(ssh_session s, const tunnelAnswer& answer) {
  static const Error kDenied = Error::New("Permission denied (keyboard-interactive).");
  std::mutex mu;
  bool answered = false;
  for (;;) {
    int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
      return Error::New(
          "ssh: handshake failed: ssh: unable to authenticate, attempted methods "
          "[none keyboard-interactive], no supported methods remain");
    }
    if (rc != SSH_AUTH_INFO) return Error::New(ssh_get_error(s));
    std::lock_guard lock(mu);
    int n = ssh_userauth_kbdint_getnprompts(s);
    if (n == 0) continue;
    if (n != 1 || answered) return kDenied;
    answered = true;
    char echo = 0;
    const char* prompt = ssh_userauth_kbdint_getprompt(s, 0, &echo);
    Outcome<std::string> reply = answer(prompt != nullptr ? prompt : "");
    if (!reply) return reply.error();
    int set = ssh_userauth_kbdint_setanswer(s, 0, reply->c_str());
    std::fill(reply->begin(), reply->end(), '\0');
    if (set < 0) return Error::New(ssh_get_error(s));
  }
}

// One forwarded connection: the server's channel and the TCP connection to the helper.
struct Forward {
  ssh_channel channel = nullptr;
  int helper = -1;
  ~Forward() {
    if (channel != nullptr) {
      ssh_channel_close(channel);
      ssh_channel_free(channel);
    }
    if (helper >= 0) ::close(helper);
  }
};

struct ExecState {
  std::optional<int> status;
  bool signalled = false;
  bool closed = false;
};

void onExitStatus(ssh_session, ssh_channel, int status, void* user) {
  static_cast<ExecState*>(user)->status = status;
}
void onExitSignal(ssh_session, ssh_channel, const char*, int, const char*, const char*,
                  void* user) {
  static_cast<ExecState*>(user)->signalled = true;
}
void onClose(ssh_session, ssh_channel, void* user) { static_cast<ExecState*>(user)->closed = true; }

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
  if (!bareEd25519(HelperHostPublicKey)) {
    return Error::New("helper_host_public_key must be one bare ssh-ed25519 key");
  }
  if (!bareEd25519(ReconnectPublicKey)) {
    return Error::New("reconnect_public_key must be one bare ssh-ed25519 key");
  }
  return {};
}

Outcome<std::string> EncodeTunnelSession(const TunnelSession& session) {
  if (Error err = session.Validate()) return fail(err);
  return encodeJson(session, JsonLayout::Compact) + "\n";
}

std::size_t boundedDiagnostic::write(std::string_view bytes) {
  if (data_.size() < limit_) data_.append(bytes.substr(0, limit_ - data_.size()));
  return bytes.size();
}

std::string boundedDiagnostic::text() const {
  return std::string(trimSpace(replaceInvalidUTF8(data_)));
}

Error tunnelCommandError(std::string_view label, const Error& err, std::string_view diagnostic) {
  if (!diagnostic.empty()) {
    return Error::WithCause(fmt::format("{}: {}: {}", label, err.message(), diagnostic), err);
  }
  return wrap(label, err);
}

KeepAlive& tunnelKeepAlive() {
  static KeepAlive values;
  return values;
}

Outcome<tunnelEndpoints> resolveTunnel(const TunnelSpec& spec) {
  if (Error err = spec.Server.validate()) return fail(err);
  TunnelSession session{std::string(kTunnelSessionSchema), spec.DeployRequestID,
                        spec.Helper.HostPublicKey, spec.ReconnectPublicKey};
  if (Error err = session.Validate()) return fail(err);
  if (spec.RemotePort < 1 || spec.RemotePort > 65535) {
    return fail(Error::New("bootstrap remote port is outside 1..65535"));
  }
  const std::string& helper = spec.Helper.Address;
  std::string_view helperHost, helperPort;
  {
    std::size_t colon = helper.rfind(':');
    if (colon == std::string::npos) {
      return fail(wrap("helper endpoint",
                       Error::New(fmt::format("address {}: missing port in address", helper))));
    }
    helperHost = std::string_view(helper).substr(0, colon);
    helperPort = std::string_view(helper).substr(colon + 1);
    if (helperHost.size() >= 2 && helperHost.front() == '[' && helperHost.back() == ']') {
      helperHost = helperHost.substr(1, helperHost.size() - 2);
    }
  }
  std::string hostText(helperHost);
  in_addr v4{};
  in6_addr v6{};
  bool loopback = false;
  if (inet_pton(AF_INET, hostText.c_str(), &v4) == 1) {
    loopback = (ntohl(v4.s_addr) >> 24) == 127;
  } else if (inet_pton(AF_INET6, hostText.c_str(), &v6) == 1) {
    loopback = IN6_IS_ADDR_LOOPBACK(&v6);
  }
  if (!loopback) return fail(Error::New("reverse tunnel destination must be loopback"));
  std::optional<int> port = portNumber(helperPort);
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

// One thread owns the SSH session from the dial to the release: the SSH library is not safe for
// concurrent use of one session, and the forwarding, both copy directions of every forwarded
// connection, the tunnel command's streams and the keep-alive probes all go through it. So they
// run as steps of one loop on the caller's thread instead of threads of their own; only the
// context's callbacks (its end, a probe's deadline) run elsewhere, and they touch nothing but
// the link, which shuts the socket down and records why.
Error runSSHTunnel(const Context& ctx, std::string_view label, const tunnelAnswer& answer,
                   const TunnelSpec& spec) {
  Outcome<tunnelEndpoints> ends = resolveTunnel(spec);
  if (!ends) return ends.error();
  Outcome<std::string> line =
      EncodeTunnelSession(TunnelSession{std::string(kTunnelSessionSchema), spec.DeployRequestID,
                                        std::string(trimSpace(spec.Helper.HostPublicKey)),
                                        std::string(trimSpace(spec.ReconnectPublicKey))});
  if (!line) return line.error();
  Outcome<ssh::KnownHosts> pin = ssh::KnownHosts::Load(ends->knownHosts);
  if (!pin) return wrap(fmt::format("{}: pinned known_hosts", label), pin.error());

  const int port = ends->portNumber;
  Outcome<int> fd = ssh::dialTCP(ctx, ends->host, port, kDialTimeout);
  if (!fd) {
    return tunnelCommandError(
        label,
        Error::WithCause(fmt::format("ssh: connect to host {} port {}: {}", ends->host, ends->port,
                                     fd.error().message()),
                         fd.error()),
        "");
  }
  auto socket = std::make_shared<GuardedSocket>(*fd);

  // Released in reverse order of this list on every way out: session, forwarding, link, SSH
  // connection, socket.
  struct Resources {
    std::shared_ptr<GuardedSocket> socket;
    int fd = -1;         // the socket, owned by `socket`
    int libraryFd = -1;  // the SSH library's copy of it
    ssh_session ssh = nullptr;
    // The context's hook points at the link, so the hook is released before the link goes.
    std::optional<Link> link;
    std::optional<Context::Registration> linkHook;
    bool forwarding = false;
    std::string forwardHost;
    int forwardPort = 0;
    std::list<Forward> forwards;
    ssh_channel exec = nullptr;
    ~Resources() {
      if (exec != nullptr) {
        ssh_channel_close(exec);
        ssh_channel_free(exec);
      }
      forwards.clear();
      if (forwarding && ssh != nullptr && ssh_is_connected(ssh) != 0) {
        ssh_channel_cancel_forward(ssh, forwardHost.c_str(), forwardPort);
      }
      if (linkHook) linkHook->release();
      if (ssh != nullptr) {
        ssh_disconnect(ssh);
        ssh_free(ssh);
      }
      ssh::closeSocketCopy(libraryFd, fd);
      socket->close();
    }
  } res{socket, *fd};

  // The handshake is bounded by its own deadline, not by the caller's context. Its end is a
  // connection timeout like the dial's, so that it is never taken for the caller's deadline.
  {
    Context deadline = Context::Background().withTimeout(kHandshakeTimeout);
    Context::Registration hook = deadline.onDone([socket] { socket->shutdown(); });
    auto failed = [&](const Error& err) {
      Error why = deadline.err() ? Error::WithCause(err.message() + ": i/o timeout", err) : err;
      return tunnelCommandError(label, handshakeError(ends->host, why), "");
    };
    res.ssh = ssh_new();
    if (res.ssh == nullptr) return failed(Error::New("cannot create SSH session"));
    ssh::HandshakeStart start{
        kTunnelUser,
        std::chrono::duration_cast<std::chrono::seconds>(kHandshakeTimeout).count() + 1, false};
    if (Error err = ssh::startHandshake(res.ssh, *fd, start, res.libraryFd)) return failed(err);
    Outcome<ssh::PublicKey> presented = ssh::presentedHostKey(res.ssh);
    if (!presented) return failed(presented.error());
    if (Error refused = pin->check(ends->host, port, *presented)) return failed(refused);
    if (Error err = oneQuestion(res.ssh, answer)) return failed(err);
  }

  Link& link = res.link.emplace(socket);
  res.linkHook = ctx.onDone([&link, ctx] { link.closeWith(ctx.err()); });
  auto transportError = [&]() -> Error {
    const char* why = ssh_get_error(res.ssh);
    return Error::New(why != nullptr && *why != '\0' ? why : "connection lost");
  };

  res.forwardHost = "127.0.0.1";
  res.forwardPort = static_cast<int>(spec.RemotePort);
  int bound = 0;
  if (ssh_channel_listen_forward(res.ssh, res.forwardHost.c_str(), res.forwardPort, &bound) !=
      SSH_OK) {
    Error why = link.Cause(Error::New(ssh_get_error(res.ssh)));
    return tunnelCommandError(label,
                              Error::WithCause(fmt::format("Error: remote port forwarding failed "
                                                           "for listen port {}: {}",
                                                           spec.RemotePort, why.message()),
                                               why),
                              "");
  }
  res.forwarding = true;

  ExecState exec;
  ssh_channel_callbacks_struct callbacks{};
  res.exec = ssh_channel_new(res.ssh);
  if (res.exec == nullptr || ssh_channel_open_session(res.exec) != SSH_OK) {
    return tunnelCommandError(label, link.Cause(transportError()), "");
  }
  ssh_callbacks_init(&callbacks);
  callbacks.userdata = &exec;
  callbacks.channel_exit_status_function = onExitStatus;
  callbacks.channel_exit_signal_function = onExitSignal;
  callbacks.channel_close_function = onClose;
  ssh_set_channel_callbacks(res.exec, &callbacks);

  boundedDiagnostic diagnostic;
  auto commandFailed = [&](const Error& err) {
    return tunnelCommandError(label, link.Cause(err), diagnostic.text());
  };
  if (ssh_channel_request_exec(res.exec, std::string(kTunnelCommand).c_str()) != SSH_OK ||
      ssh_channel_write(res.exec, line->data(), static_cast<uint32_t>(line->size())) < 0 ||
      ssh_channel_send_eof(res.exec) != SSH_OK) {
    return commandFailed(transportError());
  }

  const KeepAlive alive = tunnelKeepAlive();
  const bool probing = alive.interval > Duration::zero() && alive.countMax > 0;
  auto nextProbe = Clock::now() + alive.interval;
  std::vector<char> buffer(kCopyChunk);
  const std::string& helperHost = ends->helperHost;
  const int helperPort = ends->helperPort;

  for (;;) {
    if (link.closed() || (ssh_get_status(res.ssh) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
      return commandFailed(transportError());
    }
    if (probing && Clock::now() >= nextProbe) {
      // The probe waits for its reply here; a server that answers nothing for `countMax`
      // intervals is dropped by the probe's own deadline.
      Context probe = ctx.withTimeout(alive.interval * alive.countMax);
      Context::Registration hook = probe.onDone([&link, probe, ctx, host = ends->host] {
        if (ctx.err()) {
          link.closeWith(ctx.err());
        } else if (probe.err().is(ErrDeadlineExceeded)) {
          link.closeWith(Error::New(fmt::format("Timeout, server {} not responding.", host)));
        }
      });
      ssh_send_keepalive(res.ssh);
      hook.release();
      probe.cancel();
      nextProbe = Clock::now() + alive.interval;
      continue;
    }

    // New forwarded connections: each is carried to the helper, or closed when it cannot be.
    int destination = 0;
    char* originator = nullptr;
    int originatorPort = 0;
    if (ssh_channel channel =
            ssh_channel_open_forward_port(res.ssh, 0, &destination, &originator, &originatorPort)) {
      if (originator != nullptr) ssh_string_free_char(originator);
      Forward& f = res.forwards.emplace_back();
      f.channel = channel;
      Outcome<int> conn = ssh::dialTCP(ctx, helperHost, helperPort, kHelperConnectTimeout);
      if (!conn) {
        res.forwards.pop_back();
      } else {
        f.helper = *conn;
      }
    }

    // Both copy directions of every forwarded connection; when either ends, both close.
    for (auto it = res.forwards.begin(); it != res.forwards.end();) {
      bool done = false;
      int n = ssh_channel_read_nonblocking(it->channel, buffer.data(),
                                           static_cast<uint32_t>(buffer.size()), 0);
      if (n > 0) {
        std::size_t sent = 0;
        while (sent < static_cast<std::size_t>(n)) {
          ssize_t w = ::send(it->helper, buffer.data() + sent, static_cast<std::size_t>(n) - sent,
                             MSG_NOSIGNAL);
          if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            done = true;
            break;
          }
          sent += static_cast<std::size_t>(w);
        }
      } else if (n == SSH_ERROR || n == SSH_EOF || ssh_channel_is_eof(it->channel) != 0 ||
                 ssh_channel_is_closed(it->channel) != 0) {
        done = true;
      }
      if (!done) {
        ssize_t r = ::recv(it->helper, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (r > 0) {
          if (ssh_channel_write(it->channel, buffer.data(), static_cast<uint32_t>(r)) < 0) {
            done = true;
          }
        } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          done = true;
        }
      }
      it = done ? res.forwards.erase(it) : std::next(it);
    }

    // The tunnel command: its output is discarded, its explanation kept.
    for (;;) {
      int n = ssh_channel_read_nonblocking(res.exec, buffer.data(),
                                           static_cast<uint32_t>(buffer.size()), 1);
      if (n <= 0) break;
      diagnostic.write(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    while (ssh_channel_read_nonblocking(res.exec, buffer.data(),
                                        static_cast<uint32_t>(buffer.size()), 0) > 0) {
    }
    if (exec.status || exec.signalled || exec.closed || ssh_channel_is_closed(res.exec) != 0) {
      for (;;) {
        int n = ssh_channel_read_nonblocking(res.exec, buffer.data(),
                                             static_cast<uint32_t>(buffer.size()), 1);
        if (n <= 0) break;
        diagnostic.write(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      }
      if (exec.status && *exec.status == 0) return {};
      if (exec.status)
        return commandFailed(Error::New(fmt::format("exit status {}", *exec.status)));
      if (exec.signalled) return commandFailed(Error::New("remote command killed by a signal"));
      return commandFailed(
          Error::New("wait: remote command exited without exit status or exit signal"));
    }

    std::vector<pollfd> fds;
    fds.push_back({ssh_get_fd(res.ssh), POLLIN, 0});
    for (const Forward& f : res.forwards) fds.push_back({f.helper, POLLIN, 0});
    ::poll(fds.data(), fds.size(), kPollMillis);
  }
}

Error RunActivationTunnel(const Context& ctx, const TunnelSpec& spec,
                          std::span<const std::uint8_t> password) {
  std::string_view text(reinterpret_cast<const char*>(password.data()), password.size());
  if (password.empty() || password.size() > kOTPLimit ||
      text.find_first_of("\r\n") != std::string_view::npos) {
    return Error::New("bootstrap OTP must contain 1..1024 bytes without newlines");
  }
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
  if (::lstat(clean.c_str(), &st) != 0) return fail(pathError("lstat", clean, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error::New("reconnect private key must be a regular file"));
  if (Error err = foundation::Verify(clean)) {
    return fail(wrap("reconnect private key must be owner-only", err));
  }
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
  if (!bound || bound->key.blob != ssh::ed25519PublicKey(signer->publicKey).blob) {
    return Error::New("reconnect private key does not match tunnel binding");
  }
  const ssh::Ed25519KeyPair& key = *signer;
  return runSSHTunnel(
      ctx, "reconnect SSH tunnel",
      [&key, &spec](std::string_view question) -> Outcome<std::string> {
        return EncodeReconnectResponse(question, spec.DeployRequestID, &key);
      },
      spec);
}

}  // namespace vantle::activation
