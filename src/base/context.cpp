#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace vantle {

const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");
const Error ErrCanceled = Error::New("context canceled");

namespace {

// One thread ends every context whose deadline passes, in deadline order. A context that
// inherits its parent's deadline is not armed here at all: the parent's end reaches it. The
// callbacks of an expiring context run on this thread, so they must stay short (shutting a
// socket down, killing a child) and never wait for another deadline.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    // Never destroyed: a context may outlive static destruction, and the thread would otherwise
    // have to be joined at exit while some other thread still arms deadlines.
    static DeadlineTimer* timer = new DeadlineTimer;
    return *timer;
  }

  using Entry = std::pair<SteadyClock::time_point, std::uint64_t>;

  Entry arm(SteadyClock::time_point deadline, std::weak_ptr<ContextState> state) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    Entry e{deadline, nextID_++};
    bool earliest = queue_.empty() || e < queue_.begin()->first;
    queue_.emplace(e, std::move(state));
    if (earliest) cv_.notify_one();
    return e;
  }

  void disarm(const Entry& e) {
    std::lock_guard lock(mu_);
    queue_.erase(e);
  }

 private:
  DeadlineTimer() = default;

  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Entry, std::weak_ptr<ContextState>> queue_;
  std::uint64_t nextID_ = 1;
  std::thread thread_;
};

}  // namespace

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  bool settled = false;  // every callback taken at the end has returned
  Error err;
  std::optional<SteadyClock::time_point> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextID = 1;
  std::uint64_t runningID = 0;  // the callback being run now, 0 between callbacks
  std::thread::id runner;       // the thread that runs the callbacks
  Context::Registration parentLink;
  std::optional<DeadlineTimer::Entry> armed;  // this context's place in the shared timer
  // Set when the context is made and never changed, so read without the lock.
  std::map<const void*, std::shared_ptr<void>> values;

  ~ContextState() {
    if (armed) DeadlineTimer::instance().disarm(*armed);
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
    auto entry = std::exchange(armed, std::nullopt);
    lock.unlock();
    cv.notify_all();
    // An ended context no longer needs its deadline; dropping it keeps the queue to live ones.
    if (entry) DeadlineTimer::instance().disarm(*entry);
  }
};

void DeadlineTimer::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = queue_.begin();
    // A copy: the wait reads the deadline again after waking, and by then the entry may have
    // been disarmed and freed.
    SteadyClock::time_point next = first->first.first;
    if (SteadyClock::now() < next) {
      cv_.wait_until(lock, next);
      continue;
    }
    std::weak_ptr<ContextState> weak = std::move(first->second);
    queue_.erase(first);
    lock.unlock();
    // The strong reference is dropped before the lock is taken again: the context's destructor
    // disarms, which takes the lock.
    if (auto st = weak.lock()) st->end(ErrDeadlineExceeded);
    lock.lock();
  }
}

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

Context Context::child(std::optional<SteadyClock::time_point> deadline) const {
  auto st = std::make_shared<ContextState>();
  st->values = state_->values;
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
  if (st->deadline) {
    if (SteadyClock::now() >= *st->deadline) {
      st->end(ErrDeadlineExceeded);
    } else if (!inherited || *st->deadline < *inherited) {
      // A deadline no earlier than the parent's needs no timer: the parent's end reaches here.
      std::lock_guard lock(st->mu);
      if (!st->ended) st->armed = DeadlineTimer::instance().arm(*st->deadline, st);
    }
  }
  return Context(st);
}

Context Context::withDeadline(SteadyClock::time_point deadline) const { return child(deadline); }
Context Context::withTimeout(Duration timeout) const {
  // A timeout too long to add to the clock (centuries) means no deadline rather than overflow.
  // A negative one has already passed.
  SteadyClock::time_point now = SteadyClock::now();
  if (timeout > SteadyClock::time_point::max() - now) return child(std::nullopt);
  return withDeadline(now + std::max(timeout, Duration::zero()));
}
Context Context::withCancel() const { return child(std::nullopt); }

Context Context::withValue(const void* key, std::shared_ptr<void> value) const {
  Context c = child(std::nullopt);
  c.state_->values[key] = std::move(value);
  return c;
}

std::shared_ptr<void> Context::value(const void* key) const {
  auto it = state_->values.find(key);
  return it == state_->values.end() ? nullptr : it->second;
}

void Context::cancel() const { state_->end(ErrCanceled); }

bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return state_->ended;
}

Error Context::err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<SteadyClock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::optional<Duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<Duration>(*d - SteadyClock::now());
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
