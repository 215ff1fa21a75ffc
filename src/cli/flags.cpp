#include "cli/flags.h"

#include <fmt/format.h>

#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>
#include <utility>

#include "base/quote.h"

namespace vantle::cli {

const Error ErrHelp = Error::New("flag: help requested");

namespace {

// Value errors name only the kind of fault; the flag's message around them gives the rest.
const Error errParse = Error::New("parse error");
const Error errRange = Error::New("value out of range");

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

enum class NumFault { none, syntax, range };

// Underscores may only separate digits, or a base prefix from a digit.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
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

// An unsigned 64-bit number whose base follows from its prefix: 0b, 0o, 0x, or a leading 0 for
// octal; decimal otherwise.
std::pair<uint64_t, NumFault> parseUint(std::string_view s) {
  constexpr uint64_t maxVal = std::numeric_limits<uint64_t>::max();
  if (s.empty()) return {0, NumFault::syntax};
  std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    char prefix = s.size() >= 3 ? lower(s[1]) : '\0';
    base = prefix == 'b' ? 2 : prefix == 'x' ? 16 : 8;
    s.remove_prefix(prefix == 'b' || prefix == 'o' || prefix == 'x' ? 2 : 1);
  }
  const uint64_t cutoff = maxVal / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return {0, NumFault::syntax};
    }
    if (d >= base) return {0, NumFault::syntax};
    if (n >= cutoff) return {maxVal, NumFault::range};
    n *= base;
    if (n + d < n) return {maxVal, NumFault::range};
    n += d;
  }
  if (underscores && !underscoreOK(whole)) return {0, NumFault::syntax};
  return {n, NumFault::none};
}

// A signed 64-bit number; out of range it comes back clamped, with the fault.
std::pair<int64_t, NumFault> parseInt(std::string_view s) {
  if (s.empty()) return {0, NumFault::syntax};
  bool neg = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  auto [un, fault] = parseUint(s);
  if (fault == NumFault::syntax) return {0, fault};
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && un >= cutoff) return {std::numeric_limits<int64_t>::max(), NumFault::range};
  if (neg && un > cutoff) return {std::numeric_limits<int64_t>::min(), NumFault::range};
  return {static_cast<int64_t>(neg ? 0 - un : un), NumFault::none};
}

// Stores the parsed value, or the kind's zero (a clamped number when out of range) on failure.
Error setValue(const auto& target, const std::string& text) {
  return std::visit(Overloaded{
                        [&](std::string* t) -> Error {
                          *t = text;
                          return {};
                        },
                        [&](bool* t) -> Error {
                          auto v = parseBool(text);
                          *t = v.value_or(false);
                          return v ? Error() : errParse;
                        },
                        [&](int64_t* t) -> Error {
                          auto [v, fault] = parseInt(text);
                          *t = v;
                          return fault == NumFault::none    ? Error()
                                 : fault == NumFault::range ? errRange
                                                            : errParse;
                        },
                        [&](Duration* t) -> Error {
                          auto v = parseDuration(text);
                          *t = v.value_or(Duration::zero());
                          return v ? Error() : errParse;
                        },
                    },
                    target);
}

std::string valueText(const auto& target) {
  return std::visit(Overloaded{
                        [](std::string* t) { return *t; },
                        [](bool* t) { return std::string(*t ? "true" : "false"); },
                        [](int64_t* t) { return std::to_string(*t); },
                        [](Duration* t) { return formatDuration(*t); },
                    },
                    target);
}

std::string zeroText(const auto& target) {
  return std::visit(Overloaded{
                        [](std::string*) { return std::string(); },
                        [](bool*) { return std::string("false"); },
                        [](int64_t*) { return std::string("0"); },
                        [](Duration*) { return std::string("0s"); },
                    },
                    target);
}

