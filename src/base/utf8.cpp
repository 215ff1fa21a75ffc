/*
 * Decodes UTF-8 one sequence at a time; validation is repeated decoding until the text is used up
 * or a sequence fails.
 */
#include "base/utf8.h"

namespace vantle {

Rune decodeRune(std::string_view s) {
  if (s.empty()) return {};
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(0);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || n > s.size()) return {};
  if (n == 1) return {c, 1};
  // Keeps the payload bits of the lead byte: for n = 3 the mask is 0x0F, so E2 gives 2.
  char32_t v = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; k++) {
    if ((b(k) & 0xC0) != 0x80) return {};
    v = (v << 6) | (b(k) & 0x3F);
  }
  // Smallest value allowed for each length; C0 80 decodes to 0, below 0x80, and is refused as
  // overlong.
  static const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < minimum[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return {};
  return {v, n};
}

bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    Rune r = decodeRune(s);
    if (r.length == 0) return false;
    s.remove_prefix(r.length);
  }
  return true;
}

}  // namespace vantle
