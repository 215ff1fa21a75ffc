// Hexadecimal text of bytes: written in lower case, read in either case, strictly.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantle {

std::string encodeHex(std::span<const std::uint8_t> bytes);
std::string encodeHex(std::string_view bytes);

// Refuses an odd length and any character outside 0-9, a-f, A-F; the error names the offset,
// never the character, since the text may be a secret seed.
Outcome<std::vector<std::uint8_t>> decodeHex(std::string_view text);

}  // namespace vantle
