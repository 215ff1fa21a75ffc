/*
 * Makes, prints and parses UUIDs. Both generators fill the sixteen bytes from OpenSSL and then
 * pass them through one helper that sets the version and variant bits. Printing and hyphenated
 * parsing share one table of digit positions, so they agree on the layout. Malformed text is
 * returned as an error, whereas an OpenSSL failure aborts the process.
 */
#include "base/uuid.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/quote.h"

namespace vantle {

namespace {

// Offsets of the sixteen digit pairs in the 36-character form.
constexpr std::array<int, 16> kPairOffsets = {0,  2,  4,  6,  9,  11, 14, 16,
                                              19, 21, 24, 26, 28, 30, 32, 34};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only the text is lowered, so the prefix passed in must itself be lower case.
bool hasPrefixAnyCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The high half of byte 6 takes the version and the top two bits of byte 8 become 10: for version
// 4, AB turns into 4B and, in byte 8, FF turns into BF. The other 122 bits stay as they were.
Uuid stampVersion(Uuid id, std::uint8_t version) {
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | (version << 4));
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

[[noreturn]] void cryptoFailure(const char* what) {
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}

// The caller must pass exactly 36 characters, since the fixed positions are read without a length
// check.
Outcome<Uuid> parseHyphenated(std::string_view s) {
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return fail(Error::New("invalid UUID format"));
  }
  Uuid id;
  for (size_t i = 0; i < kPairOffsets.size(); i++) {
    int hi = hexValue(s[kPairOffsets[i]]);
    int lo = hexValue(s[kPairOffsets[i] + 1]);
    if (hi < 0 || lo < 0) return fail(Error::New("invalid UUID format"));
    id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

}  // namespace

const Uuid Uuid::NamespaceOID = {{0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00,
                                  0xc0, 0x4f, 0xd4, 0x30, 0xc8}};

Uuid Uuid::random() {
  Uuid id;
  if (RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) != 1) {
    cryptoFailure("random UUID generation");
  }
  return stampVersion(id, 4);
}

Uuid Uuid::nameBased(const Uuid& ns, std::string_view name) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The chain stops at the first failure, so a null context never reaches the later calls. The
  // namespace must be hashed before the name, or the ids would change.
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, ns.bytes.data(), ns.bytes.size()) == 1 &&
            EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, digest.data(), nullptr) == 1;
  // Runs on failure too; OpenSSL accepts a null context here.
  EVP_MD_CTX_free(ctx);
  if (!ok) cryptoFailure("SHA-1 for a name-based UUID");
  Uuid id;
  // SHA-1 yields 20 bytes, of which the first 16 are kept.
  std::copy_n(digest.begin(), id.bytes.size(), id.bytes.begin());
  return stampVersion(id, 5);
}

std::string Uuid::str() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Starting with hyphens everywhere means that only digits need writing; the table skips
  // positions 8, 13, 18 and 23.
  std::string out(36, '-');
  for (size_t i = 0; i < bytes.size(); i++) {
    out[kPairOffsets[i]] = kDigits[bytes[i] >> 4];
    out[kPairOffsets[i] + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

Outcome<Uuid> parseUuid(std::string_view text) {
  // The length alone selects the form, which also guarantees that the fixed positions read in each
  // case exist.
  switch (text.size()) {
    case 36:
      return parseHyphenated(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') return fail(Error::New("invalid UUID format"));
      return parseHyphenated(text.substr(1, 36));
    case 45:
      if (!hasPrefixAnyCase(text, "urn:uuid:")) {
        return fail(Error::Format("invalid urn prefix: {}", quote(text.substr(0, 9))));
      }
      return parseHyphenated(text.substr(9));
    case 32: {
      Uuid id;
      for (size_t i = 0; i < id.bytes.size(); i++) {
        int hi = hexValue(text[2 * i]);
        // Without hyphens, byte i comes from characters 2i and 2i + 1, so byte 15 uses the last
        // two, 30 and 31.
        int lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return fail(Error::New("invalid UUID format"));
        id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
      }
      return id;
    }
    default:
      return fail(Error::Format("invalid UUID length: {}", text.size()));
  }
}

bool isCanonicalUuid(std::string_view text) {
  Outcome<Uuid> id = parseUuid(text);
  // Upper-case digits, braces, the urn prefix and the bare form all parse but print differently,
  // so they give false.
  return id && id->str() == text;
}

}  // namespace vantle
