#include "provisioning/dump_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "support/temp_dir.h"
#include "support/test_hooks.h"

namespace vantle::provisioning {
namespace {

using vantle::testing::ArmedHook;
using vantle::testing::readFile;
using vantle::testing::TempDir;

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

struct Import {
  TempDir dir;
  std::string state = dir / "state";
  std::string dump =
      dir.file("project.dump", "SVN-fs-dump-format-version: 2\n\n" + std::string(300 * 1024, 'd'));
  dumpJob job;

  Import() {
    std::filesystem::create_directory(state);
    auto created = loadOrCreateDumpJob(
        state, {.profile = "/p.json", .source = dump, .target = dir / "wc", .name = "project"});
    EXPECT_TRUE(created) << created.error().message();
    if (created) job = *created;
  }
};

// A run killed while it writes the first job leaves that write's temporary file beside the lock
// and no job; the next run starts the import afresh instead of taking the directory for foreign.
TEST(DumpJob, ARunKilledWhileCreatingTheJobIsStartedAgain) {
  if (!vantle::testing::kTestHooks) GTEST_SKIP() << "built without test hooks";
  for (const char* point : {"after-create", "after-write", "after-close", "before-rename"}) {
    SCOPED_TRACE(point);
    TempDir dir;
    std::string state = dir / "state";
    std::filesystem::create_directory(state);
    vantle::testing::writeFile(state + "/run.lock", "");
    dumpJobKey key{.profile = "/p.json", .source = "/d.svndump", .target = dir / "wc", .name = "p"};
    EXPECT_EXIT(
        {
          ::setenv("VANTLE_TEST_CRASH", (std::string("job.json:") + point).c_str(), 1);
          (void)loadOrCreateDumpJob(state, key);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    ASSERT_FALSE(std::filesystem::exists(dumpJobPath(state)));
    auto job = loadOrCreateDumpJob(state, key);
    ASSERT_TRUE(job) << job.error().message();
    EXPECT_EQ(namesIn(state), (std::set<std::string>{"job.json", "run.lock"}));
    auto again = loadOrCreateDumpJob(state, key);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->OperationID, job->OperationID);
  }
  // Anything else in a directory without a job still marks it as not this import's.
  TempDir dir;
  std::string state = dir / "state";
  std::filesystem::create_directory(state);
  for (const char* name : {".job-12.tmp.keep", ".job-notes.tmp", "job-1.tmp"}) {
    SCOPED_TRACE(name);
    vantle::testing::writeFile(state + "/" + name, "");
    auto job = loadOrCreateDumpJob(
        state, {.profile = "/p.json", .source = "/d.svndump", .target = dir / "wc", .name = "p"});
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().message(), "state directory is not empty and has no job");
    std::filesystem::remove(state + "/" + name);
  }
}

// A full disk while copying the dump leaves no carrier and the job as it was, says why, and a
// later run with room copies it whole.
TEST(DumpCarrier, AFullDiskIsReportedWithItsCauseAndTheRunCanBeRepeated) {
  if (!vantle::testing::kTestHooks) GTEST_SKIP() << "built without test hooks";
  Import imp;
  const std::string jobBefore = readFile(dumpJobPath(imp.state));
  const std::string carrier = dumpCarrierFile(imp.state);
  for (std::string step : {"write", "sync", "rename"}) {
    SCOPED_TRACE(step);
    ArmedHook hook("dump.svndump:fail-" + step + "=ENOSPC");
    auto copied = prepareDumpCarrier(imp.state, imp.job);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().message(), "dump carrier copy incomplete: " + step + " " + carrier +
                                            ": no space left on device");
    EXPECT_EQ(errnoOf(copied.error()), ENOSPC);
    EXPECT_TRUE(namesIn(dumpCarrierDir(imp.state)).empty());
    EXPECT_EQ(readFile(dumpJobPath(imp.state)), jobBefore);
  }
  auto copied = prepareDumpCarrier(imp.state, imp.job);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(readFile(carrier), readFile(imp.dump));
  EXPECT_EQ(namesIn(dumpCarrierDir(imp.state)), std::set<std::string>{"dump.svndump"});
}

TEST(DumpCarrier, AFullDiskWhileSavingTheJobKeepsTheStoredJob) {
  if (!vantle::testing::kTestHooks) GTEST_SKIP() << "built without test hooks";
  Import imp;
  const std::string jobBefore = readFile(dumpJobPath(imp.state));
  {
    ArmedHook hook("job.json:fail-write=ENOSPC");
    auto copied = prepareDumpCarrier(imp.state, imp.job);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().message(),
              "write " + dumpJobPath(imp.state) + ": no space left on device");
    EXPECT_EQ(readFile(dumpJobPath(imp.state)), jobBefore);
    EXPECT_EQ(namesIn(imp.state), (std::set<std::string>{"carrier", "job.json"}));
  }
  // The carrier was complete but its digest never reached the job: the next run keeps it once
  // it matches the dump, and copies again when it does not.
  const std::string carrier = dumpCarrierFile(imp.state);
  dumpJob reloaded = imp.job;
  reloaded.SHA256.clear();
  struct stat before {};
  ASSERT_EQ(::stat(carrier.c_str(), &before), 0);
  auto copied = prepareDumpCarrier(imp.state, reloaded);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_FALSE(reloaded.SHA256.empty());
  struct stat after {};
  ASSERT_EQ(::stat(carrier.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "a matching carrier was copied again";

  std::string tampered = readFile(carrier);
  tampered[100] ^= 1;
  vantle::testing::writeFile(carrier, tampered);
  reloaded.SHA256.clear();
  copied = prepareDumpCarrier(imp.state, reloaded);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(readFile(carrier), readFile(imp.dump));
}

}  // namespace
}  // namespace vantle::provisioning
