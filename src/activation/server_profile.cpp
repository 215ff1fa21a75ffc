/*
 * Checks the description of a server and derives from it the dial address and the private
 * directory for its state. splitServerAddress is the common reader of the address: validate() uses
 * it to judge, hostAndPort() to build the dial form. profileStateRoot validates first, because the
 * profile's ID names a directory that is then created on disk.
 */
#include "activation/server_profile.h"

#include <arpa/inet.h>

#include <optional>

#include "base/fs.h"
#include "base/host_port.h"
#include "base/integer.h"
#include "base/text.h"
#include "foundation/client_profile.h"
#include "foundation/portable_path.h"
#include "foundation/private_file.h"

namespace vantle::activation {
namespace {

bool isIPAddress(std::string_view text) {
  std::string s(text);
  // An IPv6 address needs the full 16 bytes, an IPv4 address 4 of them.
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool containsAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

}  // namespace

Outcome<std::pair<std::string, std::string>> splitServerAddress(std::string_view address) {
  if (address.empty()) return fail(Error::New("server address is required"));
  // Brackets without a port: "[::1]" gives host "::1" and port "22". A name inside brackets is
  // refused.
  if (address.front() == '[' && address.back() == ']') {
    std::string_view inner = address.substr(1, address.size() - 2);
    if (address.size() < 2 || !isIPAddress(inner)) {
      return fail(Error::New("server address is invalid"));
    }
    return std::pair{std::string(inner), std::string(kDefaultSSHPort)};
  }
  auto split = splitHostPort(address);
  if (!split) {
    // What does not split is still a host if it is a bare IP address, whose own colons separate no
    // port, or has no colon: "db1" gives "db1" and "22".
    if (isIPAddress(address) || address.find(':') == std::string_view::npos) {
      return std::pair{std::string(address), std::string(kDefaultSSHPort)};
    }
    return fail(Error::New("server address or port is invalid"));
  }
  if (split->host.empty()) return fail(Error::New("server address is invalid"));
  return std::pair{std::string(split->host), std::string(split->port)};
}

std::string cleanKnownHostsPath(std::string_view path) {
  return foundation::cleanPath(trimSpace(path));
}

Error ServerProfile::validate() const {
  std::string_view id = trimSpace(ID);
  // The length is given because the set contains a zero byte, at which a plain literal would end.
  // Refusing separators, "." and ".." keeps the ID from reading as a path.
  if (id.empty() || containsAny(id, std::string_view("/\\\0\r\n\t ", 8)) || id == "." ||
      id == "..") {
    return Error::New("server profile ID is invalid");
  }
  // Outer white space is refused here, whereas the ID is judged after trimming. '@', '/' and "://"
  // rule out user names, paths and URLs.
  if (trimSpace(Address) != Address ||
      containsAny(Address, std::string_view("\0\r\n\t /@?#", 10)) ||
      Address.find("://") != std::string::npos) {
    return Error::New("server address is invalid");
  }
  auto split = splitServerAddress(Address);
  if (!split) return split.error();
  // At most five digits: a profile's port is written as a port, not padded with zeros.
  if (split->second.size() > 5 || !portNumber(split->second)) {
    return Error::New("server port is invalid");
  }
  if (cleanKnownHostsPath(KnownHostsPath).front() != '/') {
    return Error::New("server known_hosts path must be absolute");
  }
  return {};
}

std::optional<int> portNumber(std::string_view text) {
  ParsedInteger port = parseInteger(text, {.sign = false, .min = 1, .max = 65535});
  if (!port) return std::nullopt;
  return static_cast<int>(port.value);
}

std::string ServerProfile::hostAndPort() const {
  auto split = splitServerAddress(Address);
  if (!split) return Address;
  const auto& [host, port] = *split;
  // A colon in the host means IPv6, and the brackets keep it apart from the port: "[::1]" becomes
  // "[::1]:22", "db1" becomes "db1:22".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

Outcome<std::string> profileStateRoot(std::string_view base, const ServerProfile& profile) {
  if (Error err = profile.validate()) return fail(err);
  if (base.empty() || base.front() != '/') {
    return fail(Error::New("server state root must be absolute"));
  }
  auto name = foundation::StateDirName(profile.ID);
  if (!name) return fail(name.error());
  std::string root = foundation::cleanPath(base);
  // A base of "/" already ends in a slash; "/srv" gets one before the directory name.
  if (root.back() != '/') root.push_back('/');
  root += *name;
  if (Error err = mkdirAll(root, 0700)) return fail(wrap("create server state root", err));
  // Checked once the directory exists; on failure the caller gets no path to write below.
  if (Error err = foundation::EnsureOwnDir(root)) {
    return fail(wrap("secure server state root", err));
  }
  return root;
}

}  // namespace vantle::activation
