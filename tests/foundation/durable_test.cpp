/*
 * Exercises the functions that replace a file in one step or create it only if it is absent. Both
 * kinds fill a temporary file beside the target first; the atomic writers then rename it over the
 * target, and the exclusive ones link it into place. The tests judge the result from outside, by
 * the target's content and mode and by the names left in the directory. The crash tests kill a
 * child process at a chosen step, and the fault tests make a chosen step fail with a chosen errno.
 * Both need a build with VANTLE_TEST_HOOKS and are skipped without it.
 */
#include "foundation/durable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "support/ok.h"
#include "support/temp_dir.h"
#include "support/test_hooks.h"

namespace vantle::foundation {
namespace {

using testing::modeOf;
using testing::readFile;
using testing::TempDir;

#if defined(VANTLE_TEST_HOOKS) && VANTLE_TEST_HOOKS
// A constant rather than #if around the tests, so the hook tests are still compiled in builds
// without hooks and show up there as skipped.
constexpr bool kHooks = true;
#else
constexpr bool kHooks = false;
#endif

// Hidden names are listed too, so comparing the whole set also proves that no dot-prefixed
// temporary file was left. A set is used because directory order is unspecified.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

TEST(DurableWrite, ExclusiveCreatesOnceAndNeverTouchesAnExistingTarget) {
  TempDir tmp;
  std::string target = tmp.path("id_ed25519");
  auto created = writeBytesExclusive(target, "first", 0600);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_TRUE(*created);

  ::chmod(target.c_str(), 0640);
  // The mode was changed to 0640 just before, so a second call that rewrote the file or merely set
  // its mode again would show up below. Finding the target in place is not an error: the call
  // succeeds and returns false.
  created = writeBytesExclusive(target, "second", 0600);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_FALSE(*created);
  EXPECT_EQ(readFile(target), "first");
  EXPECT_EQ(modeOf(target), 0640u);
  EXPECT_EQ(namesIn(tmp.path()), std::set<std::string>{"id_ed25519"});
}

TEST(DurableWrite, ModesAreAppliedRegardlessOfTheUmask) {
  TempDir tmp;
  // With this mask a plain create would cut 0644 down to 0600, so the checks pass only if the mode
  // is set explicitly. The mask belongs to the whole process and is put back before the checks.
  mode_t old = ::umask(077);
  EXPECT_TRUE(writeBytesExclusive(tmp.path("private"), "p", 0600).value_or(false));
  EXPECT_TRUE(writeBytesExclusive(tmp.path("readonly"), "r", 0400).value_or(false));
  EXPECT_OK(writeBytesAtomic(tmp.path("public.pub"), "old", 0600));
  // The second write asks for a wider mode than the existing file has; the replaced file must take
  // the new mode, not keep 0600.
  EXPECT_OK(writeBytesAtomic(tmp.path("public.pub"), "new", 0644));
  ::umask(old);
  EXPECT_EQ(modeOf(tmp.path("private")), 0600u);
  EXPECT_EQ(modeOf(tmp.path("readonly")), 0600u);  // owner-only modes are hardened
  EXPECT_EQ(modeOf(tmp.path("public.pub")), 0644u);
  EXPECT_EQ(readFile(tmp.path("public.pub")), "new");
  EXPECT_EQ(namesIn(tmp.path()).size(), 3u);
}

TEST(DurableWrite, JSONRecordIsIndentedAndEndsInOneLineFeed) {
  TempDir tmp;
  // {1, 2} becomes an array because its items are not pairs that start with a string. Members are
  // written in the order given here, and the empty object stays on one line.
  OrderedJson record = {{"schema", "x/v1"}, {"list", {1, 2}}, {"empty", OrderedJson::object()}};
  ASSERT_OK(writeJSONAtomic(tmp.path("r.json"), record, 0600));
  EXPECT_EQ(readFile(tmp.path("r.json")),
            "{\n  \"schema\": \"x/v1\",\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": {}\n}\n");
}

TEST(DurableWrite, FailuresLeaveTheTargetAndNoTemporaryFile) {
  TempDir tmp;
  std::string missingDir = tmp.path("missing/state.json");
  auto created = writeBytesExclusive(missingDir, "x", 0600);
  ASSERT_FALSE(created.has_value());
  // The error names the temporary file, because creating it is the first thing to fail. It is
  // placed in the target's own directory, since a rename or a link can't cross file systems.
  EXPECT_TRUE(created.error().message().starts_with("open " + tmp.path("missing/.identity-")));
  EXPECT_EQ(errnoOf(created.error()), ENOENT);

  // A non-empty directory in the target's place cannot be renamed over.
  std::string blocked = tmp.path("blocked");
  ::mkdir(blocked.c_str(), 0700);
  tmp.file("blocked/inside", "keep");
  WriteOptions once;
  // This rename can't ever succeed, so repeated attempts would only slow the test down.
  once.renameAttempts = 1;
  Error err = writeBytesAtomic(blocked, "x", 0600, once);
  EXPECT_TRUE(err.message().starts_with("rename " + tmp.path(".identity-"))) << err.message();
  EXPECT_EQ(readFile(tmp.path("blocked/inside")), "keep");
  // The temporary file has been removed after the failed rename, and the missing directory from
  // the first half was not created.
  EXPECT_EQ(namesIn(tmp.path()), std::set<std::string>{"blocked"});
}

TEST(DurableWrite, ReplaceAtomicRetriesTwentyTimesFiveMillisecondsApart) {
  TempDir tmp;
  std::string source = tmp.file(".identity-1.tmp", "x");
  auto start = std::chrono::steady_clock::now();
  Error err = replaceAtomic(source, tmp.path("gone/target"));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.message(),
            "rename " + source + " " + tmp.path("gone/target") + ": no such file or directory");
  // Twenty attempts with a 5 ms pause after each take at least 100 ms; pausing only between
  // attempts would guarantee just 95 ms.
  EXPECT_GE(elapsed, std::chrono::milliseconds(100));
  // On failure the source stays where it was, so removing it is left to the caller.
  EXPECT_EQ(readFile(source), "x");
}

TEST(DurableWrite, ConcurrentExclusiveWritersHaveExactlyOneWinner) {
  // Writers in separate processes, each with threads of its own, all start at one signal.
  TempDir tmp;
  std::string target = tmp.path("onboard.json");
  // The children spin until this file exists, which makes them start writing at nearly the same
  // moment instead of in the order they were forked.
  std::string go = tmp.path("go");
  constexpr int kProcesses = 4, kThreads = 4;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; p++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      while (!std::filesystem::exists(go)) std::this_thread::yield();
      // The child reports its wins through its exit status, which holds them easily as there are
      // at most four. It leaves by _exit so that exit handlers inherited from the test process
      // don't run twice.
      std::atomic<int> won{0};
      {
        // The inner block ends before the count is read: destroying the vector joins its threads,
        // so won is final by then.
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; t++) {
          // t is captured by value because the loop goes on changing it while the threads run.
          writers.emplace_back([&, t] {
            // Each writer has its own content, p * 4 + t, which gives 0 to 15.
            if (writeBytesExclusive(target, std::to_string(p * kThreads + t), 0600).value_or(false)) won++;
          });
        }
      }
      ::_exit(won.load());
    }
    children.push_back(pid);
  }
  // The temporary stream creates the file and closes it within this one statement, which releases
  // the children.
  std::ofstream(go).put('x');
  int winners = 0;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    winners += WEXITSTATUS(status);
  }
  EXPECT_EQ(winners, 1);
  // The fifteen losers must have removed their temporary files as well.
  EXPECT_EQ(namesIn(tmp.path()), (std::set<std::string>{"go", "onboard.json"}));
}

