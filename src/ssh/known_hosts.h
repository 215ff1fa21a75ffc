// The host-key pin: an OpenSSH known_hosts file, read once and then only consulted. A server's
// key is accepted when a line for the server's name carries exactly that key and no revocation
// names the key. Names are matched the way OpenSSH matches them: port 22 under the host alone,
// any other port as "[host]:port", comma-separated patterns with "*" and "?" and "!" negation,
// letter case ignored, and hashed names ("|1|salt|hash", HMAC-SHA1 of the name).
//
// A pin file is a security record, so a line that cannot be read fails the load instead of
// being skipped: a garbled "@revoked" line must never quietly stop revoking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantle::ssh {

// A public key in its SSH wire encoding; the type is the name inside the encoding.
struct PublicKey {
  std::string type;
  std::vector<std::uint8_t> blob;
};

// Why the pin refused a key; carried as the payload of the refusal, so that channels with their
// own wording (the activation tunnel's) can tell the cases apart.
enum class HostKeyProblem {
  Unknown,  // no line names the host
  Changed,  // lines name the host, none with this key
  Revoked,  // a "@revoked" line carries this key
};
struct HostKeyRefusal {
  HostKeyProblem problem;
};

// The name under which the pin is looked up for a host and port.
std::string knownHostsName(std::string_view host, int port);

class KnownHosts {
 public:
  // Errors: the file system's ("open /p: ...") or "<path>:<line>: <what is wrong>".
  static Outcome<KnownHosts> Load(const std::string& path);

  // Empty when the pin accepts `key` for the server at host:port; otherwise an error carrying a
  // HostKeyRefusal.
  Error check(std::string_view host, int port, const PublicKey& key) const;

 private:
  enum class Marker { None, Revoked, CertAuthority };
  struct Line {
    Marker marker = Marker::None;
    std::string patterns;            // comma-separated, when not hashed
    std::vector<std::uint8_t> salt;  // hashed entry: salt and HMAC-SHA1 of the name
    std::vector<std::uint8_t> hash;
    PublicKey key;
    bool names(std::string_view name) const;
  };
  static Outcome<Line> parseLine(std::string_view text);

  std::vector<Line> lines_;
};

}  // namespace vantle::ssh
