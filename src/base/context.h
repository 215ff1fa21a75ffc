// Deadlines and cancellation for everything that blocks. A Context is a cheap handle; children
// end when their parent ends. Callbacks registered with onDone run once, on the thread that
// ended the context (a cancel call, or the deadline timer), so network code can shut a socket
// down and unblock a read waiting on another thread. Deadlines share one timer thread for the
// whole process, so a callback must be short and must never wait for another deadline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <cstdint>
#include <optional>

#include "base/duration.h"
#include "base/error.h"

namespace vantle {

// The clock of deadlines. (`Clock` is its older name, kept for code written against it.)
using SteadyClock = std::chrono::steady_clock;
using Clock = SteadyClock;

// Distinct sentinels so that callers can tell a timeout from a cancellation.
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error ErrCanceled;          // "context canceled"

class Context {
 public:
  // A context that never ends.
  static Context Background();

  // Children. The child ends at its own deadline, when cancel() is called on it, or when the
  // parent ends, whichever comes first.
  Context withDeadline(SteadyClock::time_point deadline) const;
  Context withTimeout(Duration timeout) const;
  Context withCancel() const;

  // A child that carries `value` under `key` (the address of a private object of the package
  // that owns the value); children inherit it. Values are fixed when the context is made.
  Context withValue(const void* key, std::shared_ptr<void> value) const;
  // The value nearest to this context under `key`, or null.
  std::shared_ptr<void> value(const void* key) const;

  // Ends this context (and its children) with ErrCanceled; no effect once ended.
  void cancel() const;

  bool done() const;
  // Empty while running; ErrDeadlineExceeded or ErrCanceled once ended.
  Error err() const;
  std::optional<SteadyClock::time_point> deadline() const;
  // Time left before the deadline (may be negative); nullopt without a deadline.
  std::optional<Duration> remaining() const;

  // Blocks until the context ends or `d` passes. Returns err() if the context ended first.
  Error sleep(Duration d) const;
  // Blocks until the context ends.
  void wait() const;

  // Registers fn to run once when the context ends; runs it at once if it has already ended.
  // The returned handle unregisters on destruction, so fn never runs after its owner is gone.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void release();

   private:
    friend class Context;
    Registration(std::shared_ptr<struct ContextState> st, std::uint64_t id);
    std::weak_ptr<struct ContextState> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<struct ContextState> st) : state_(std::move(st)) {}
  Context child(std::optional<SteadyClock::time_point> deadline) const;
  std::shared_ptr<struct ContextState> state_;
};

}  // namespace vantle
