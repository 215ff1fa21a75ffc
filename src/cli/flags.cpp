/*
 * Parses command-line flags into variables owned by the caller. Each flag is defined first, which
 * writes its default into the target and records that default as text; parse then takes arguments
 * one by one until a non-flag, a "--" or an error. Targets are a variant of pointers, and the
 * helpers visit it to store, print or name a value by its kind. Syntax and value errors go through
 * one path that prints the message and the usage text and also returns the message as an Error.
 */
#include "cli/flags.h"

#include <fmt/format.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <utility>

#include "base/integer.h"
#include "base/quote.h"

namespace vantle::cli {

// Returned after the usage text has been printed, so a caller can tell a request for help from a
// faulty command line.
const Error ErrHelp = Error::New("flag: help requested");

namespace {

// Value errors name only the kind of fault; the flag's message around them gives the rest.
const Error errParse = Error::New("parse error");
const Error errRange = Error::New("value out of range");

// Joins several lambdas into one visitor. std::visit needs a handler for every kind in the
// variant, so a new kind of target does not compile until each visitor here handles it.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Accepts just these spellings: "tRUE" or "yes" gives nullopt, which setValue turns into a parse
// error.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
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
                          ParsedInteger v = parseInteger(
                              text, {.prefixes = true, .rangeAtDigit = true});
                          *t = v.value;
                          return v                                   ? Error()
                                 : v.fault == IntegerFault::Range ? errRange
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

// Reads the target's current value, so it yields the default only while nothing has been parsed
// into it.
std::string valueText(const auto& target) {
  return std::visit(Overloaded{
                        [](std::string* t) { return *t; },
                        [](bool* t) { return std::string(*t ? "true" : "false"); },
                        [](int64_t* t) { return std::to_string(*t); },
                        [](Duration* t) { return formatDuration(*t); },
                    },
                    target);
}

// These texts must match what valueText gives for a zero value, because printDefaults compares the
// two to decide whether to show a default.
std::string zeroText(const auto& target) {
  return std::visit(Overloaded{
                        [](std::string*) { return std::string(); },
                        [](bool*) { return std::string("false"); },
                        [](int64_t*) { return std::string("0"); },
                        [](Duration*) { return std::string("0s"); },
                    },
                    target);
}

// A switch has no word, as it needs no value after it.
std::string kindWord(const auto& target) {
  return std::visit(Overloaded{
                        [](std::string*) { return std::string("string"); },
                        [](bool*) { return std::string(); },
                        [](int64_t*) { return std::string("int"); },
                        [](Duration*) { return std::string("duration"); },
                    },
                    target);
}

// The search goes on behind the inserted text, so a replacement that contains the searched text,
// such as a newline with indentation after it, is not replaced again. The searched text must not
// be empty, or the loop would not end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

// The default is written before define is called, because define reads it back through the
// pointer. The target must outlive every later parse.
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

// Registers a flag under a name without its dash. A bad or repeated name is a mistake in the
// program, not in the user's input, so it aborts instead of returning an error.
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
  // Taken now, since parsing will overwrite the target and the usage text must still show the
  // original default.
  std::string defValue = valueText(target);
  formal_.emplace(std::move(name), Flag{std::move(usage), std::move(defValue), target});
}

// Copies the arguments, so the span from args() refers to this object's storage and not to the
// caller's. Values stored before a failing flag stay in their targets.
Error FlagSet::parse(std::span<const std::string> args) {
  args_.assign(args.begin(), args.end());
  next_ = 0;
  Error err;
  while (parseOne(err)) {
  }
  return err;
}

// What parsing left over: after "-n 5 x" with an integer flag n, this is just "x".
std::span<const std::string> FlagSet::args() const {
  return std::span<const std::string>(args_).subspan(next_);
}

// Consumes one flag; false when parsing ends, with `err` set when it ends in a failure.
bool FlagSet::parseOne(Error& err) {
  if (next_ >= args_.size()) return false;
  const std::string& s = args_[next_];
  // An empty argument, a lone "-" or a plain word ends parsing and is left for args().
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    // A bare "--" also ends parsing but is consumed, so args() starts behind it.
    if (s.size() == 2) {
      next_++;
      return false;
    }
  }
  std::string name = s.substr(dashes);
  // Rejects forms such as "---x" and "-=x". The name has at least one character here, because "-"
  // and "--" were handled above.
  if (name[0] == '-' || name[0] == '=') {
    err = failf("bad flag syntax: " + s);
    return false;
  }
  next_++;

  std::optional<std::string> value;
  // Splits at the first equals sign: "-x=a=b" gives x the value "a=b". "-x=" gives an empty value,
  // which is not the same as none.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when no flag of that name was defined, so a command may define its own "h" or
    // "help".
    if (name == "help" || name == "h") {
      usage();
      err = ErrHelp;
      return false;
    }
    err = failf("flag provided but not defined: -" + name);
    return false;
  }
  const Flag& flag = it->second;

  // A switch takes a value only through "=". In "-v false" it becomes true, and "false" ends
  // parsing as the first plain argument.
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

  // The next argument is taken whatever it looks like: "-name -x" stores "-x" as the name.
  if (!value && next_ < args_.size()) value = args_[next_++];
  if (!value) {
    err = failf("flag needs an argument: -" + name);
    return false;
  }
  // On failure the target no longer holds its default, as setValue has already overwritten it.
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
    // With "read `file` first" the kind becomes "file" and the help reads "read file first". A
    // single back quote without a partner is left in the text.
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
    // Further lines of the help are indented to line up with the first.
    line += replaceAll(help, "\n", "\n    \t");
    // Empty, false and zero defaults are left out; strings are quoted so that spaces in them show.
    if (flag.defValue != zeroText(flag.target)) {
      bool isString = std::holds_alternative<std::string*>(flag.target);
      line += fmt::format(" (default {})", isString ? quote(flag.defValue) : flag.defValue);
    }
    *out_ << line << '\n';
  }
}

// Only the address is kept, so the stream must outlive its use here.
void FlagSet::setOutput(std::ostream& out) { out_ = &out; }

}  // namespace vantle::cli
