// Admission of background work and the starter that keeps count of it. A long-lived host can
// drain the gate (current holders finish, new ones wait) and wait for everything it started;
// the command-line program uses neither, and then entry always succeeds while the context is
// live and Spawn just starts a thread.
#pragma once

#include <atomic>
#include <condition_variable>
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

  // Starts a drain: later entrants wait; the returned signal is raised once no holder is left.
  // A drain already in progress is joined.
  std::shared_ptr<Context> beginDrain();
  // Ends the drain and lets the waiting entrants in.
  void endDrain();
  int active() const;

 private:
  struct Drain {
    Context done = Context::Background().withCancel();
    Context resumed = Context::Background().withCancel();
  };
  mutable std::mutex mu_;
  int active_ = 0;
  std::shared_ptr<Drain> drain_;
};

// What a host attaches to the contexts of its work: a gate, a count of running work and the
// first error of its own shutdown.
class Lifetime {
 public:
  std::shared_ptr<Admission> gate = std::make_shared<Admission>();

  // Records the reason for stopping (the first one wins) and raises the memory-stop flag.
  void BeginMemoryStop(const Error& why);
  bool memoryStopped() const { return memoryStop_.load(); }
  Error Err() const;
  // Blocks until every function started by Spawn under this lifetime has returned.
  void Wait();

  // The context carrying this lifetime, and the lifetime a context carries (or null).
  Context attach(const Context& ctx, std::shared_ptr<Lifetime> self) const;
  static std::shared_ptr<Lifetime> of(const Context& ctx);

 private:
  friend std::thread spawnJoinable(const Context& ctx, std::function<void()> fn);
  void add();
  void done();

  mutable std::mutex errMu_;
  Error err_;
  std::mutex wgMu_;
  std::condition_variable wgCv_;
  int running_ = 0;
  std::atomic<bool> memoryStop_{false};
};

// Runs fn on a new thread. When the context carries a Lifetime, the function is counted from
// before the thread starts until it returns (also when it throws).
void Spawn(const Context& ctx, std::function<void()> fn);

// Spawn, handing back the thread for its owner to join. The function returning is not the
// thread's end: the thread's own state (that of the libraries it called, such as the crypto
// library's per-thread random generator) is released after it, and only a join waits for that.
[[nodiscard]] std::thread spawnJoinable(const Context& ctx, std::function<void()> fn);

}  // namespace vantle
