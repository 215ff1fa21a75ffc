#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/footprint.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;

TEST(Context, DeadlineCancelAndParentPropagation) {
  Context bg = Context::Background();
  Context timed = bg.withTimeout(std::chrono::milliseconds(20));
  int fired = 0;
  auto reg = timed.onDone([&] { fired++; });
  timed.wait();
  EXPECT_TRUE(is(timed.err(), ErrDeadlineExceeded));
  EXPECT_EQ(fired, 1);

  Context parent = bg.withCancel();
  Context child = parent.withTimeout(std::chrono::hours(1));
  EXPECT_FALSE(child.done());
  parent.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(is(child.err(), ErrCanceled));

  Context late = timed.withCancel();  // a child of an ended context is born ended
  EXPECT_TRUE(is(late.err(), ErrDeadlineExceeded));

  Context forever = bg.withTimeout(Duration::max());
  EXPECT_FALSE(forever.done());
  EXPECT_FALSE(forever.deadline());
  EXPECT_TRUE(is(bg.withTimeout(Duration::min()).err(), ErrDeadlineExceeded));

  Context quiet = bg.withCancel();
  {
    auto gone = quiet.onDone([&] { fired += 100; });
  }
  quiet.cancel();
  EXPECT_EQ(fired, 1);
}

TEST(Context, ReleasingARegistrationWaitsForItsRunningCallback) {
  // Network code closes its socket right after releasing the hook that shuts it down; the hook
  // must not still be running then.
  Context ctx = Context::Background().withCancel();
  std::atomic<bool> started{false}, finished{false};
  auto reg = ctx.onDone([&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  });
  std::jthread canceller([&] { ctx.cancel(); });
  while (!started) std::this_thread::yield();
  reg.release();
  EXPECT_TRUE(finished);
}

TEST(Context, DeadlinesShareOneTimerThread) {
  // Before the change every deadline had its own thread: this made 102.
  const std::size_t before = testing::Footprint::now().threads;
  Context parent = Context::Background().withTimeout(150ms);
  std::vector<Context> children;
  for (int i = 0; i < 100; i++) {
    // Half inherit the parent's deadline (or ask for a later one), half end earlier.
    Duration own = i % 2 == 0 ? Duration(1h) : Duration(50ms + i * 1ms);
    children.push_back(parent.withTimeout(own));
  }
  EXPECT_LE(testing::Footprint::now().threads - before, 2u);
  parent.wait();
  for (const Context& c : children) {
    c.wait();
    EXPECT_TRUE(is(c.err(), ErrDeadlineExceeded));
  }
  EXPECT_LE(testing::Footprint::now().threads - before, 2u);
}

TEST(Context, DeadlinesEndInTheirOrderWhateverTheOrderOfCreation) {
  Context bg = Context::Background();
  std::mutex mu;
  std::vector<int> order;
  std::vector<Context> contexts;
  std::vector<Context::Registration> regs;
  const SteadyClock::time_point start = SteadyClock::now();
  for (int i : {3, 1, 4, 2, 0}) {
    contexts.push_back(bg.withDeadline(start + 20ms + i * 10ms));
    regs.push_back(contexts.back().onDone([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    }));
  }
  for (const Context& c : contexts) c.wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Context, ADroppedOrCancelledContextLeavesTheTimerWorking) {
  Context bg = Context::Background();
  {
    // Dropped while armed: the timer must neither end it later nor lose the others.
    Context dropped = bg.withTimeout(30ms);
  }
  Context cancelled = bg.withTimeout(30ms);
  cancelled.cancel();
  // Each of these is the earliest deadline when it is armed and is gone before it passes, so the
  // timer is often waiting for one that no longer exists when the next one wakes it.
  for (int i = 0; i < 1000; i++) {
    Context gone = bg.withTimeout(1h);
    std::this_thread::yield();
  }
  Context later = bg.withTimeout(60ms);
  later.wait();
  EXPECT_TRUE(is(cancelled.err(), ErrCanceled));
  EXPECT_TRUE(is(later.err(), ErrDeadlineExceeded));

  // A child whose own deadline is later than its parent's ends with the parent, by deadline.
  Context parent = bg.withTimeout(30ms);
  Context child = parent.withTimeout(1h);
  EXPECT_EQ(child.deadline(), parent.deadline());
  child.wait();
  EXPECT_TRUE(is(child.err(), ErrDeadlineExceeded));
  EXPECT_TRUE(parent.done());
}

}  // namespace
}  // namespace vantle
