// UTF-8 decoding with the strict rules every reader here shares: no overlong forms, no
// surrogates, nothing past U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantle {

struct Rune {
  char32_t value = 0;
  std::size_t length = 0;  // 0: the bytes at the start do not form a valid sequence
};

// The code point at the start of `s`.
Rune decodeRune(std::string_view s);

bool validUTF8(std::string_view s);

}  // namespace vantle
