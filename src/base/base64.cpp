/*
 * Converts bytes to Base64 text and back, with the form choosing the alphabet and whether "="
 * padding is written and required. Encoding takes three bytes at a time, then a tail of one or
 * two. Decoding settles the padding first, then shifts six bits per character through a small
 * accumulator, and checks the length and leftover bits last. Each refusal after decoding starts
 * wipes the partial output and reports only an offset.
 */
#include "base/base64.h"

#include <openssl/crypto.h>

#include <array>

namespace vantle {

namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view alphabetOf(Base64 form) {
  return form == Base64::Standard || form == Base64::StandardNoPad ? kStandard : kUrlSafe;
}

bool padded(Base64 form) { return form == Base64::Standard || form == Base64::UrlSafe; }

// Indexed by unsigned byte value; -1 marks characters outside the alphabet, "=" among them, which
// is how the unpadded forms refuse padding.
std::array<int, 256> reverseOf(std::string_view alphabet) {
  std::array<int, 256> table;
  table.fill(-1);
  for (size_t i = 0; i < alphabet.size(); i++) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  }
  return table;
}

Error illegalAt(size_t offset) {
  return Error::Format("illegal base64 data at input byte {}", offset);
}

}  // namespace

std::string encodeBase64(std::span<const std::uint8_t> bytes, Base64 form) {
  std::string_view alphabet = alphabetOf(form);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(group >> shift) & 0x3f];
  }
  size_t left = bytes.size() - i;
  if (left > 0) {
    // The missing bytes count as zero bits, so one byte gives two characters and two bytes give
    // three; the decoder insists on those zeros.
    std::uint32_t group = bytes[i] << 16 | (left == 2 ? bytes[i + 1] << 8 : 0);
    out += alphabet[(group >> 18) & 0x3f];
    out += alphabet[(group >> 12) & 0x3f];
    if (left == 2) out += alphabet[(group >> 6) & 0x3f];
    if (padded(form)) out.append(3 - left, '=');
  }
  return out;
}

std::string encodeBase64(std::string_view bytes, Base64 form) {
  return encodeBase64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                      form);
}

Outcome<std::vector<std::uint8_t>> decodeBase64(std::string_view text, Base64 form) {
  static const std::array<int, 256> kStandardValues = reverseOf(kStandard);
  static const std::array<int, 256> kUrlSafeValues = reverseOf(kUrlSafe);
  const std::array<int, 256>& values =
      alphabetOf(form) == kStandard ? kStandardValues : kUrlSafeValues;

  // Padding may only close the last group of four: "xx==" or "xxx=".
  size_t dataLength = text.size();
  if (padded(form)) {
    size_t pad = text.find('=');
    if (pad != std::string_view::npos) {
      // With "QQ==" pad is 2 and dataLength becomes 2; "Q===" has pad 1 and is refused at offset
      // 1.
      bool closes = (pad % 4 == 2 && pad + 2 == text.size() && text[pad + 1] == '=') ||
                    (pad % 4 == 3 && pad + 1 == text.size());
      if (!closes) return fail(illegalAt(pad));
      dataLength = pad;
    }
  }

  std::vector<std::uint8_t> out;
  // This is exactly the number of bytes the loop can push, so the vector never reallocates and
  // leaves no unwiped copy of decoded bytes behind.
  out.reserve(dataLength * 3 / 4);
  std::uint32_t group = 0;
  int bits = 0;
  for (size_t i = 0; i < dataLength; i++) {
    int v = values[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      OPENSSL_cleanse(out.data(), out.size());
      return fail(illegalAt(i));
    }
    group = group << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(group >> bits));
      // Drops the bits already output, so group ends up holding only the leftover ones.
      group &= (1u << bits) - 1;
    }
  }
  bool missingPadding = padded(form) && text.size() % 4 != 0;
  // A lone last character carries six bits, too few for a byte.
  if (missingPadding || dataLength % 4 == 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail(illegalAt(missingPadding ? text.size() : dataLength - 1));
  }
  // Leftover bits must be zero, or two texts would decode to the same bytes.
  if (group != 0) {
    OPENSSL_cleanse(out.data(), out.size());
    // "QR==" yields 0x41 with 0001 left over, so it is refused at offset 1, while "QQ==" passes.
    return fail(illegalAt(dataLength - 1));
  }
  return out;
}

}  // namespace vantle
