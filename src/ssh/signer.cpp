#include "ssh/signer.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ssh/handles.h"
#include "ssh/handshake.h"

namespace vantle::ssh {

const Error ErrNotEd25519 = Error::New("private key is not an unencrypted Ed25519 key");

namespace {

constexpr std::size_t kMaxKeyFileBytes = 65536;

// Without it, an encrypted PEM key would make the crypto library prompt on the terminal.
int refuseSignerPassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

}  // namespace

Outcome<SecretBytes> readKeyFile(const std::string& path, Links links) {
  Outcome<File> file = openRegularFile(path, O_RDONLY, links);
  if (!file) return fail(file.error());
  // Read into a buffer of the bound at once, so that no partial copy of the key is ever left
  // unwiped by a reallocation; one byte more tells a longer file.
  SecretBytes buf(kMaxKeyFileBytes + 1);
  Outcome<std::size_t> used =
      file->readFull(std::span<char>(reinterpret_cast<char*>(buf.data()), buf.size()));
  if (!used) return fail(used.error());
  if (*used > kMaxKeyFileBytes) return fail(tooLargeError(path, kMaxKeyFileBytes));
  buf.shrink(*used);
  return buf;
}

Outcome<Signer> Signer::Parse(const SecretBytes& raw) {
  // The parser wants a terminated string; the copy is wiped with the buffer. An empty buffer
  // has no storage to copy from.
  if (raw.empty()) return fail(ErrNotEd25519);
  SecretBytes text(raw.size() + 1);
  std::memcpy(text.data(), raw.data(), raw.size());
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(reinterpret_cast<const char*>(text.data()), nullptr,
                                         refuseSignerPassphrase, nullptr, &key);
  if (rc != SSH_OK || key == nullptr) return fail(ErrNotEd25519);
  Signer signer;
  signer.key_ = std::shared_ptr<ssh_key_struct>(key, ssh_key_free);
  if (ssh_key_type(key) != SSH_KEYTYPE_ED25519 || !ssh_key_is_private(key)) {
    return fail(ErrNotEd25519);
  }
  return signer;
}

std::optional<SecretBytes> Signer::privateKeyText() const {
  char* raw = nullptr;
  if (ssh_pki_export_privkey_base64(key_.get(), nullptr, nullptr, nullptr, &raw) != SSH_OK) {
    return std::nullopt;
  }
  LibraryText text(raw);
  SecretBytes out{std::string_view(text.get())};
  OPENSSL_cleanse(text.get(), std::strlen(text.get()));
  return out;
}

Outcome<PublicKey> Signer::publicKey(std::string_view exportFailure) const {
  ssh_key raw = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(key_.get(), &raw) != SSH_OK || raw == nullptr) {
    return fail(Error::New(std::string(exportFailure)));
  }
  UniqueKey pub(raw);
  return publicKeyOf(pub.get(), exportFailure);
}

}  // namespace vantle::ssh
