// An error's text for comparisons, shared so that the tests of one program, compiled together,
// do not each define it.
#pragma once

#include <string>

#include "base/error.h"

namespace vantle::testing {

// The message, or nothing when there is no error.
inline std::string textOf(const Error& err) { return err ? err.message() : ""; }

// The message, or "ok" when there is no error, so that a failing comparison reads plainly.
inline std::string message(const Error& err) { return err ? err.message() : "ok"; }

}  // namespace vantle::testing
