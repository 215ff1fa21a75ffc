#include "base/integer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace vantle {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The rule sets the callers use: plain decimal with a sign (configuration, Subversion output),
// flag values with base prefixes, and bounded unsigned numbers (ports, frame lengths).
const IntegerRules kDecimal{};
const IntegerRules kFlag{.prefixes = true, .rangeAtDigit = true};
const IntegerRules kPort{.sign = false, .min = 1, .max = 65535};
const IntegerRules kLength{.min = 1, .max = 65536};

TEST(ParseInteger, EachRuleSetAcceptsAndRefusesWhatItsCallersDocument) {
  constexpr auto None = IntegerFault::None;
  constexpr auto Empty = IntegerFault::Empty;
  constexpr auto Syntax = IntegerFault::Syntax;
  constexpr auto Range = IntegerFault::Range;
  struct Case {
    std::string text;
    const IntegerRules* rules;
    std::int64_t value;
    IntegerFault fault;
  } cases[] = {
      // Plain decimal: sign, leading zeros, the 64-bit edges.
      {"42", &kDecimal, 42, None},
      {"+42", &kDecimal, 42, None},
      {"-42", &kDecimal, -42, None},
      {"007", &kDecimal, 7, None},
      {"-0", &kDecimal, 0, None},
      {"9223372036854775807", &kDecimal, kMax, None},
      {"-9223372036854775808", &kDecimal, kMin, None},
      {"9223372036854775808", &kDecimal, kMax, Range},
      {"-9223372036854775809", &kDecimal, kMin, Range},
      {"99999999999999999999", &kDecimal, kMax, Range},
      {"-99999999999999999999", &kDecimal, kMin, Range},
      // The whole text must be a number before its size counts.
      {"99999999999999999999x", &kDecimal, 0, Syntax},
      {"", &kDecimal, 0, Empty},
      {"+", &kDecimal, 0, Syntax},
      {"-", &kDecimal, 0, Syntax},
      {"+-1", &kDecimal, 0, Syntax},
      {" 1", &kDecimal, 0, Syntax},
      {"1 ", &kDecimal, 0, Syntax},
      {"0x10", &kDecimal, 0, Syntax},
      {"1_000", &kDecimal, 0, Syntax},
      {"١", &kDecimal, 0, Syntax},
      // Flag values: prefixes pick the base, a leading 0 is octal, '_' between digits.
      {"0x1F", &kFlag, 31, None},
      {"0X1f", &kFlag, 31, None},
      {"0b101", &kFlag, 5, None},
      {"0o17", &kFlag, 15, None},
      {"017", &kFlag, 15, None},
      {"0", &kFlag, 0, None},
      {"-0x10", &kFlag, -16, None},
      {"1_000_000", &kFlag, 1000000, None},
      {"0x_1F", &kFlag, 31, None},
      {"08", &kFlag, 0, Syntax},
      {"0x", &kFlag, 0, Syntax},
      {"0b2", &kFlag, 0, Syntax},
      {"1__0", &kFlag, 0, Syntax},
      {"_1", &kFlag, 0, Syntax},
      {"1_", &kFlag, 0, Syntax},
      {"", &kFlag, 0, Empty},
      {"+", &kFlag, 0, Syntax},
      // Past the 64-bit range at a digit: a range fault with the bound, whatever follows.
      {"99999999999999999999x", &kFlag, kMax, Range},
      {"-99999999999999999999x", &kFlag, kMin, Range},
      {"9223372036854775808", &kFlag, kMax, Range},
      {"0x8000000000000000", &kFlag, kMax, Range},
      {"-0x8000000000000000", &kFlag, kMin, None},
      // Bounded and unsigned.
      {"22", &kPort, 22, None},
      {"00022", &kPort, 22, None},
      {"65535", &kPort, 65535, None},
      {"65536", &kPort, 65535, Range},
      {"0", &kPort, 1, Range},
      {"+22", &kPort, 0, Syntax},
      {"-22", &kPort, 0, Syntax},
      {"99999999999999999999", &kPort, 65535, Range},
      {"+1", &kLength, 1, None},
      {"-5", &kLength, 1, Range},
      {"65537", &kLength, 65536, Range},
  };
  for (const Case& c : cases) {
    ParsedInteger got = parseInteger(c.text, *c.rules);
    EXPECT_EQ(got.fault, c.fault) << c.text;
    EXPECT_EQ(got.value, c.value) << c.text;
    EXPECT_EQ(static_cast<bool>(got), c.fault == None) << c.text;
  }
}

TEST(ParseInteger, NumberErrorWordsEachFault) {
  EXPECT_EQ(numberError("strconv.Atoi", "x\n", IntegerFault::Syntax).message(),
            "strconv.Atoi: parsing \"x\\n\": invalid syntax");
  EXPECT_EQ(numberError("strconv.ParseInt", "", IntegerFault::Empty).message(),
            "strconv.ParseInt: parsing \"\": invalid syntax");
  EXPECT_EQ(numberError("strconv.ParseInt", "99999999999999999999", IntegerFault::Range).message(),
            "strconv.ParseInt: parsing \"99999999999999999999\": value out of range");
}

}  // namespace
}  // namespace vantle
