// The activated client profile ("client-profile.json"): which server an installation belongs
// to, how to reach it, which identity and pin file to use and where its local data lives. The
// program only reads and checks profiles; whoever sets an installation up writes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace vantle::foundation {

inline constexpr std::string_view ProfileSchema = "vantle.client-profile/v1";
inline constexpr Duration DefaultSessionTimeout = std::chrono::minutes(30);
inline constexpr Duration MinSessionTimeout = std::chrono::minutes(1);
inline constexpr Duration MaxSessionTimeout = std::chrono::hours(24);

struct Profile {
  std::string Schema;
  std::string ServerID;
  std::string DisplayName;
  std::string Address;
  std::string ClientID;
  std::string IdentityFile;
  std::string KnownHosts;
  std::int64_t SSHPort = 0;
  std::string ServiceURL;
  std::string ServiceWC;
  std::string RelativeViewPath;
  std::string CachePath;
  // Held in memory only; the file carries them as duration text ("poll_interval" and
  // "session_timeout").
  Duration PollInterval{0};
  Duration SessionTimeout{0};  // zero: unset

  // Reads, decodes and validates one profile file. Decoding looks at the first 1 MiB only,
  // refuses members it does not know (names match in any letter case) and anything but white
  // space after the object.
  static Outcome<Profile> Load(const std::string& path);

  // The field rules; the first that fails gives its fixed message.
  Error Validate() const;

  // The time limit of Subversion runs: SessionTimeout when set, else DefaultSessionTimeout.
  Duration SVNTimeout() const;
};

// Encodes a server profile identifier as one directory name that is valid everywhere: "+" and
// the characters some file systems refuse (: * ? " < > | and controls) become "+XX", a final dot
// or space is escaped, and so is the first byte of a reserved device name (CON gives +43ON).
// Invalid UTF-8 bytes become U+FFFD. Only an empty identifier fails; callers refuse slashes,
// backslashes, "." and ".." beforehand.
Outcome<std::string> StateDirName(std::string_view serverID);

}  // namespace vantle::foundation
