#include "cli/output.h"

#include <unistd.h>

#include "base/file.h"
#include "cli/run_flags.h"
#include "foundation/fault.h"

namespace vantle::cli {

void writeStdout(std::string_view text) { (void)writeAll(STDOUT_FILENO, text); }

void ResultSink::addFlag(FlagSet& fs) {
  fs.boolVar(&json_, "json", false, "print results and failures as JSON lines on stdout");
}

void ResultSink::result(std::string_view lines, const OrderedJson& value) const {
  if (json_) {
    object(value);
  } else {
    writeStdout(lines);
  }
}

void ResultSink::object(const OrderedJson& value) const {
  if (json_) writeStdout(dumpJson(value, JsonLayout::Compact) + "\n");
}

void ResultSink::toolOutput(std::string_view text) const {
  if (json_) {
    (void)writeAll(STDERR_FILENO, text);
  } else {
    writeStdout(text);
  }
}

int ResultSink::fail(std::string_view prefix, const Error& err, int status) const {
  reportFailure(prefix, err);
  object(failureObject(err));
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
