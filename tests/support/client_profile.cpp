/*
 * Formats a JSON profile from the directory and port, writes it, then creates the key pair and the
 * known_hosts file that the profile names.
 */
#include "support/client_profile.h"

#include <fmt/format.h>

#include "support/cli_runner.h"

namespace vantle::testing {

std::string writeClientProfile(const TempDir& dir, int port) {
  std::string profile = dir / "client-profile.json";
  // In the format string {{ and }} come out as single braces; {0} is the directory and {1} the
  // port.
  writeFile(profile, fmt::format(R"({{
  "schema": "vantle.client-profile/v1",
  "server_id": "realm-a",
  "display_name": "Realm A",
  "address": "127.0.0.1",
  "client_id": "6f1c9a2e-0b7d-4e58-9a3c-2d4e6f809abc",
  "identity_file": "{0}/id_ed25519",
  "known_hosts": "{0}/known_hosts",
  "ssh_port": {1},
  "service_url": "svn+ssh://127.0.0.1/realm-a/service",
  "service_working_copy": "{0}/service",
  "relative_view_path": "view",
  "cache_path": "{0}/cache",
  "poll_interval": "30s"
}}
)",
                                 dir.path(), port));
  // ssh-keygen asks before replacing an existing key, so use a fresh directory for each call.
  mustRun("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", dir / "id_ed25519"});
  writeFile(dir / "known_hosts", "");
  return profile;
}

}  // namespace vantle::testing
