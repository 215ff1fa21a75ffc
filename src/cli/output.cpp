#include "cli/output.h"

#include <unistd.h>

#include "base/file.h"
#include "cli/run_flags.h"
#include "foundation/fault.h"

namespace vantle::cli {

Error writeStdout(std::string_view text) {
  if (int errnum = writeAll(STDOUT_FILENO, text); errnum != 0) {
    return pathError("write", "/dev/stdout", errnum);
  }
  return {};
}

void ResultSink::addFlag(FlagSet& fs) {
  fs.boolVar(&json_, "json", false, "print results and failures as JSON lines on stdout");
}

void ResultSink::addQuietFlag(FlagSet& fs) {
  fs.boolVar(&quiet_, "quiet", false, "print nothing on success; failures still print their line");
}

Error ResultSink::result(std::string_view lines, const OrderedJson& value) const {
  if (quiet_) return {};
  return json_ ? writeObject(value) : writeStdout(lines);
}

Error ResultSink::object(const OrderedJson& value) const {
  if (quiet_) return {};
  return writeObject(value);
}

Error ResultSink::writeObject(const OrderedJson& value) const {
  if (!json_) return {};
  return writeStdout(dumpJson(value, JsonLayout::Compact) + "\n");
}

Error ResultSink::toolOutput(std::string_view text) const {
  if (quiet_) return {};
  if (!json_) return writeStdout(text);
  // Standard error carries what the tool said only for the reader's eyes; the result and the
  // failure still reach their own stream.
  (void)writeAll(STDERR_FILENO, text);
  return {};
}

int ResultSink::finish(std::string_view command, std::string_view lines,
                       const OrderedJson& value) const {
  if (Error err = result(lines, value)) return fail(command, err, 1);
  return 0;
}

int ResultSink::fail(std::string_view prefix, const Error& err, int status) const {
  reportFailure(prefix, err);
  // The object goes where a failed result already could not: its own failure has no reader.
  (void)writeObject(failureObject(err));
  return status;
}

OrderedJson failureObject(const Error& err) {
  OrderedJson out{{"error", err.message()}};
  // A key outside the catalogue is given the fallback row, which would name a code the catalogue
  // does not hold for it.
  if (const auto* fault = err.as<foundation::Fault>();
      fault != nullptr && foundation::ByKey(fault->key) != nullptr) {
    out["code"] = fault->code;
    out["key"] = fault->key;
    out["hint"] = fault->hint;
  }
  return out;
}

}  // namespace vantle::cli
