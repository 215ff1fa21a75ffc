// Arming the crash and fault hooks of the durable steps from inside a test process.
#pragma once

#include <cstdlib>
#include <string>

namespace vantle::testing {

#if defined(VANTLE_TEST_HOOKS) && VANTLE_TEST_HOOKS
inline constexpr bool kTestHooks = true;
#else
inline constexpr bool kTestHooks = false;
#endif

// Sets VANTLE_TEST_CRASH for the life of the object, for example to
// "job.json:fail-write=ENOSPC" to make writes of job.json meet a full disk.
class ArmedHook {
 public:
  explicit ArmedHook(const std::string& setting) {
    ::setenv("VANTLE_TEST_CRASH", setting.c_str(), 1);
  }
  ArmedHook(const ArmedHook&) = delete;
  ArmedHook& operator=(const ArmedHook&) = delete;
  ~ArmedHook() { ::unsetenv("VANTLE_TEST_CRASH"); }
};

}  // namespace vantle::testing
