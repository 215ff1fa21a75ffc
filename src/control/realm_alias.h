// A realm's public alias: the name by which other realms and share links refer to it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantle::control::realmalias {

// Trims and lower-cases the alias, then checks its length (3 to 32 bytes), its ends (a letter
// or digit) and its characters (letters, digits, ".", "_", "-").
Outcome<std::string> Normalize(std::string_view alias);

}  // namespace vantle::control::realmalias
