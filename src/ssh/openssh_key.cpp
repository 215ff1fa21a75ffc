#include "ssh/openssh_key.h"

#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/base64.h"
#include "base/sha256.h"
#include "base/text.h"

namespace vantle::ssh {

const Error ErrUnreadablePrivateKey = Error::New("cannot parse private key");

namespace {

constexpr std::string_view kEd25519 = "ssh-ed25519";
constexpr std::size_t kKeySize = 32;

Error systemRandom(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Error::New("system random source failed");
  }
  return {};
}

void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void putString(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  putU32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void putString(std::vector<std::uint8_t>& out, std::string_view text) {
  putString(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The type named inside a wire encoding, and whether the encoding is exactly one Ed25519 key
// when it names that type.
std::string blobType(std::span<const std::uint8_t> blob, bool* wellFormedEd25519) {
  *wellFormedEd25519 = false;
  if (blob.size() < 4) return {};
  std::size_t n = (std::size_t{blob[0]} << 24) | (std::size_t{blob[1]} << 16) |
                  (std::size_t{blob[2]} << 8) | std::size_t{blob[3]};
  if (n > blob.size() - 4) return {};
  std::string type(blob.begin() + 4, blob.begin() + 4 + static_cast<std::ptrdiff_t>(n));
  if (type == kEd25519) {
    std::span<const std::uint8_t> rest = blob.subspan(4 + n);
    *wellFormedEd25519 = rest.size() == 4 + kKeySize && rest[0] == 0 && rest[1] == 0 &&
                         rest[2] == 0 && rest[3] == kKeySize;
  }
  return type;
}

}  // namespace

Outcome<Ed25519KeyPair> ed25519FromSeed(std::span<const std::uint8_t> seed) {
  if (seed.size() != kKeySize) return fail(Error::New("Ed25519 seed must be 32 bytes"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
      EVP_PKEY_free);
  if (!key) return fail(Error::New("cannot derive Ed25519 key"));
  Ed25519KeyPair pair;
  pair.seed =
      SecretBytes(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
  pair.publicKey.resize(kKeySize);
  std::size_t len = kKeySize;
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.publicKey.data(), &len) != 1 || len != kKeySize) {
    return fail(Error::New("cannot derive Ed25519 public key"));
  }
  return pair;
}

Outcome<Ed25519KeyPair> generateEd25519(const RandomSource& random) {
  SecretBytes seed(kKeySize);
  std::span<std::uint8_t> out(seed.data(), seed.size());
  if (Error err = random ? random(out) : systemRandom(out)) return fail(err);
  return ed25519FromSeed(seed.span());
}

PublicKey ed25519PublicKey(std::span<const std::uint8_t> publicKey) {
  PublicKey key;
  key.type = std::string(kEd25519);
  putString(key.blob, kEd25519);
  putString(key.blob, publicKey);
  return key;
}

std::string authorizedKey(const PublicKey& key) {
  return key.type + " " + encodeBase64(key.blob, Base64::Standard);
}

std::string fingerprintSHA256(const PublicKey& key) {
  Sha256 digest;
  digest.update(key.blob);
  Sha256Digest sum = digest.finish();
  return "SHA256:" + encodeBase64(sum, Base64::StandardNoPad);
}

Outcome<SecretBytes> encodeOpenSSHPrivateKey(const Ed25519KeyPair& pair, std::string_view comment,
                                             const RandomSource& random) {
  if (pair.seed.size() != kKeySize || pair.publicKey.size() != kKeySize) {
    return fail(Error::New("Ed25519 key pair is incomplete"));
  }
  PublicKey pub = ed25519PublicKey(pair.publicKey);
  std::uint8_t check[4];
  if (Error err = random ? random(check) : systemRandom(check)) return fail(err);

  // The private section holds the secret; every buffer that sees it is wiped on the way out.
  std::vector<std::uint8_t> section;
  section.reserve(256);
  section.insert(section.end(), check, check + 4);
  section.insert(section.end(), check, check + 4);
  putString(section, kEd25519);
  putString(section, pair.publicKey);
  putU32(section, 2 * kKeySize);
  section.insert(section.end(), pair.seed.data(), pair.seed.data() + kKeySize);
  section.insert(section.end(), pair.publicKey.begin(), pair.publicKey.end());
  putString(section, comment);
  for (std::uint8_t pad = 1; section.size() % 8 != 0; pad++) section.push_back(pad);
  SecretBytes sectionSecret(std::move(section));

  std::vector<std::uint8_t> body;
  body.reserve(sectionSecret.size() + 128);
  // The magic word with its terminating zero byte.
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  for (char c : kMagic) body.push_back(static_cast<std::uint8_t>(c));
  putString(body, "none");
  putString(body, "none");
  putString(body, "");
  putU32(body, 1);
  putString(body, pub.blob);
  putString(body, sectionSecret.span());
  SecretBytes bodySecret(std::move(body));

  std::string encoded = encodeBase64(bodySecret.span(), Base64::Standard);
  SecretBytes encodedSecret(encoded);
  OPENSSL_cleanse(encoded.data(), encoded.size());

  std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  pem.reserve(encodedSecret.size() + encodedSecret.size() / 70 + 80);
  for (std::size_t i = 0; i < encodedSecret.size(); i += 70) {
    pem.append(encodedSecret.view().substr(i, 70));
    pem.push_back('\n');
  }
  pem.append("-----END OPENSSH PRIVATE KEY-----\n");
  SecretBytes out(pem);
  OPENSSL_cleanse(pem.data(), pem.size());
  return out;
}

Outcome<AuthorizedEntry> parseAuthorizedKey(std::string_view line) {
  line = trimSpace(line);
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    return fail(Error::New("authorized key must be one line"));
  }
  std::size_t sp = line.find_first_of(" \t");
  if (sp == std::string_view::npos) return fail(Error::New("authorized key has no key data"));
  std::string_view type = line.substr(0, sp);
  std::string_view rest = trimSpace(line.substr(sp));
  std::size_t sp2 = rest.find_first_of(" \t");
  std::string_view data = rest.substr(0, sp2);
  std::string_view comment = sp2 == std::string_view::npos ? "" : trimSpace(rest.substr(sp2));
  auto blob = decodeBase64(data, Base64::Standard);
  if (!blob) return fail(Error::New("authorized key data is not base64"));
  bool ed25519 = false;
  std::string inner = blobType(*blob, &ed25519);
  if (inner.empty() || inner != type || (type == kEd25519 && !ed25519)) {
    return fail(Error::New("authorized key data does not match its type"));
  }
  AuthorizedEntry entry;
  entry.key.type = std::move(inner);
  entry.key.blob = std::move(*blob);
  entry.comment = std::string(comment);
  return entry;
}

bool isBareEd25519(std::string_view line) {
  auto entry = parseAuthorizedKey(line);
  return entry && entry->key.type == kEd25519 && entry->comment.empty();
}

namespace {

int refusePassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

}  // namespace

Outcome<PublicKey> publicOfPrivateKey(const SecretBytes& pem) {
  // An empty buffer has no storage to copy from.
  if (pem.empty()) return fail(ErrUnreadablePrivateKey);
  SecretBytes text(pem.size() + 1);
  std::memcpy(text.data(), pem.data(), pem.size());
  ssh_key priv = nullptr;
  if (ssh_pki_import_privkey_base64(reinterpret_cast<const char*>(text.data()), nullptr,
                                    refusePassphrase, nullptr, &priv) != SSH_OK ||
      priv == nullptr) {
    return fail(ErrUnreadablePrivateKey);
  }
  std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)> privOwner(priv, ssh_key_free);
  ssh_key pub = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(priv, &pub) != SSH_OK || pub == nullptr) {
    return fail(ErrUnreadablePrivateKey);
  }
  std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)> pubOwner(pub, ssh_key_free);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(pub, &b64) != SSH_OK) return fail(ErrUnreadablePrivateKey);
  auto blob = decodeBase64(b64, Base64::Standard);
  ssh_string_free_char(b64);
  if (!blob) return fail(ErrUnreadablePrivateKey);
  bool ed25519 = false;
  PublicKey key;
  key.type = blobType(*blob, &ed25519);
  key.blob = std::move(*blob);
  return key;
}

