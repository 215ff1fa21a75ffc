#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/lifetime.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "zarar/manager.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

TEST(AdmissionTest, NullGateAdmitsWhileTheContextLives) {
  Context ctx = Context::Background().withCancel();
  auto release = Admission::EnterContext(nullptr, ctx);
  ASSERT_TRUE(release.has_value());
  (*release)();
  ctx.cancel();
  auto refused = Admission::EnterContext(nullptr, ctx);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(ErrCanceled));
}

TEST(AdmissionTest, DrainWaitsForHoldersAndHoldsNewEntrants) {
  auto gate = std::make_shared<Admission>();
  Context ctx = Context::Background();
  auto first = Admission::EnterContext(gate, ctx);
  ASSERT_TRUE(first.has_value());
  auto done = gate->beginDrain();
  EXPECT_FALSE(done->done()) << "a holder is still inside";

  std::atomic<bool> admitted{false};
  std::thread entrant([&] {
    auto r = Admission::EnterContext(gate, ctx);
    admitted = r.has_value();
    if (r) (*r)();
  });
  (*first)();
  (*first)();  // a second call must not count twice
  EXPECT_TRUE(done->done());
  EXPECT_EQ(gate->active(), 0);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(admitted.load()) << "entered during the drain";
  gate->endDrain();
  entrant.join();
  EXPECT_TRUE(admitted.load());
  EXPECT_EQ(gate->active(), 0);
}

TEST(AdmissionTest, ContextEndingDuringDrainReturnsItsError) {
  auto gate = std::make_shared<Admission>();
  gate->beginDrain();
  Context ctx = Context::Background().withTimeout(30ms);
  auto r = Admission::EnterContext(gate, ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded));
}

TEST(SpawnTest, LifetimeCountsSpawnedWork) {
  auto lifetime = std::make_shared<Lifetime>();
  Context ctx = lifetime->attach(Context::Background(), lifetime);
  ASSERT_EQ(Lifetime::of(ctx.withCancel()), lifetime) << "children carry the lifetime";
  std::atomic<int> finished{0};
  for (int i = 0; i < 4; ++i) {
    Spawn(ctx, [&] {
      std::this_thread::sleep_for(10ms);
      ++finished;
    });
  }
  lifetime->Wait();
  EXPECT_EQ(finished.load(), 4);
  EXPECT_EQ(Lifetime::of(Context::Background()), nullptr);
}

TEST(LaunchTest, OneWorkerPerOperation) {
  testing::TempDir dir;
  auto m = zarar::NewManager(dir.path() + "/ops", {});
  ASSERT_TRUE(m.has_value()) << m.error().message();
  const std::string id = "3d0c7e52-9b1a-4c8f-a6e2-5f4b3a2d1c0e";
  std::atomic<int> runs{0};
  Context release = Context::Background().withCancel();
  auto run = [&](const Context&, const std::string&) {
    ++runs;
    release.wait();
  };
  (*m)->launch(Context::Background(), id, run);
  (*m)->launch(Context::Background(), id, run);
  ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
  EXPECT_TRUE((*m)->running(id));
  Error busy = (*m)->waitIdle(Context::Background(), id);
  EXPECT_EQ(busy.message(), "previous Zarar attempt is still stopping");

  release.cancel();
  ASSERT_TRUE(eventually([&] { return !(*m)->running(id); }));
  EXPECT_FALSE((*m)->waitIdle(Context::Background(), id));
  (*m)->launch(Context::Background(), id, run);
  EXPECT_TRUE(eventually([&] { return runs.load() == 2; }));
}

TEST(LaunchTest, DestroyingTheManagerStopsItsWorkers) {
  testing::TempDir dir;
  auto m = zarar::NewManager(dir.path() + "/ops", {});
  ASSERT_TRUE(m.has_value());
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
  (*m)->launch(Context::Background(), "3d0c7e52-9b1a-4c8f-a6e2-5f4b3a2d1c0e",
               [&](const Context& ctx, const std::string&) {
                 started = true;
                 ctx.wait();
                 stopped = true;
               });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  m->reset();
  EXPECT_TRUE(stopped.load());
}

// What a worker's libraries keep per thread (the crypto library's random generator) is released
// only as its thread ends, after the run function has returned. A process that ended while a
// worker's thread was still ending lost it to the library's own clean-up at exit.
TEST(LaunchTest, DestroyingTheManagerWaitsUntilItsWorkerThreadsHaveEnded) {
  static std::atomic<int> released{0};
  struct PerThread {
    ~PerThread() {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      released++;
    }
  };
  testing::TempDir dir;
  auto m = zarar::NewManager(dir.path() + "/ops", {});
  ASSERT_TRUE(m.has_value());
  const std::string id = "7a1e3c5b-2d4f-4e6a-8b9c-0d1e2f3a4b5c";
  auto run = [](const Context&, const std::string&) {
    static thread_local PerThread state;
    (void)&state;
  };
  (*m)->launch(Context::Background(), id, run);
  ASSERT_TRUE(eventually([&] { return !(*m)->running(id); }));
  // A second worker of the same operation starts only once the first one's thread has ended.
  (*m)->launch(Context::Background(), id, run);
  EXPECT_GE(released.load(), 1);
  ASSERT_TRUE(eventually([&] { return !(*m)->running(id); }));
  m->reset();
  EXPECT_EQ(released.load(), 2);
}

}  // namespace
}  // namespace vantle
