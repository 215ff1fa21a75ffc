/*
 * Writes each byte as two digits, high nibble first, and reads such pairs back. Decoding stops at
 * the first bad pair and wipes what it had decoded before returning the error.
 */
#include "base/hex.h"

#include <openssl/crypto.h>

namespace vantle {

namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string encodeHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

std::string encodeHex(std::string_view bytes) {
  return encodeHex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Outcome<std::vector<std::uint8_t>> decodeHex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Room for the whole result keeps push_back from reallocating, which would leave decoded bytes
  // in freed memory that the wipe below cannot reach.
  out.reserve(text.size() / 2);
  // The bound leaves a lone last digit unread: "abc" decodes ab and then fails on its length.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      OPENSSL_cleanse(out.data(), out.size());
      return fail(Error::Format("invalid hexadecimal character at offset {}", hi < 0 ? i : i + 1));
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  if (text.size() % 2 != 0) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail(Error::New("odd length hexadecimal text"));
  }
  return out;
}

}  // namespace vantle
