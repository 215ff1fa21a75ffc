// JSON values as the program reads and writes them. Reading is strict: a text holds one value,
// white space may follow it and nothing else, and nesting is bounded. Writing uses ordered
// objects, so members come out in the order they were put in. Library exceptions never leave
// this module; every failure is an Error whose text names the offset, never the bytes
// around it (files being read may hold secrets).
//
// Records are declared once in json_record.h and built on these functions.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantle {

using OrderedJson = nlohmann::ordered_json;

// A second complete value after the first: "multiple JSON values".
extern const Error ErrMultipleJsonValues;

// Objects and arrays nested deeper than this are refused, so that hostile input cannot exhaust
// the stack of code that walks a value recursively.
inline constexpr int kMaxJsonDepth = 1000;

// The first JSON value of a text (leading white space skipped) and the bytes after it.
struct JsonPrefix {
  OrderedJson value;
  std::string_view rest;       // not examined by parseJsonPrefix
  std::size_t restOffset = 0;  // where `rest` starts in the text
};
Outcome<JsonPrefix> parseJsonPrefix(std::string_view text);

// Judges what follows a value: white space only gives an empty Error, a further complete
// value gives ErrMultipleJsonValues, anything else the syntax error found there. Readers whose
// format words these cases differently test for ErrMultipleJsonValues.
Error checkJsonTrailing(const JsonPrefix& prefix);

// Exactly one value: parseJsonPrefix followed by checkJsonTrailing.
Outcome<OrderedJson> parseJson(std::string_view text);

enum class JsonLayout {
  Indented,  // two-space indentation and a final line feed: durable records
  Compact,   // one line, no final line feed: wire messages and journal lines
};
// Strings that are not valid UTF-8 are written with U+FFFD in place of the bad bytes.
std::string dumpJson(const OrderedJson& value, JsonLayout layout);

// A member whose value is kept as it came, to be decoded later by whoever knows its type.
// Absent (the member was missing) is distinct from a JSON null, which is a value.
class RawJson {
 public:
  RawJson() = default;
  explicit RawJson(OrderedJson value) : value_(std::move(value)) {}

  bool empty() const { return !value_.has_value(); }
  // The value; null when absent.
  const OrderedJson& value() const;
  // Compact text of the value; "" when absent.
  std::string text() const;

  friend bool operator==(const RawJson&, const RawJson&) = default;

 private:
  std::optional<OrderedJson> value_;
};

}  // namespace vantle
