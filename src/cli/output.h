// Where a command's results go: its result lines on standard output, or, with -json, one compact
// JSON object a line in their place, so that scripts read results without parsing text. A failure
// keeps its line on standard error either way; with -json an object that describes it follows on
// standard output.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "cli/flags.h"

namespace vantle::cli {

// A result that does not reach its reader (a pipe closed early, a full disk) is a failure of the
// command like any other: a caller that went on would report success for output nobody got.
Error writeStdout(std::string_view text);

class ResultSink {
 public:
  // Registers -json on the command's flag set.
  void addFlag(FlagSet& fs);
  // Registers -quiet: nothing on standard output on success, so that a scheduler that mails
  // what a job printed mails only its failures. Failures still print.
  void addQuietFlag(FlagSet& fs);
  bool json() const { return json_; }
  void setJson(bool on) { json_ = on; }

  // The result: `lines` as they are, or `object` on one line with -json. Like writeStdout, a
  // write that fails is the command's failure.
  [[nodiscard]] Error result(std::string_view lines, const OrderedJson& object) const;
  // An object with -json, nothing without: for results whose lines go out elsewhere.
  [[nodiscard]] Error object(const OrderedJson& object) const;
  // What svn or another tool printed along the way: standard output with the result lines, but
  // standard error with -json, where it would break the one object a line.
  [[nodiscard]] Error toolOutput(std::string_view text) const;
  // The command's last result under `command`: 0, or 1 after the failure line (and object) when
  // it could not be written.
  int finish(std::string_view command, std::string_view lines, const OrderedJson& object) const;
  // The failure line under `prefix` and, with -json, its object; returns `status`.
  int fail(std::string_view prefix, const Error& err, int status) const;

 private:
  Error writeObject(const OrderedJson& object) const;
  bool json_ = false;
  bool quiet_ = false;
};

// A value that may be unknown: null then, so that the key is always there.
template <typename T>
OrderedJson jsonOrNull(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// A failure as an object: "error" with the error's text and, when the fault catalogue knows the
// error, its "code", "key" and "hint".
OrderedJson failureObject(const Error& err);

}  // namespace vantle::cli
