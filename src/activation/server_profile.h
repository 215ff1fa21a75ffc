// The server an activation works with, as the user names it on every activation command: a local
// identifier, the SSH address and the pin file. Everything activation keeps for that server lives
// under one private directory, the profile state root.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vantle::activation {

constexpr std::string_view kDefaultSSHPort = "22";

struct ServerProfile {
  std::string ID;              // local identifier; names the profile state root
  std::string Address;         // host, host:port, IPv6 in brackets with or without a port
  std::string KnownHostsPath;  // absolute path of the pin file

  // The first failing rule's fixed message.
  Error validate() const;
  // The dial address: host:port, or [host]:port for an IPv6 host. The profile must be valid.
  std::string hostAndPort() const;
};

// Host and port of a server address; the port is "22" when the address names none.
Outcome<std::pair<std::string, std::string>> splitServerAddress(std::string_view address);

// A TCP port number 1..65535 in plain decimal digits, or nullopt.
std::optional<int> portNumber(std::string_view text);

// The profile's private directory below `base`, created (with missing parents) owner-only.
Outcome<std::string> profileStateRoot(std::string_view base, const ServerProfile& profile);

// "/a/b/../pins" and "/a/pins" name the same pin file.
std::string cleanKnownHostsPath(std::string_view path);

}  // namespace vantle::activation
