#include "ssh/handshake.h"

#include <unistd.h>

#include <string>

#include "base/base64.h"
#include "ssh/dial.h"
#include "ssh/handles.h"

namespace vantle::ssh {
namespace {

constexpr const char* kHostKeyAlgorithm = "ssh-ed25519";

Error libraryError(ssh_session s) { return Error::New(ssh_get_error(s)); }

}  // namespace

Error startHandshake(ssh_session s, int socket, const HandshakeStart& start, int& libraryFd) {
  libraryFd = -1;
  bool noConfig = false;
  std::string user(start.user);
  long seconds = start.connectSeconds;
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &noConfig) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_USER, user.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, kHostKeyAlgorithm) != SSH_OK ||
      (start.publicKeyLogin &&
       ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kHostKeyAlgorithm) != SSH_OK) ||
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &seconds) != SSH_OK) {
    return libraryError(s);
  }
  Outcome<int> copy = copySocketForLibrary(socket);
  if (!copy) return copy.error();
  socket_t fd = *copy;
  if (ssh_options_set(s, SSH_OPTIONS_FD, &fd) != SSH_OK) {
    ::close(fd);
    return libraryError(s);
  }
  libraryFd = fd;
  if (ssh_connect(s) != SSH_OK) return libraryError(s);
  return {};
}

Outcome<PublicKey> presentedHostKey(ssh_session s) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(s, &raw) != SSH_OK) return fail(libraryError(s));
  UniqueKey key(raw);
  return publicKeyOf(key.get(), "cannot read the server's host key");
}

Outcome<PublicKey> publicKeyOf(ssh_key key, std::string_view exportFailure) {
  char* raw = nullptr;
  int rc = ssh_pki_export_pubkey_base64(key, &raw);
  LibraryText encoded(raw);
  const char* type = ssh_key_type_to_char(ssh_key_type(key));
  if (rc != SSH_OK) return fail(Error::New(std::string(exportFailure)));
  Outcome<std::vector<std::uint8_t>> blob = decodeBase64(encoded.get(), Base64::Standard);
  if (!blob) return fail(blob.error());
  return PublicKey{type != nullptr ? type : "", std::move(*blob)};
}

}  // namespace vantle::ssh
