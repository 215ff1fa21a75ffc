// A Fault is an error that names one row of the fixed fault catalogue by its stable key: the row's
// code, severity, hint, expected fields and English diagnostic, plus free-form details and the
// underlying cause. Faults travel inside an Error (see newFault) so that `as<Fault>` finds them and
// `is` sees through them to their cause.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantle::foundation {

using Code = std::string;       // a family word in capitals, "-", four digits; not unique
using Key = std::string;        // lower-case words joined by "."; the lookup identity of a row
using Severity = std::string;   // "ERROR", "WARN" or "INFO"
using Hint = std::string;       // the expected reaction: "NONE", "RETRY", "RETRY_LOCAL",
                                // "RETRY_BACKOFF", "REQUIRE_ACTION" or "ADMIN_ONLY"
using ParamKind = std::string;  // "diagnostic", "identifier", "path", "text", "timestamp",
                                // "bytes" or "number"

// A detail that a fault of some kind is expected to carry.
struct Field {
  std::string name;
  ParamKind kind;

  friend bool operator==(const Field&, const Field&) = default;
};

// One catalogue row.
struct Spec {
  Code code;
  Key key;
  Severity severity;
  Hint hint;
  std::vector<Field> fields;
  std::string diagnostic;

  friend bool operator==(const Spec&, const Spec&) = default;
};

// The whole catalogue in table order; built on first use and read-only afterwards.
const std::vector<Spec>& specs();

// The row for `key`, or null when the key is not catalogued. Where a key repeats, the first row in
// table order is the one found.
const Spec* ByKey(std::string_view key);

// A catalogued error value. Copies are independent: each owns its details.
struct Fault : Spec {
  std::map<std::string, std::string> details;  // empty when the fault has none
  Error cause;                                 // empty when the fault wraps nothing

  // "[code] key: cause", "[code] key", or, with neither code nor key, the cause's text or
  // "vantle fault". Severity, hint, diagnostic and details never appear.
  std::string error() const;
  const Error& unwrap() const { return cause; }
};

// The fault for `key`. An uncatalogued key gets the fallback row ("SYNC-0000", "ERROR",
// "RETRY_LOCAL", "Unexpected error") with `key` filled in.
Fault New(std::string_view key, std::map<std::string, std::string> details = {}, Error cause = {});

// New(...) as an Error: its text is the fault's error(), its cause the fault's cause, and it
// carries the Fault as payload.
Error newFault(std::string_view key, std::map<std::string, std::string> details = {},
               Error cause = {});

}  // namespace vantle::foundation
