/*
 * Exercises the parts that background transfers rest on: the admission gate, the count of spawned
 * work, the manager's workers and the clean-up done on resume. Most worker tests launch a small
 * function in place of a real transfer, so the test decides when it starts, blocks and ends.
 * Because workers run on threads of their own, their progress is polled with eventually(), while
 * anything a call promises on return is checked directly after it. No server is contacted.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/host_lifetime.h"
#include "base/lifetime.h"
#include "base/timestamp.h"
#include "support/eventually.h"
#include "support/ok.h"
#include "support/temp_dir.h"
#include "support/test_hooks.h"
#include "zarar/manager.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

constexpr const char* kWorkerRepo = "0b8c4d36-4a1f-4f0e-9d52-7a4c1e2b9f10";

// A download that stopped before discovery answered: valid without a generation, and left
// alone by Resume.
zarar::Operation stoppedDownload(const std::string& id, const std::string& dir) {
  zarar::Operation op{
      .Schema = std::string(zarar::OperationSchema),
      .OperationID = id,
      .ServerID = "realm",
      .Direction = std::string(zarar::DirectionGet),
      .LogicalRepoID = kWorkerRepo,
      .LogicalPath = "docs/a.bin",
      .Revision = 4,
      .DestinationPath = dir + "/a.bin",
      .State = std::string(zarar::state::Failed),
      .CreatedAt = "2026-01-02T03:04:05Z",
  };
  // Set after the rest because it is derived from the destination path already stored in `op`,
  // together with the operation's id.
  op.PartialPath = zarar::partialPathFor(op.DestinationPath, id);
  return op;
}

// Without a gate the context alone decides. The release function handed out must still be
// callable, so callers need no special case for a null gate.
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
  // beginDrain returns at once with something to watch; it becomes done when the last holder has
  // left, not when the drain starts.
  auto done = AdmissionHost::beginDrain(*gate);
  EXPECT_FALSE(done->done()) << "a holder is still inside";

  // Set only after EnterContext returns, so it stays false for as long as the entrant is held at
  // the gate.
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
  // Gives the entrant time to slip through if the gate let it. The drain is already complete here,
  // which shows that an empty gate still holds newcomers until endDrain.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(admitted.load()) << "entered during the drain";
  // Must come before the join: the entrant's context has no end of its own, so the join would
  // otherwise wait forever.
  AdmissionHost::endDrain(*gate);
  entrant.join();
  EXPECT_TRUE(admitted.load());
  EXPECT_EQ(gate->active(), 0);
}

TEST(AdmissionTest, ContextEndingDuringDrainReturnsItsError) {
  auto gate = std::make_shared<Admission>();
  // Nobody holds the gate and the drain is not ended, so the 30 ms timeout is the one thing that
  // can end the wait below.
  AdmissionHost::beginDrain(*gate);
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
    // The work captures `finished` by reference, so Wait() must return before the test does.
    Spawn(ctx, [&] {
      std::this_thread::sleep_for(10ms);
      ++finished;
    });
  }
  // Each piece sleeps before it counts itself, so a Wait() that returned early would leave the
  // total below 4.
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
  // Used as a latch: the run function waits on this context and not on the one it is given, so the
  // test alone decides when the worker ends.
  Context release = Context::Background().withCancel();
  auto run = [&](const Context&, const std::string&) {
    ++runs;
    release.wait();
  };
  (*m)->workers().launch(Context::Background(), id, run);
  (*m)->workers().launch(Context::Background(), id, run);
  // Two launches for one id must give a single run, as the first worker still holds the operation.
  ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
  EXPECT_TRUE((*m)->running(id));
  Error busy = (*m)->workers().waitIdle(Context::Background(), id);
  EXPECT_EQ(busy.message(), "previous Zarar attempt is still stopping");

  release.cancel();
  ASSERT_TRUE(eventually([&] { return !(*m)->running(id); }));
  EXPECT_OK((*m)->workers().waitIdle(Context::Background(), id));
  (*m)->workers().launch(Context::Background(), id, run);
  // The latch is already open, so this run returns at once. It shows that an id can be launched
  // again once its worker is gone.
  EXPECT_TRUE(eventually([&] { return runs.load() == 2; }));
}

TEST(LaunchTest, DestroyingTheManagerStopsItsWorkers) {
  testing::TempDir dir;
  auto m = zarar::NewManager(dir.path() + "/ops", {});
  ASSERT_TRUE(m.has_value());
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
  (*m)->workers().launch(Context::Background(), "3d0c7e52-9b1a-4c8f-a6e2-5f4b3a2d1c0e",
                         [&](const Context& ctx, const std::string&) {
                           started = true;
                           ctx.wait();
                           stopped = true;
                         });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  m->reset();
  // Checked without polling, because the reset has to cancel the worker and also wait for it to
  // finish.
  EXPECT_TRUE(stopped.load());
}

// What a worker's libraries keep per thread (the crypto library's random generator) is released
// only as its thread ends, after the run function has returned. A process that ended while a
// worker's thread was still ending lost it to the library's own clean-up at exit.
TEST(LaunchTest, DestroyingTheManagerWaitsUntilItsWorkerThreadsHaveEnded) {
  // Static because a member function of a local struct cannot use the automatic variables of the
  // function around it.
  static std::atomic<int> released{0};
  struct PerThread {
    ~PerThread() {
      // Widens the gap between the run function's return and the end of its thread, so that a
      // manager which waited only for the former would be caught.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      released++;
    }
  };
  testing::TempDir dir;
  auto m = zarar::NewManager(dir.path() + "/ops", {});
  ASSERT_TRUE(m.has_value());
  const std::string id = "7a1e3c5b-2d4f-4e6a-8b9c-0d1e2f3a4b5c";
  auto run = [](const Context&, const std::string&) {
    // Constructed when a thread first passes this line, and destroyed as that thread ends; a
    // thread that skipped it would have nothing to release.
    static thread_local PerThread state;
    (void)&state;
  };
  (*m)->workers().launch(Context::Background(), id, run);
  ASSERT_TRUE(eventually([&] { return !(*m)->running(id); }));
  // A second worker of the same operation starts only once the first one's thread has ended.
  (*m)->workers().launch(Context::Background(), id, run);
  // At least 1 and not exactly 1, since the second worker's thread may also have ended by now.
  EXPECT_GE(released.load(), 1);
  ASSERT_TRUE(eventually([&] { return !(*m)->running(id); }));
  m->reset();
  // Exact this time: the reset must have waited for the second thread, its destructor included.
  EXPECT_EQ(released.load(), 2);
}

// A worker blocked where its cancellation cannot reach (an open that never returns) must not
// hold a command that has printed its result: the wait for the workers is bounded.
TEST(LaunchTest, StoppingTheWorkersWaitsBoundedlyForOneThatIgnoresItsCancellation) {
  testing::TempDir dir;
  auto m = zarar::NewManager(dir.path() + "/ops", {});
  ASSERT_TRUE(m.has_value());
  const std::string polite = "3d0c7e52-9b1a-4c8f-a6e2-5f4b3a2d1c0e";
  const std::string stuck = "7a1e3c5b-2d4f-4e6a-8b9c-0d1e2f3a4b5c";
  std::atomic<int> started{0};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> release{false};
  (*m)->workers().launch(Context::Background(), polite,
                         [&](const Context& ctx, const std::string&) {
                           ++started;
                           ctx.wait();
                           cancelled = true;
                         });
  (*m)->workers().launch(Context::Background(), stuck, [&](const Context&, const std::string&) {
    // Looks at `release` and ignores its context, so cancelling has no effect on it.
    ++started;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(eventually([&] { return started.load() == 2; }));

  const auto start = SteadyClock::now();
  // False reports that a worker was still running when the time was up. The bounds below show that
  // the full 300 ms were given and that the call then returned.
  EXPECT_FALSE((*m)->stopWorkers(300ms));
  const auto took = SteadyClock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  // One stuck worker must not keep the others from being cancelled and finishing within the same
  // wait.
  EXPECT_TRUE(cancelled.load());
  EXPECT_FALSE((*m)->running(polite));
  EXPECT_TRUE((*m)->running(stuck));

  // Lets the stuck worker go, so the second stop succeeds and the manager has nothing left to wait
  // for when it is destroyed.
  release = true;
  EXPECT_TRUE((*m)->stopWorkers(30s));
  EXPECT_FALSE((*m)->running(stuck));
}

// A worker that can record neither its progress nor its stop (the state volume is full) leaves
// the error with the manager, so that whoever waits learns why the record no longer moves.
TEST(LaunchTest, AStopThatCannotBeSavedIsKeptUntilTheNextWorker) {
  if (!testing::kTestHooks) GTEST_SKIP() << "needs the durable writer's fault hook";
  testing::TempDir dir;
  auto m = zarar::NewManager(dir.path() + "/ops", {});
  ASSERT_TRUE(m.has_value());
  const std::string id = "3d0c7e52-9b1a-4c8f-a6e2-5f4b3a2d1c0e";
  zarar::Operation op = stoppedDownload(id, dir.path());
  // The helper's record is already in a stopped state; this one must look as if it were still in
  // progress for stalled() to report that nobody is running it.
  op.State = zarar::state::Quoting;
  ASSERT_OK((*m)->store().save(op));
  EXPECT_EQ((*m)->stalled(id).message(), "Zarar operation " + id + " is not running");

  {
    // Armed only inside this block, after the first save has gone through. The wait for the worker
    // is inside as well, so its attempt to record the failure meets the full disk.
    testing::ArmedHook full("state.json:fail-write=ENOSPC");
    (*m)->workers().launch(Context::Background(), id, [&](const Context&, const std::string&) {
      (*m)->workers().fail(Error::New("discovery lost"), op);
    });
    ASSERT_TRUE(eventually([&] { return !(*m)->running(id); }));
  }
  EXPECT_EQ((*m)->stalled(id).message(), "discovery lost");
  // The failed save left the old record in place, so the state alone would suggest that work goes
  // on.
  EXPECT_EQ((*m)->Get(id)->State, "quoting");

  Context stop = Context::Background().withCancel();
  (*m)->workers().launch(stop, id, [](const Context& ctx, const std::string&) { ctx.wait(); });
  EXPECT_OK((*m)->stalled(id)) << "a worker runs it again";
  stop.cancel();
  ASSERT_TRUE(eventually([&] { return !(*m)->running(id); }));
  // The kept error went away with the new launch, so once that worker ends the general message
  // returns, not "discovery lost".
  EXPECT_EQ((*m)->stalled(id).message(), "Zarar operation " + id + " is not running");
}

void setModified(const std::string& path, SystemTime at) {
  auto since = at.time_since_epoch();
  // timespec wants whole seconds and the nanoseconds beyond them separately, so the seconds are
  // cut off first and the remainder converted.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec t{
      .tv_sec = seconds.count(),
      .tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count()};
  timespec times[2] = {t, t};
  // Sets access and modification time alike. Should the path itself be a symbolic link, the link's
  // own times change and not its target's.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A kill during a save leaves its temporary file, which nothing else removes. Processes that
// share the state directory may be saving right now, so only an old one is taken for abandoned.
TEST(ResumeTest, RemovesRecordTemporariesLeftLongAgoAndNothingElse) {
  testing::TempDir dir;
  // A fixed clock handed to the manager makes the ages below exact, however slowly the test runs.
  const SystemTime now = *parseRFC3339("2026-03-04T05:06:07Z");
  auto m =
      zarar::NewManager(dir.path() + "/ops", {}, zarar::Dependencies{.now = [now] { return now; }});
  ASSERT_TRUE(m.has_value());
  const std::string recorded = "3d0c7e52-9b1a-4c8f-a6e2-5f4b3a2d1c0e";
  const std::string unrecorded = "7a1e3c5b-2d4f-4e6a-8b9c-0d1e2f3a4b5c";
  const std::string linked = "11111111-2222-4333-8444-555555555555";
  zarar::Operation op = stoppedDownload(recorded, dir.path());
  ASSERT_OK((*m)->store().save(op));
  std::filesystem::create_directories(dir.path() + "/elsewhere");
  // An operation directory that is a link leads outside the state directory, so nothing behind it
  // may be removed, however old.
  std::filesystem::create_directory_symlink(dir.path() + "/elsewhere",
                                            dir.path() + "/ops/" + linked);

  struct Entry {
    std::string name;
    std::chrono::minutes age;
    bool removed;
  } entries[] = {
      {".state-1.tmp", 11min, true},
      {".state-2.tmp", 9min, false},
      {".capture-3.tmp", 60min, false},
      {"state-4.tmp", 60min, false},
  };
  for (const std::string& id : {recorded, unrecorded, linked}) {
    for (const Entry& e : entries) {
      std::string path = dir.path() + "/ops/" + id + "/" + e.name;
      testing::writeFile(path, "{");
      // Done after the write, which would otherwise set the modification time back to the present.
      setModified(path, now - e.age);
    }
    std::string sub = dir.path() + "/ops/" + id + "/.state-5.tmp";
    // A directory whose name and age both match, to show that the clean-up takes files only.
    std::filesystem::create_directory(sub);
    setModified(sub, now - 60min);
  }

  ASSERT_OK((*m)->Resume(Context::Background()));
  for (const std::string& id : {recorded, unrecorded, linked}) {
    for (const Entry& e : entries) {
      bool gone = !std::filesystem::exists(dir.path() + "/ops/" + id + "/" + e.name);
      // Of the twelve files just two must go: .state-1.tmp under the recorded id and under the
      // unrecorded one. A missing record therefore does not protect an old temporary.
      EXPECT_EQ(gone, e.removed && id != linked) << id << "/" << e.name;
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/ops/" + id + "/.state-5.tmp"));
  }
  EXPECT_EQ((*m)->Get(recorded)->State, "failed");
}

}  // namespace
}  // namespace vantle
