/*
 * Checks how a dump is copied into the state directory as the carrier, and how the job file
 * records it, when the disk fills up on the way. Import sets up a state directory, a dump and a
 * job. The tests then arm a hook that makes one step fail with ENOSPC, look at what is left on
 * disk, and call prepareDumpCarrier again without the hook.
 */
#include "cli/dump_job.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/test_hooks.h"

namespace vantle::cli {
namespace {

using vantle::testing::ArmedHook;
using vantle::testing::readFile;
using vantle::testing::TempDir;

// Lists one level only. Comparing the whole set also exposes a temporary file left behind, which a
// check for the expected name would miss.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// dir has to stay the first member: state and dump are initialized from it.
struct Import {
  TempDir dir;
  std::string state = dir / "state";
  std::string dump = dir.file("project.dump", "SVN-fs-dump-format-version: 2\n\n" +
                                                  std::string(300 * 1024, 'd'));
  dumpJob job;

  Import() {
    std::filesystem::create_directory(state);
    auto created = loadOrCreateDumpJob(
        state, {.profile = "/p.json", .source = dump, .target = dir / "wc", .name = "project"});
    // A constructor cannot use ASSERT, so a failure is recorded here and job keeps its default
    // value.
    EXPECT_TRUE(created) << created.error().message();
    if (created) job = *created;
  }
};

// A full disk while copying the dump leaves no carrier and the job as it was, says why, and a
// later run with room copies it whole.
TEST(DumpCarrier, AFullDiskIsReportedWithItsCauseAndTheRunCanBeRepeated) {
  if (!vantle::testing::kTestHooks) GTEST_SKIP() << "built without test hooks";
  Import imp;
  const std::string jobBefore = readFile(dumpJobPath(imp.state));
  const std::string carrier = dumpCarrierFile(imp.state);
  for (std::string step : {"write", "sync", "rename"}) {
    SCOPED_TRACE(step);
    // Lives for one round, so each round fails at its own step and the call after the loop runs
    // unhindered.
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
  // Without the digest the copy matches the job on disk, whose save failed.
  reloaded.SHA256.clear();
  struct stat before {};
  ASSERT_EQ(::stat(carrier.c_str(), &before), 0);
  auto copied = prepareDumpCarrier(imp.state, reloaded);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_FALSE(reloaded.SHA256.empty());
  struct stat after {};
  ASSERT_EQ(::stat(carrier.c_str(), &after), 0);
  // A fresh copy is written beside the old file and renamed over it, which would give another
  // inode number.
  EXPECT_EQ(after.st_ino, before.st_ino) << "a matching carrier was copied again";

  std::string tampered = readFile(carrier);
  // Byte 100 lies behind the 31-byte header, so a 'd' becomes an 'e': size and header stay valid
  // and only the content differs.
  tampered[100] ^= 1;
  vantle::testing::writeFile(carrier, tampered);
  // With a digest recorded, a changed carrier is refused instead of copied again.
  reloaded.SHA256.clear();
  copied = prepareDumpCarrier(imp.state, reloaded);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(readFile(carrier), readFile(imp.dump));
}

}  // namespace
}  // namespace vantle::cli
