// The one key a channel authenticates with: an unencrypted Ed25519 private key in OpenSSH (or
// PEM) form. The file's raw bytes live in a buffer that is wiped as soon as the key is parsed.
// A Signer is immutable and may be shared by exchanges running at the same time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/file.h"
#include "base/secret.h"
#include "ssh/known_hosts.h"

struct ssh_key_struct;

namespace vantle::ssh {

// Any key that is not an unencrypted Ed25519 private key: another type, a passphrase, or no
// key at all. Channels replace the text with their own ("control identity must be Ed25519").
extern const Error ErrNotEd25519;  // "private key is not an unencrypted Ed25519 key"

// The whole file, in a wiped-on-release buffer: a regular file of at most 64 KiB (a key is a few
// hundred bytes), opened without waiting and, where `links` says so, never through a link.
// Errors are the file system's ("open /p: ...") or the refusal of what is at the name.
Outcome<SecretBytes> readKeyFile(const std::string& path, Links links);

class Signer {
 public:
  // Never asks for a passphrase: an encrypted key is refused like any other.
  static Outcome<Signer> Parse(const SecretBytes& raw);

  ssh_key_struct* key() const { return key_.get(); }

  // The private key in OpenSSH form, for a server that presents it as its host key; nullopt
  // when the library cannot write it out.
  std::optional<SecretBytes> privateKeyText() const;
  // The public half; `exportFailure` is the error when the library cannot encode it.
  Outcome<PublicKey> publicKey(std::string_view exportFailure) const;

 private:
  std::shared_ptr<ssh_key_struct> key_;
};

}  // namespace vantle::ssh
