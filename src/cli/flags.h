// A command's flag set. Flags are written -name value, -name=value or with two dashes; a boolean
// is set by its bare name or by name=value. Parsing stops at the first argument that is not a
// flag, at a lone "-", or after "--". A parse error prints one line and then the flag listing to
// the output, and is returned; "-h" and "-help" (unless defined) print the listing alone and
// return ErrHelp.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace vantle::cli {

extern const Error ErrHelp;  // "flag: help requested"

class FlagSet {
 public:
  // The name heads the listing: "Usage of <name>:". Output goes to standard error.
  explicit FlagSet(std::string name);

  // Each registration stores the default in the target at once. Two names may share one target;
  // each is listed on its own. A name registered twice ends the program: that is a programming
  // error, not a user's. A back-quoted word in the usage text becomes the listed value kind.
  void stringVar(std::string* target, std::string name, std::string value, std::string usage);
  void boolVar(bool* target, std::string name, bool value, std::string usage);
  void intVar(int64_t* target, std::string name, int64_t value, std::string usage);
  void durationVar(Duration* target, std::string name, Duration value, std::string usage);

  Error parse(std::span<const std::string> args);
  // The arguments left after the flags.
  std::span<const std::string> args() const;

  // One entry per flag in lexical order of names: "  -name kind", then the help text after a
  // line feed, four spaces and a tab (on the same line after a tab for a one-letter name without
  // kind), then " (default ...)" unless the default is the kind's zero value.
  void printDefaults() const;
  void setOutput(std::ostream& out);

 private:
  using Target = std::variant<std::string*, bool*, int64_t*, Duration*>;
  struct Flag {
    std::string usage;
    std::string defValue;
    Target target;
  };

  void define(std::string name, std::string usage, Target target);
  bool parseOne(Error& err);
  Error failf(std::string message);
  void usage() const;

  std::string name_;
  std::ostream* out_;
  std::map<std::string, Flag> formal_;
  std::vector<std::string> args_;
  size_t next_ = 0;
};

}  // namespace vantle::cli
