// Several failures of one step as one error.
#pragma once

#include <initializer_list>
#include <span>

#include "base/error.h"

namespace vantle {

// The texts of the failures among `errs`, one per line in order; empty ones are passed over. The
// first stays underneath, so that a cancellation or an errno among them is still found; a lone
// failure is returned as it is, and none is success.
Error joinErrors(std::span<const Error> errs);
inline Error joinErrors(std::initializer_list<Error> errs) {
  return joinErrors(std::span<const Error>(errs.begin(), errs.size()));
}

}  // namespace vantle
