// A channel endpoint: where and how one of the program's own SSH channels reaches the server.
// It is built and checked once from a Config, touches no network, owns no connection, and may
// be shared by any number of exchanges, one after another or at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "ssh/known_hosts.h"
#include "ssh/signer.h"

namespace vantle::ssh {

struct Config {
  std::string Address;       // host name or IP address, maybe bracketed; a port in it is ignored
  std::string IdentityFile;  // absolute path of the Ed25519 private key
  std::string KnownHosts;    // absolute path of the pin file
  std::int64_t Port = 0;
  Duration Timeout{0};  // below 1 ns: the channel's default
};

// What sets one channel apart: its account, its command, its default timeout and the words of
// its errors. Each channel has one constant of this type.
struct Channel {
  std::string_view user;
  std::string_view command;
  Duration defaultTimeout;
  // Construction refusals, in the order they are checked; the %w forms are prefixes.
  std::string_view pathsNotAbsolute;
  std::string_view portInvalid;
  std::string_view addressInvalid;
  std::string_view readIdentity;
  std::string_view identityNotEd25519;
  std::string_view loadPin;
  // Exchange failures, prefixes of ": %w".
  std::string_view connect;
  std::string_view handshake;
  std::string_view start;
  // Set on channels that report a refused identity apart: when the pin accepted the host key
  // and the server then denied the key, the error is this one, ": " and the server's denial.
  const Error* identityRefused = nullptr;
  // Without a connection deadline the caller's context alone bounds the exchange (the timeout
  // then bounds only the TCP connect).
  bool connectionDeadline = true;
  // How much of the command's standard error is kept.
  std::size_t stderrLimit = 65536;
};

// How a server's host key is judged: against a pin file under the dial address, or against one
// pinned key (a mismatch then fails with the given error).
class HostKeyCheck {
 public:
  static HostKeyCheck File(KnownHosts pin);
  static HostKeyCheck Key(PublicKey key, Error mismatch);
  Error check(std::string_view host, int port, const PublicKey& key) const;

 private:
  std::shared_ptr<const KnownHosts> file_;
  PublicKey key_;
  Error mismatch_;
};

class Endpoint {
 public:
  // Checks, in order: absolute paths, port, address, identity read and parsed as Ed25519 (the
  // raw bytes wiped at once), pin file loaded; nothing later runs after a failure.
  static Outcome<Endpoint> New(const Config& config, const Channel& channel);
  // For channels that find their key and pin elsewhere (activation); the host is a bare name or
  // IP address, already checked by the caller.
  static Endpoint Make(const Channel& channel, std::string host, int port, Duration timeout,
                       std::shared_ptr<const Signer> signer, HostKeyCheck hostKeys);

  const Channel& channel() const { return channel_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // host:port, or [host]:port for an IPv6 host.
  const std::string& address() const { return address_; }
  Duration timeout() const { return timeout_; }
  const Signer& signer() const { return *signer_; }
  const HostKeyCheck& hostKeys() const { return *hostKeys_; }

 private:
  Channel channel_;
  std::string host_;
  int port_ = 0;
  std::string address_;
  Duration timeout_{0};
  std::shared_ptr<const Signer> signer_;
  std::shared_ptr<const HostKeyCheck> hostKeys_;
};

}  // namespace vantle::ssh