std::string kindWord(const auto& target) {
  return std::visit(Overloaded{
                        [](std::string*) { return std::string("string"); },
                        [](bool*) { return std::string(); },
                        [](int64_t*) { return std::string("int"); },
                        [](Duration*) { return std::string("duration"); },
                    },
                    target);
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

void FlagSet::stringVar(std::string* target, std::string name, std::string value,
                        std::string usage) {
  *target = std::move(value);
  define(std::move(name), std::move(usage), target);
}

void FlagSet::boolVar(bool* target, std::string name, bool value, std::string usage) {
  *target = value;
  define(std::move(name), std::move(usage), target);
}

void FlagSet::intVar(int64_t* target, std::string name, int64_t value, std::string usage) {
  *target = value;
  define(std::move(name), std::move(usage), target);
}

void FlagSet::durationVar(Duration* target, std::string name, Duration value, std::string usage) {
  *target = value;
  define(std::move(name), std::move(usage), target);
}

void FlagSet::define(std::string name, std::string usage, Target target) {
  std::string fault;
  if (name.starts_with('-')) {
    fault = fmt::format("flag {} begins with -", quote(name));
  } else if (name.find('=') != std::string::npos) {
    fault = fmt::format("flag {} contains =", quote(name));
  } else if (formal_.contains(name)) {
    fault = name_.empty() ? "flag redefined: " + name : name_ + " flag redefined: " + name;
  }
  if (!fault.empty()) {
    *out_ << fault << '\n';
    std::abort();
  }
  std::string defValue = valueText(target);
  formal_.emplace(std::move(name), Flag{std::move(usage), std::move(defValue), target});
}

Error FlagSet::parse(std::span<const std::string> args) {
  args_.assign(args.begin(), args.end());
  next_ = 0;
  Error err;
  while (parseOne(err)) {
  }
  return err;
}

std::span<const std::string> FlagSet::args() const {
  return std::span<const std::string>(args_).subspan(next_);
}

// Consumes one flag; false when parsing ends, with `err` set when it ends in a failure.
bool FlagSet::parseOne(Error& err) {
  if (next_ >= args_.size()) return false;
  const std::string& s = args_[next_];
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {
      next_++;
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name[0] == '-' || name[0] == '=') {
    err = failf("bad flag syntax: " + s);
    return false;
  }
  next_++;

  std::optional<std::string> value;
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      usage();
      err = ErrHelp;
      return false;
    }
    err = failf("flag provided but not defined: -" + name);
    return false;
  }
  const Flag& flag = it->second;

  if (auto* b = std::get_if<bool*>(&flag.target)) {
    if (!value) {
      **b = true;
      return true;
    }
    if (Error e = setValue(flag.target, *value)) {
      err = failf(
          fmt::format("invalid boolean value {} for -{}: {}", quote(*value), name, e.message()));
      return false;
    }
    return true;
  }

  if (!value && next_ < args_.size()) value = args_[next_++];
  if (!value) {
    err = failf("flag needs an argument: -" + name);
    return false;
  }
  if (Error e = setValue(flag.target, *value)) {
    err = failf(fmt::format("invalid value {} for flag -{}: {}", quote(*value), name, e.message()));
    return false;
  }
  return true;
}

Error FlagSet::failf(std::string message) {
  *out_ << message << '\n';
  usage();
  return Error::New(std::move(message));
}

void FlagSet::usage() const {
  if (name_.empty()) {
    *out_ << "Usage:\n";
  } else {
    *out_ << "Usage of " << name_ << ":\n";
  }
  printDefaults();
}

void FlagSet::printDefaults() const {
  for (const auto& [name, flag] : formal_) {
    // A back-quoted word in the help text names the value; otherwise the kind does.
    std::string kind = kindWord(flag.target);
    std::string help = flag.usage;
    if (size_t open = help.find('`'); open != std::string::npos) {
      if (size_t close = help.find('`', open + 1); close != std::string::npos) {
        kind = help.substr(open + 1, close - open - 1);
        help = help.substr(0, open) + kind + help.substr(close + 1);
      }
    }

    std::string line = "  -" + name;
    if (!kind.empty()) line += " " + kind;
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += replaceAll(help, "\n", "\n    \t");
    if (flag.defValue != zeroText(flag.target)) {
      bool isString = std::holds_alternative<std::string*>(flag.target);
      line += fmt::format(" (default {})", isString ? quote(flag.defValue) : flag.defValue);
    }
    *out_ << line << '\n';
  }
}

void FlagSet::setOutput(std::ostream& out) { out_ = &out; }

}  // namespace vantle::cli
