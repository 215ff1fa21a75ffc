// Small text helpers with the white-space rules the program's file formats use (Unicode spaces,
// not only ASCII ones).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantle {

std::string_view trimSpace(std::string_view s);
// Splits around runs of white space; no empty fields.
std::vector<std::string> fields(std::string_view s);
// Removes every leading and trailing occurrence of any character in `cutset` (ASCII only).
std::string_view trimChars(std::string_view s, std::string_view cutset);
// A-Z become a-z; every other byte stays as it is.
std::string toLowerASCII(std::string_view s);

}  // namespace vantle