namespace {

// Reads SSH wire fields off the front of a buffer; any short read poisons it.
struct WireReader {
  std::span<const std::uint8_t> rest;
  bool ok = true;
  std::uint32_t u32() {
    if (rest.size() < 4) {
      ok = false;
      return 0;
    }
    std::uint32_t v = (std::uint32_t{rest[0]} << 24) | (std::uint32_t{rest[1]} << 16) |
                      (std::uint32_t{rest[2]} << 8) | std::uint32_t{rest[3]};
    rest = rest.subspan(4);
    return v;
  }
  std::span<const std::uint8_t> bytes(std::size_t n) {
    if (!ok || rest.size() < n) {
      ok = false;
      return {};
    }
    auto out = rest.first(n);
    rest = rest.subspan(n);
    return out;
  }
  std::span<const std::uint8_t> string() { return bytes(u32()); }
  std::string_view text() {
    auto b = string();
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
};

}  // namespace

Outcome<Ed25519KeyPair> decodeOpenSSHEd25519(const SecretBytes& pem) {
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
  std::string_view text = trimSpace(pem.view());
  if (!text.starts_with(kBegin) || !text.ends_with(kEnd)) return fail(ErrUnreadablePrivateKey);
  text = text.substr(kBegin.size(), text.size() - kBegin.size() - kEnd.size());
  SecretBytes armoured(text.size());
  std::size_t used = 0;
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') armoured.data()[used++] = static_cast<std::uint8_t>(c);
  }
  armoured.shrink(used);
  auto decoded = decodeBase64(armoured.view(), Base64::Standard);
  if (!decoded) return fail(ErrUnreadablePrivateKey);
  SecretBytes body(std::move(*decoded));
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  WireReader r{body.span()};
  auto magic = r.bytes(kMagic.size());
  if (!r.ok || std::string_view(reinterpret_cast<const char*>(magic.data()), magic.size()) != kMagic ||
      r.text() != "none" || r.text() != "none" || !r.string().empty() || r.u32() != 1) {
    return fail(ErrUnreadablePrivateKey);
  }
  r.string();  // the public key, repeated inside the private section
  WireReader section{r.string()};
  if (!r.ok) return fail(ErrUnreadablePrivateKey);
  std::uint32_t check1 = section.u32();
  std::uint32_t check2 = section.u32();
  if (!section.ok || check1 != check2 || section.text() != kEd25519) {
    return fail(ErrUnreadablePrivateKey);
  }
  auto pub = section.string();
  auto priv = section.string();
  if (!section.ok || pub.size() != kKeySize || priv.size() != 2 * kKeySize) {
    return fail(ErrUnreadablePrivateKey);
  }
  auto pair = ed25519FromSeed(priv.first(kKeySize));
  if (!pair || !std::equal(pub.begin(), pub.end(), pair->publicKey.begin())) {
    return fail(ErrUnreadablePrivateKey);
  }
  return pair;
}

Outcome<std::vector<std::uint8_t>> signEd25519(const Ed25519KeyPair& pair,
                                               std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, pair.seed.data(), pair.seed.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::vector<std::uint8_t> sig(64);
  std::size_t len = sig.size();
  if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != 64) {
    return fail(Error::New("Ed25519 signing failed"));
  }
  return sig;
}

}  // namespace vantle::ssh
