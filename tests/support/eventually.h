// Polling with a bound, for tests that wait on another thread: the machine may be loaded, so a
// fixed sleep is either too short or wasted.
#pragma once

#include <chrono>
#include <thread>

#include "base/context.h"

namespace vantle::testing {

// True as soon as pred() holds; false when it still does not after `limit`.
template <typename F>
bool eventually(F pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = SteadyClock::now() + limit;
  while (SteadyClock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace vantle::testing
