// One parser for the whole numbers the program reads: flag values, configuration lines, the
// numbers in Subversion's output, frame lengths, ports and test settings. Each caller states
// what its text may hold and words the fault itself, so every place keeps its own message.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "base/error.h"

namespace vantle {

enum class IntegerFault {
  None,
  Empty,   // no text at all
  Syntax,  // a character that is not part of a number
  Range,   // a number outside the allowed bounds
};

struct IntegerRules {
  // A leading '+' or '-'.
  bool sign = true;
  // The base follows from a prefix (0b, 0o, 0x, or a leading 0 for octal) and '_' may separate
  // digits; otherwise the text is plain decimal, leading zeros allowed.
  bool prefixes = false;
  // A number that grows past the 64-bit range is refused at that digit, whatever follows; by
  // default the whole text must be a number first, so "99999999999999999999x" is a syntax fault.
  bool rangeAtDigit = false;
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
};

struct ParsedInteger {
  // The number; on a range fault the bound it passed, otherwise 0 on a fault.
  std::int64_t value = 0;
  IntegerFault fault = IntegerFault::None;
  explicit operator bool() const { return fault == IntegerFault::None; }
};

ParsedInteger parseInteger(std::string_view text, const IntegerRules& rules = {});

// The texts of a strict number parser: "<function>: parsing "<text>": invalid syntax" (empty
// text included) or "...: value out of range".
Error numberError(std::string_view function, std::string_view text, IntegerFault fault);

}  // namespace vantle
