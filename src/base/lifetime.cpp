/*
 * Counts work in two separate ways: a gate counts admitted holders and can be paused, and a
 * lifetime counts running threads so that a caller can wait for zero. beginDrain returns a context
 * that is cancelled once no holder is left; entrants arriving before endDrain block until it wakes
 * them, then try again. The lifetime travels as a context value, where the thread starter looks it
 * up.
 */
#include "base/lifetime.h"

#include <thread>

#include "base/host_lifetime.h"

namespace vantle {
namespace {
// Only the address serves as the key; the value is never read.
const char kLifetimeKey = 0;
}  // namespace

Outcome<Admission::Release> Admission::EnterContext(const std::shared_ptr<Admission>& gate,
                                                    const Context& ctx) {
  if (!gate) {
    if (Error err = ctx.err()) return fail(err);
    return Release([] {});
  }
  for (;;) {
    std::shared_ptr<Drain> drain;
    {
      std::lock_guard lock(gate->mu_);
      if (Error err = ctx.err()) return fail(err);
      if (!gate->drain_) {
        ++gate->active_;
        auto once = std::make_shared<std::once_flag>();
        // Weak, so an unreleased holder does not keep the gate alive; a release after its end does
        // nothing.
        std::weak_ptr<Admission> weak = gate;
        return Release([once, weak] {
          std::call_once(*once, [&] {
            auto g = weak.lock();
            if (!g) return;
            std::lock_guard inner(g->mu_);
            --g->active_;
            // With two holders during a drain, the first release leaves 1 and signals nothing; the
            // second reaches 0 and cancels done.
            if (g->active_ == 0 && g->drain_) g->drain_->done.cancel();
          });
        });
      }
      drain = gate->drain_;
    }
    // Whichever ends first: the drain, or the caller's patience.
    Context either = drain->resumed.withCancel();
    Context::Registration link = ctx.onDone([either] { either.cancel(); });
    either.wait();
    if (Error err = ctx.err()) return fail(err);
  }
}

std::shared_ptr<Context> AdmissionHost::beginDrain(Admission& gate) {
  std::lock_guard lock(gate.mu_);
  if (!gate.drain_) {
    gate.drain_ = std::make_shared<Admission::Drain>();
    if (gate.active_ == 0) gate.drain_->done.cancel();
  }
  // Shares ownership of the whole Drain, so the returned context outlives the gate's own
  // reference, which endDrain drops.
  return std::shared_ptr<Context>(gate.drain_, &gate.drain_->done);
}

void AdmissionHost::endDrain(Admission& gate) {
  std::shared_ptr<Admission::Drain> drain;
  {
    std::lock_guard lock(gate.mu_);
    drain = std::exchange(gate.drain_, nullptr);
  }
  if (drain) drain->resumed.cancel();
}

int Admission::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

void Lifetime::BeginMemoryStop(const Error& why) {
  {
    std::lock_guard lock(errMu_);
    // The first reason wins, and it is stored before the flag so that whoever sees the flag can
    // already read it.
    if (!err_) err_ = why;
  }
  memoryStop_.store(true);
}

Error Lifetime::Err() const {
  std::lock_guard lock(errMu_);
  return err_;
}

void Lifetime::Wait() {
  std::unique_lock lock(wgMu_);
  wgCv_.wait(lock, [&] { return running_ == 0; });
}

void Lifetime::add() {
  std::lock_guard lock(wgMu_);
  ++running_;
}

void Lifetime::done() {
  std::lock_guard lock(wgMu_);
  if (--running_ == 0) wgCv_.notify_all();
}

Context Lifetime::attach(const Context& ctx, std::shared_ptr<Lifetime> self) const {
  return ctx.withValue(&kLifetimeKey, std::move(self));
}

std::shared_ptr<Lifetime> Lifetime::of(const Context& ctx) {
  return std::static_pointer_cast<Lifetime>(ctx.value(&kLifetimeKey));
}

void Spawn(const Context& ctx, std::function<void()> fn) {
  spawnJoinable(ctx, std::move(fn)).detach();
}

std::thread spawnJoinable(const Context& ctx, std::function<void()> fn) {
  std::shared_ptr<Lifetime> lifetime = Lifetime::of(ctx);
  if (!lifetime) return std::thread(std::move(fn));
  lifetime->add();
  return std::thread([lifetime, fn = std::move(fn)] {
    struct Done {
      Lifetime& l;
      ~Done() { l.done(); }
    } guard{*lifetime};
    fn();
  });
}

}  // namespace vantle
