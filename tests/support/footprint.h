// What a test process holds at one moment: its open descriptors (with what each refers to) and
// its threads, so that a test can show that a run left nothing behind and name what it left.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace vantle::testing {

struct Footprint {
  std::map<int, std::string> descriptors;  // number -> what /proc says it refers to
  std::size_t threads = 0;

  static Footprint now();
};

// Empty when `after` holds no descriptor or thread beyond `before`; otherwise a line naming
// each descriptor opened since and the change in threads. A thread that was just joined can
// still be listed while the kernel finishes its exit, so a difference is looked at again for up
// to a second before it counts; `after` must therefore be taken just before the call.
std::string leftBehind(const Footprint& before, const Footprint& after);

}  // namespace vantle::testing
