#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace vantle {

const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");
const Error ErrCanceled = Error::New("context canceled");

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  bool settled = false;  // every callback taken at the end has returned
  Error err;
  std::optional<Clock::time_point> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextID = 1;
  std::uint64_t runningID = 0;  // the callback being run now, 0 between callbacks
  std::thread::id runner;       // the thread that runs the callbacks
  Context::Registration parentLink;
  std::jthread timer;

  ~ContextState() {
    if (timer.joinable()) {
      timer.request_stop();
      {
        std::lock_guard lock(mu);
      }
      cv.notify_all();
      if (timer.get_id() == std::this_thread::get_id()) timer.detach();
    }
  }

  // Callbacks run one by one outside the lock. Waiters wake only once all have returned, and
  // a registration released while its callback runs waits for it, so the callback never
  // touches what its owner tears down after the release.
  void end(const Error& why) {
    std::unique_lock lock(mu);
    if (ended) return;
    ended = true;
    err = why;
    runner = std::this_thread::get_id();
    while (!callbacks.empty()) {
      auto node = callbacks.extract(callbacks.begin());
      runningID = node.key();
      lock.unlock();
      node.mapped()();
      lock.lock();
      runningID = 0;
      cv.notify_all();
    }
    settled = true;
    lock.unlock();
    cv.notify_all();
  }

  void startTimer() {
    timer = std::jthread([this](std::stop_token stop) {
      std::unique_lock lock(mu);
      while (!ended && !stop.stop_requested()) {
        if (cv.wait_until(lock, *deadline) == std::cv_status::timeout && Clock::now() >= *deadline) {
          lock.unlock();
          end(ErrDeadlineExceeded);
          return;
        }
      }
    });
  }
};

Context::Registration::Registration(std::shared_ptr<ContextState> st, std::uint64_t id)
    : state_(st), id_(id) {}
Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}
Context::Registration::~Registration() { release(); }
void Context::Registration::release() {
  if (id_ == 0) return;
  if (auto st = state_.lock()) {
    std::unique_lock lock(st->mu);
    if (st->callbacks.erase(id_) == 0 && st->runner != std::this_thread::get_id()) {
      st->cv.wait(lock, [&] { return st->runningID != id_; });
    }
  }
  id_ = 0;
  state_.reset();
}

Context Context::Background() { return Context(std::make_shared<ContextState>()); }

Context Context::child(std::optional<Clock::time_point> deadline) const {
  auto st = std::make_shared<ContextState>();
  auto inherited = this->deadline();
  if (inherited && (!deadline || *inherited < *deadline)) deadline = inherited;
  st->deadline = deadline;
  // Linked before the timer starts so that a parent that has already ended is seen at once.
  st->parentLink = onDone([weak = std::weak_ptr<ContextState>(st),
                           parent = std::weak_ptr<ContextState>(state_)] {
    auto self = weak.lock();
    if (!self) return;
    Error why = ErrCanceled;
    if (auto p = parent.lock()) {
      std::lock_guard lock(p->mu);
      why = p->err;
    }
    self->end(why);
  });
  if (st->deadline && !st->ended) {
    if (Clock::now() >= *st->deadline) {
      st->end(ErrDeadlineExceeded);
    } else {
      st->startTimer();
    }
  }
  return Context(st);
}

Context Context::withDeadline(Clock::time_point deadline) const { return child(deadline); }
Context Context::withTimeout(Duration timeout) const {
  // A timeout too long to add to the clock (centuries) means no deadline rather than overflow.
  // A negative one has already passed.
  Clock::time_point now = Clock::now();
  if (timeout > Clock::time_point::max() - now) return child(std::nullopt);
  return withDeadline(now + std::max(timeout, Duration::zero()));
}
Context Context::withCancel() const { return child(std::nullopt); }

void Context::cancel() const { state_->end(ErrCanceled); }

bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return state_->ended;
}

Error Context::err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::optional<Duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<Duration>(*d - Clock::now());
}

Error Context::sleep(Duration d) const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, d, [&] { return state_->settled; });
  return state_->err;
}

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->settled; });
}

Context::Registration Context::onDone(std::function<void()> fn) const {
  std::unique_lock lock(state_->mu);
  if (state_->ended) {
    lock.unlock();
    fn();
    return Registration();
  }
  std::uint64_t id = state_->nextID++;
  state_->callbacks.emplace(id, std::move(fn));
  return Registration(state_, id);
}

}  // namespace vantle
