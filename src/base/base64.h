// Base64 in the four forms the program meets. Decoding is strict: a character outside the
// alphabet, padding that is missing, misplaced or not allowed, line breaks, and final bits that
// a canonical encoder would have left zero are all refused, so every accepted text has exactly
// one byte string behind it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantle {

enum class Base64 {
  Standard,       // A-Z a-z 0-9 + /, padded with "="
  StandardNoPad,  // the same alphabet, no padding
  UrlSafe,        // A-Z a-z 0-9 - _, padded with "="
  UrlSafeNoPad,   // the URL-safe alphabet, no padding
};

std::string encodeBase64(std::span<const std::uint8_t> bytes, Base64 form);
std::string encodeBase64(std::string_view bytes, Base64 form);

// Errors read "illegal base64 data at input byte N"; the text itself is never echoed, since it
// may be a secret.
Outcome<std::vector<std::uint8_t>> decodeBase64(std::string_view text, Base64 form);

}  // namespace vantle
