// The start that every pinned connection shares, whatever it logs in with: the library reads no
// configuration, offers and accepts only Ed25519 host keys, runs over a socket that the caller
// dialled, and reports the host key it was shown so that the caller's pin can judge it.
#pragma once

#include <libssh/libssh.h>

#include <string_view>

#include "base/error.h"
#include "ssh/known_hosts.h"

namespace vantle::ssh {

struct HandshakeStart {
  std::string_view user;
  // The library's own bound on the key exchange; the caller's deadline is kept by its
  // cancellation hook, so this must not end first.
  long connectSeconds = 0;
  // Also restricts the keys that a public-key login may offer to Ed25519.
  bool publicKeyLogin = false;
};

// Sets the options, hands the library a copy of `socket` (copySocketForLibrary) and runs the key
// exchange. `libraryFd` receives the copy, or -1 when none was handed over; after ssh_free the
// caller passes it to closeSocketCopy. Errors carry the library's own text.
Error startHandshake(ssh_session s, int socket, const HandshakeStart& start, int& libraryFd);

// The host key the server presented in the key exchange.
Outcome<PublicKey> presentedHostKey(ssh_session s);

// A key's type and wire encoding; `exportFailure` is the error when the library cannot encode it.
Outcome<PublicKey> publicKeyOf(ssh_key key, std::string_view exportFailure);

}  // namespace vantle::ssh
