// An activated client profile for command tests that need one but no realm behind it.
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace vantle::testing {

// Writes `dir`/client-profile.json for server "realm-a" at 127.0.0.1:`port`, with a new
// unencrypted Ed25519 identity at `dir`/id_ed25519 and an empty pin file at `dir`/known_hosts, so
// that a command gets as far as its first connection. Returns the profile's path.
std::string writeClientProfile(const TempDir& dir, int port);

}  // namespace vantle::testing
