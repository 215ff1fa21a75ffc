/*
 * Reads a whole number by stripping the sign, choosing the base, gathering an unsigned magnitude
 * and only then applying the sign and the caller's bounds. Underscores are skipped while digits
 * are gathered; their placement is checked afterwards on the text that still has its prefix.
 * Faults come back as codes, which numberError turns into words.
 */
#include "base/integer.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace vantle {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of one digit character in any base up to 36, or 36 when it is none.
unsigned digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (lower(c) >= 'a' && lower(c) <= 'z') return static_cast<unsigned>(lower(c) - 'a' + 10);
  return 36;
}

// Underscores may only stand between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = lower(s[1]);
    if (p == 'b' || p == 'o' || p == 'x') {
      hex = p == 'x';
      i = 2;
      // A prefix counts as a digit, so "0x_1f" passes, while "1__0" and "1_" fail.
      saw = '0';
    }
  }
  for (; i < s.size(); i++) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

ParsedInteger outOfRange(bool negative, const IntegerRules& rules) {
  return {negative ? rules.min : rules.max, IntegerFault::Range};
}

}  // namespace

ParsedInteger parseInteger(std::string_view s, const IntegerRules& rules) {
  if (s.empty()) return {0, IntegerFault::Empty};
  bool negative = false;
  if (rules.sign && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return {0, IntegerFault::Syntax};
  const std::string_view number = s;
  unsigned base = 10;
  if (rules.prefixes && s[0] == '0') {
    // A prefix letter needs something after it: in "0x" the x stays in the text, where base 8
    // refuses it. A lone "0" leaves no digits and yields 0.
    char prefix = s.size() >= 3 ? lower(s[1]) : '\0';
    base = prefix == 'b' ? 2 : prefix == 'x' ? 16 : 8;
    s.remove_prefix(prefix == 'b' || prefix == 'o' || prefix == 'x' ? 2 : 1);
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  bool underscores = false;
  bool overflow = false;
  std::uint64_t magnitude = 0;
  for (char c : s) {
    if (c == '_' && rules.prefixes) {
      underscores = true;
      continue;
    }
    unsigned d = digitValue(c);
    // Characters that are no digit arrive as 36, above any base used here, so this one test
    // refuses them along with digits too large for the base, such as 8 in "08" read as octal.
    if (d >= base) return {0, IntegerFault::Syntax};
    if (overflow) continue;
    // Compares before multiplying, so nothing wraps: in base 10 with d = 5 the largest magnitude
    // let through is 1844674407370955161, which becomes exactly kMax.
    if (magnitude > (kMax - d) / base) {
      if (rules.rangeAtDigit) return outOfRange(negative, rules);
      overflow = true;
      continue;
    }
    magnitude = magnitude * base + d;
  }
  if (underscores && !underscoreOK(number)) return {0, IntegerFault::Syntax};
  if (overflow) return outOfRange(negative, rules);
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // the magnitude of the lowest int64
  if (negative ? magnitude > kLimit : magnitude >= kLimit) return outOfRange(negative, rules);
  // Negating in unsigned arithmetic also covers "-9223372036854775808", whose magnitude 2^63 has
  // no positive int64 form.
  auto value = static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
  if (value < rules.min) return {rules.min, IntegerFault::Range};
  if (value > rules.max) return {rules.max, IntegerFault::Range};
  return {value, IntegerFault::None};
}

Error numberError(std::string_view function, std::string_view text, IntegerFault fault) {
  return Error::New(fmt::format("{}: parsing {}: {}", function, quote(text),
                                fault == IntegerFault::Range ? "value out of range"
                                                             : "invalid syntax"));
}

}  // namespace vantle
