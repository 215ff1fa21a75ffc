// Ed25519 key pairs as OpenSSH writes them: the unencrypted private key file in its PEM armour,
// the public key in its SSH wire encoding and authorized_keys form, and the SHA-256
// fingerprint. Private bytes only ever live in wiped buffers.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "ssh/known_hosts.h"

namespace vantle::ssh {

// Fills the span with random bytes; the system's cryptographic source when not given.
using RandomSource = std::function<Error(std::span<std::uint8_t>)>;

struct Ed25519KeyPair {
  SecretBytes seed;                     // the 32-byte private seed
  std::vector<std::uint8_t> publicKey;  // the 32-byte public key
};

// The key pair of a 32-byte seed, as RFC 8032 derives it.
Outcome<Ed25519KeyPair> ed25519FromSeed(std::span<const std::uint8_t> seed);
// A fresh key pair from `random` (or the system's source).
Outcome<Ed25519KeyPair> generateEd25519(const RandomSource& random = {});

// The SSH wire encoding: string "ssh-ed25519", string key.
PublicKey ed25519PublicKey(std::span<const std::uint8_t> publicKey);
// "ssh-ed25519 <base64>", no comment, no line feed.
std::string authorizedKey(const PublicKey& key);
// "SHA256:" and the unpadded base64 of the digest of the wire encoding.
std::string fingerprintSHA256(const PublicKey& key);

// The unencrypted OpenSSH private key file ("-----BEGIN OPENSSH PRIVATE KEY-----"), with the
// comment. Its random check word comes from `random` (the system's source when absent).
Outcome<SecretBytes> encodeOpenSSHPrivateKey(const Ed25519KeyPair& pair, std::string_view comment,
                                             const RandomSource& random = {});

// One authorized_keys entry: its key and what follows the key (the comment, trimmed).
struct AuthorizedEntry {
  PublicKey key;
  std::string comment;
};
// Parses one line of authorized_keys form, without options: "<type> <base64> [comment]", the
// type naming the key inside the encoding. Errors do not echo the text.
Outcome<AuthorizedEntry> parseAuthorizedKey(std::string_view line);
// True when `line`, trimmed, is exactly "ssh-ed25519 <base64>" with a valid 32-byte key.
bool isBareEd25519(std::string_view line);

// The public half of an unencrypted private key file (OpenSSH or PEM form) of any type. Fails
// with ErrUnreadablePrivateKey when the text is no key or is protected by a passphrase.
extern const Error ErrUnreadablePrivateKey;  // "cannot parse private key"
Outcome<PublicKey> publicOfPrivateKey(const SecretBytes& pem);

// The key pair inside an unencrypted OpenSSH Ed25519 private key file; ErrUnreadablePrivateKey
// for anything else (another type, a passphrase, a damaged file).
Outcome<Ed25519KeyPair> decodeOpenSSHEd25519(const SecretBytes& pem);

// The 64-byte Ed25519 signature of `message` by the pair's seed.
Outcome<std::vector<std::uint8_t>> signEd25519(const Ed25519KeyPair& pair,
                                               std::span<const std::uint8_t> message);

}  // namespace vantle::ssh
