// The side of the worker lifecycle that only a long-lived host uses: draining the admission gate
// (current holders finish, new ones wait), counting the work it spawned and waiting for it, and
// the memory stop. The command-line program does none of this; its tests and any host built on
// the same modules do.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/lifetime.h"

namespace vantle {

class AdmissionHost {
 public:
  // Starts a drain: later entrants wait; the returned signal is raised once no holder is left.
  // A drain already in progress is joined.
  static std::shared_ptr<Context> beginDrain(Admission& gate);
  // Ends the drain and lets the waiting entrants in.
  static void endDrain(Admission& gate);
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

}  // namespace vantle