// The crash hook kills a forked child at one step of a write; what the parent then finds on disk
// is what a restarted command would find.
TEST(DurableWriteCrash, KillAtEachStepLeavesOldOrNewTarget) {
  if (!kHooks) GTEST_SKIP() << "built without VANTLE_TEST_HOOKS";
  struct Case {
    // Reads as file name, step and an optional count, with * matching any file. In
    // "*:before-rename:2" the write of first.json passes the step once, so the kill comes at the
    // second pass, in the write of state.json.
    std::string crash;
    bool atomic;
    std::string want;  // target content afterwards; "-" for absent
    // SIGKILL leaves no chance to clean up, so a temporary file that exists at that moment stays.
    // After a rename it has become the target, so none is left; after a link both names exist.
    bool tempLeft;
  } cases[] = {
      {"state.json:before-create", true, "old", false},
      {"state.json:after-write", true, "old", true},
      {"state.json:before-rename", true, "old", true},
      {"state.json:after-rename", true, "new", false},
      {"state.json:after-syncdir", true, "new", false},
      {"state.json:before-link", false, "-", true},
      {"state.json:after-link", false, "new", true},
      {"*:before-rename:2", true, "old", true},  // the first write completes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.crash);
    TempDir tmp;
    std::string target = tmp.path("state.json");
    // Exclusive cases start without a target, because an existing one would end the write before
    // the link step.
    if (c.atomic) tmp.file("state.json", "old");
    WriteOptions options;
    options.tempPrefix = ".state-";
    // The statement runs in a child process, so the variable set there never reaches the parent.
    // Its final _Exit(0) is reached only if the hook did not fire, and then the expected signal is
    // missing and the test fails.
    EXPECT_EXIT(
        {
          ::setenv("VANTLE_TEST_CRASH", c.crash.c_str(), 1);
          if (c.atomic) {
            (void)writeBytesAtomic(tmp.path("first.json"), "first", 0600, options);
            (void)writeBytesAtomic(target, "new", 0600, options);
          } else {
            (void)writeBytesExclusive(target, "new", 0600, options);
          }
          std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(std::filesystem::exists(target) ? readFile(target) : "-", c.want);
    int temps = 0;
    for (const std::string& name : namesIn(tmp.path())) {
      if (name.starts_with(".state-") && name.ends_with(".tmp")) temps++;
    }
    EXPECT_EQ(temps, c.tempLeft ? 1 : 0);
  }
}

TEST(DurableWriteCrash, OtherFilesAndPointsDoNotStopTheProcess) {
  if (!kHooks) GTEST_SKIP() << "built without VANTLE_TEST_HOOKS";
  TempDir tmp;
  // The atomic write of job.json ends in a rename and never reaches before-link; the exclusive
  // write of other.json does reach it, but under another name. Neither may be killed.
  EXPECT_EXIT(
      {
        ::setenv("VANTLE_TEST_CRASH", "job.json:before-link", 1);
        bool ok = writeBytesAtomic(tmp.path("job.json"), "a", 0600).ok() &&
                  writeBytesExclusive(tmp.path("other.json"), "b", 0600).value_or(false);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A full disk (or another failing device) at any step leaves the old target, reports the step
// with its errno, and cleans its temporary file up; only after the rename is the new content in.
TEST(DurableWriteFault, EachStepFailsWithTheChosenErrnoAndKeepsTheOldTarget) {
  if (!kHooks) GTEST_SKIP() << "built without VANTLE_TEST_HOOKS";
  struct Case {
    std::string step, errnoName;
    int want;
    // Only a failed syncdir leaves the new content, because the rename has already happened by
    // then. An error from the writer therefore doesn't prove that the target is unchanged.
    std::string content;  // the target afterwards
  } cases[] = {
      {"create", "ENOSPC", ENOSPC, "old"}, {"chmod", "EIO", EIO, "old"},
      {"write", "ENOSPC", ENOSPC, "old"},  {"sync", "EIO", EIO, "old"},
      {"close", "EDQUOT", EDQUOT, "old"},  {"harden", "EIO", EIO, "old"},
      {"rename", "ENOSPC", ENOSPC, "old"}, {"syncdir", "EIO", EIO, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    TempDir tmp;
    std::string target = tmp.file("state.json", "old");
    WriteOptions options;
    options.tempPrefix = ".state-";
    // Builds specifications such as "state.json:fail-write=ENOSPC", and has to be in place before
    // the write starts.
    testing::ArmedHook hook("state.json:fail-" + c.step + "=" + c.errnoName);
    Error err = writeStreamAtomic(
        target, [](File& out) { return out.write("new"); }, 0600, options);
    ASSERT_TRUE(err);
    EXPECT_EQ(errnoOf(err), c.want) << err.message();
    // An injected fault names the step and the target, unlike the real rename failure tested
    // above, which names the temporary file.
    EXPECT_EQ(err.message(), fmt::format("{} {}: {}", c.step, target, systemError(c.want).message()));
    EXPECT_EQ(readFile(target), c.content);
    EXPECT_EQ(namesIn(tmp.path()), std::set<std::string>{"state.json"});
  }
}

TEST(DurableWriteFault, TheFaultHitsFromTheNthTimeOnAndOnlyItsFile) {
  if (!kHooks) GTEST_SKIP() << "built without VANTLE_TEST_HOOKS";
  TempDir tmp;
  // The trailing 2 means from the second write on: the first succeeds, and the second and third
  // both fail.
  testing::ArmedHook hook("log.json:fail-write=ENOSPC:2");
  EXPECT_OK(writeBytesAtomic(tmp.path("log.json"), "1", 0600));
  EXPECT_TRUE(errnoOf(writeBytesAtomic(tmp.path("log.json"), "2", 0600)) == ENOSPC);
  EXPECT_TRUE(errnoOf(writeBytesAtomic(tmp.path("log.json"), "3", 0600)) == ENOSPC);
  EXPECT_OK(writeBytesAtomic(tmp.path("other.json"), "x", 0600));
  // The name in the hook must match completely, so log.json does not cover log.json.new.
  auto created = writeBytesExclusive(tmp.path("log.json.new"), "x", 0600);
  EXPECT_TRUE(created.value_or(false));
  EXPECT_EQ(readFile(tmp.path("log.json")), "1");
}

TEST(DurableWriteFault, ACountThatIsNoNumberArmsNothingAndSaysSo) {
  if (!kHooks) GTEST_SKIP() << "built without VANTLE_TEST_HOOKS";
  // Counts start at 1, so 0 and negative numbers are refused just like words, trailing letters and
  // an empty count.
  for (std::string count : {"two", "0", "-1", "2x", ""}) {
    SCOPED_TRACE(count);
    TempDir tmp;
    testing::ArmedHook hook("log.json:fail-write=ENOSPC:" + count);
    ::testing::internal::CaptureStderr();
    // A refused count leaves the hook unarmed: the write goes through, and the complaint on stderr
    // is the only sign.
    Error err = writeBytesAtomic(tmp.path("log.json"), "1", 0600);
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(err) << err.message();
    EXPECT_NE(said.find("VANTLE_TEST_CRASH: count \"" + count + "\" is not a whole number from 1\n"),
              std::string::npos)
        << said;
  }
}

TEST(DurableWrite, StreamedContentArrivesWholeAndAFailingProducerLeavesNothing) {
  TempDir tmp;
  std::string target = tmp.file("carrier", "old");
  std::string chunk(64 * 1024, 'x');
  // Forty chunks of 65536 bytes make 2621440 bytes, so the content has to survive many separate
  // writes.
  Error err = writeStreamAtomic(
      target,
      [&](File& out) {
        for (int i = 0; i < 40; i++) {
          if (Error e = out.write(chunk)) return e;
        }
        return Error();
      },
      0600);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(readFile(target).size(), 40 * chunk.size());

  err = writeStreamAtomic(
      target,
      [&](File& out) {
        if (Error e = out.write("partial")) return e;
        // The producer's error comes back unchanged, with no step or path added, and the bytes
        // already written go away with the temporary file.
        return Error::New("source vanished");
      },
      0600);
  EXPECT_EQ(err.message(), "source vanished");
  EXPECT_EQ(readFile(target).size(), 40 * chunk.size());
  EXPECT_EQ(namesIn(tmp.path()), std::set<std::string>{"carrier"});

  auto created = writeStreamExclusive(tmp.path("fresh"), [](File& out) { return out.write("f"); },
                                      0600);
  EXPECT_TRUE(created.value_or(false));
  EXPECT_EQ(readFile(tmp.path("fresh")), "f");
}

}  // namespace
}  // namespace vantle::foundation
