// Admission of background work and the starter that keeps count of it. The command-line program
// gives its workers no gate and no lifetime: entry then always succeeds while the context is live
// and Spawn just starts a thread. What a long-lived host does with them (draining the gate,
// waiting for its work, stopping for memory) is in base/host_lifetime.h.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace vantle {

class Admission {
 public:
  using Release = std::function<void()>;

  // A release function to call when the work is done (safe from any thread, acts once), or the
  // context's error. While a drain is in progress the caller waits for it to end. A null gate
  // admits everything.
  static Outcome<Release> EnterContext(const std::shared_ptr<Admission>& gate, const Context& ctx);

  int active() const;

 private:
  friend class AdmissionHost;
  struct Drain {
    Context done = Context::Background().withCancel();
    Context resumed = Context::Background().withCancel();
  };
  mutable std::mutex mu_;
  int active_ = 0;
  std::shared_ptr<Drain> drain_;
};

// Runs fn on a new thread. When the context carries a Lifetime, the function is counted from
// before the thread starts until it returns (also when it throws).
void Spawn(const Context& ctx, std::function<void()> fn);

// Spawn, handing back the thread for its owner to join. The function returning is not the
// thread's end: the thread's own state (that of the libraries it called, such as the crypto
// library's per-thread random generator) is released after it, and only a join waits for that.
[[nodiscard]] std::thread spawnJoinable(const Context& ctx, std::function<void()> fn);

}  // namespace vantle
