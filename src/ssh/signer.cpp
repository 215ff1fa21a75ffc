#include "ssh/signer.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantle::ssh {

const Error ErrNotEd25519 = Error::New("private key is not an unencrypted Ed25519 key");

namespace {

// Without it, an encrypted PEM key would make the crypto library prompt on the terminal.
int refusePassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

}  // namespace

Outcome<SecretBytes> readKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  struct stat st {};
  std::size_t capacity = 4096;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) capacity = static_cast<std::size_t>(st.st_size) + 1;
  SecretBytes buf(capacity);
  std::size_t used = 0;
  for (;;) {
    if (used == buf.size()) {
      // Grown by copying into a new buffer; the old one is wiped when it is replaced.
      SecretBytes bigger(buf.size() * 2);
      std::memcpy(bigger.data(), buf.data(), used);
      buf = std::move(bigger);
    }
    ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(pathError("read", path, e));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buf.shrink(used);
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
                                         refusePassphrase, nullptr, &key);
  if (rc != SSH_OK || key == nullptr) return fail(ErrNotEd25519);
  Signer signer;
  signer.key_ = std::shared_ptr<ssh_key_struct>(key, ssh_key_free);
  if (ssh_key_type(key) != SSH_KEYTYPE_ED25519 || !ssh_key_is_private(key)) {
    return fail(ErrNotEd25519);
  }
  return signer;
}

}  // namespace vantle::ssh
