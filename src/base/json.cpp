#include "base/json.h"

namespace vantle {

const Error ErrMultipleJsonValues = Error::New("multiple JSON values");

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool endsLiteral(char c) {
  return isJsonSpace(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}' ||
         c == '"';
}

size_t skipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && isJsonSpace(text[pos])) pos++;
  return pos;
}

// Finds where the value starting at `start` ends, without judging it: the parser that reads
// the slice afterwards reports what is wrong. Returns nullopt when the nesting is too deep.
std::optional<size_t> valueEnd(std::string_view text, size_t start) {
  if (start >= text.size()) return start;
  char first = text[start];
  if (first == '{' || first == '[' || first == '"') {
    int depth = 0;
    bool inString = false;
    for (size_t i = start; i < text.size(); i++) {
      char c = text[i];
      if (inString) {
        if (c == '\\') {
          i++;
        } else if (c == '"') {
          inString = false;
          if (depth == 0) return i + 1;
        }
      } else if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        if (++depth > kMaxJsonDepth) return std::nullopt;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return text.size();
  }
  size_t end = start;
  while (end < text.size() && !endsLiteral(text[end])) end++;
  return end == start ? start + 1 : end;
}

// The library's message without its exception tag, position prefix and the "last read" echo
// of input bytes.
std::string syntaxReason(const nlohmann::json::parse_error& e) {
  std::string what = e.what();
  size_t colon = what.find(": ", what.find("parse error"));
  std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
  size_t echo = reason.find("; last read: '");
  if (echo != std::string::npos) {
    size_t expected = reason.rfind("'; expected ");
    if (expected != std::string::npos && expected >= echo) {
      reason.erase(echo, expected + 1 - echo);
    } else {
      reason.erase(echo);
    }
  }
  return reason;
}

// Parses the first value of `text`; `base` is where `text` starts in the whole input, so that
// error positions count from the start of what the caller was given.
Outcome<JsonPrefix> parseValue(std::string_view text, size_t base) {
  size_t start = skipSpace(text, 0);
  std::optional<size_t> end = valueEnd(text, start);
  if (!end) {
    return fail(Error::Format("invalid JSON: nesting deeper than {} levels", kMaxJsonDepth));
  }
  std::string_view slice = text.substr(start, *end - start);
  JsonPrefix prefix;
  try {
    prefix.value = OrderedJson::parse(slice.begin(), slice.end());
  } catch (const nlohmann::json::parse_error& e) {
    // The library counts the bytes it has read, one past the offending byte.
    size_t offset = base + start + (e.byte > 0 ? e.byte - 1 : 0);
    return fail(Error::Format("invalid JSON at offset {}: {}", offset, syntaxReason(e)));
  } catch (const nlohmann::json::out_of_range&) {
    // A number beyond what a double holds ("1e400"); the library throws it apart from syntax
    // errors, and it must fail the value like any other bad input, never end the program.
    return fail(Error::New("invalid JSON: number out of range"));
  }
  prefix.rest = text.substr(*end);
  prefix.restOffset = base + *end;
  return prefix;
}

}  // namespace

Outcome<JsonPrefix> parseJsonPrefix(std::string_view text) { return parseValue(text, 0); }

Error checkJsonTrailing(const JsonPrefix& prefix) {
  if (skipSpace(prefix.rest, 0) == prefix.rest.size()) return {};
  Outcome<JsonPrefix> next = parseValue(prefix.rest, prefix.restOffset);
  return next ? ErrMultipleJsonValues : next.error();
}

Outcome<OrderedJson> parseJson(std::string_view text) {
  Outcome<JsonPrefix> prefix = parseJsonPrefix(text);
  if (!prefix) return fail(prefix.error());
  if (Error err = checkJsonTrailing(*prefix)) return fail(err);
  return std::move(prefix->value);
}

std::string dumpJson(const OrderedJson& value, JsonLayout layout) {
  bool indented = layout == JsonLayout::Indented;
  std::string out =
      value.dump(indented ? 2 : -1, ' ', false, OrderedJson::error_handler_t::replace);
  if (indented) out += '\n';
  return out;
}

const OrderedJson& RawJson::value() const {
  static const OrderedJson null;
  return value_ ? *value_ : null;
}

std::string RawJson::text() const {
  return value_ ? dumpJson(*value_, JsonLayout::Compact) : std::string();
}

}  // namespace vantle
