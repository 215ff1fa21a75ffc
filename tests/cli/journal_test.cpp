/*
 * Checks the run journal and the file locks against real files in temporary directories. The
 * journal tests call appendRunLog and then look at what is on disk: record text, file mode,
 * rotation and what survives a failed write. The lock tests check that a lock excludes a second
 * holder and can be taken again once released. Error texts are compared in full, so their wording
 * is part of what these tests hold fixed.
 */
#include "cli/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "support/cli_runner.h"
#include "support/test_hooks.h"

namespace vantle::cli {
namespace {

using vantle::testing::readFile;
using vantle::testing::TempDir;
using vantle::testing::writeFile;

unsigned modeOf(const std::string& path) {
  // Starts zeroed, so a path that stat cannot read gives mode 0 and fails a comparison with 0600.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Journal, WritesOnePrivateRecordPerCall) {
  TempDir dir;
  const std::string file = dir / "wc-01.jsonl";
  // The file exists beforehand with wider permissions, so the 0600 check below proves that
  // appending also narrows the mode of an existing journal.
  writeFile(file, "");
  ::chmod(file.c_str(), 0644);
  ASSERT_FALSE(appendRunLog(dir.path(), "wc-01", "sync", "started", false));
  ASSERT_FALSE(appendRunLog(dir.path(), "wc-01", "sync", "complete", true));
  EXPECT_EQ(modeOf(file), 0600u);
  std::string text = readFile(file);
  // regex_match must cover the whole text, so an extra record, a missing final newline or a
  // changed field order fails.
  std::regex record(
      R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","copy":"wc-01","operation":"sync","stage":"started","success":false\}
\{"time":"[^"]+","copy":"wc-01","operation":"sync","stage":"complete","success":true\}
)");
  EXPECT_TRUE(std::regex_match(text, record)) << text;
}

TEST(Journal, RotatesAtFiveMebibytes) {
  // The size before the append decides. One byte below the limit, the record is still added and
  // the file grows past the limit; exactly at the limit, the file is moved aside first.
  for (long long size : {kJournalRotateBytes - 1, kJournalRotateBytes}) {
    TempDir dir;
    const std::string file = dir / "wc-01.jsonl";
    writeFile(file + ".1", "older");
    writeFile(file, std::string(static_cast<size_t>(size), 'x'));
    ASSERT_FALSE(appendRunLog(dir.path(), "wc-01", "sync", "started", false));
    bool rotated = size == kJournalRotateBytes;
    // Without rotation the .1 file keeps the 5 bytes of "older"; with it, the full journal
    // replaces them.
    EXPECT_EQ(std::filesystem::file_size(file + ".1"), rotated ? static_cast<uintmax_t>(size) : 5u) << size;
    EXPECT_EQ(std::filesystem::file_size(file) > static_cast<uintmax_t>(size), !rotated) << size;
  }
}

TEST(Journal, AFullDiskIsReportedAndTheRecordsSoFarStay) {
  if (!vantle::testing::kTestHooks) GTEST_SKIP() << "built without test hooks";
  TempDir dir;
  const std::string file = dir / "wc-01.jsonl";
  // Written before the hook is armed, so there is an earlier record that the failed write could
  // damage.
  ASSERT_FALSE(appendRunLog(dir.path(), "wc-01", "sync", "started", false));
  const std::string before = readFile(file);
  vantle::testing::ArmedHook hook("wc-01.jsonl:fail-write=ENOSPC");
  Error err = appendRunLog(dir.path(), "wc-01", "sync", "complete", true);
  EXPECT_EQ(err.message(), "write " + file + ": no space left on device");
  EXPECT_EQ(errnoOf(err), ENOSPC);
  EXPECT_EQ(readFile(file), before);
}

TEST(Journal, RefusesUnsafeIdsAndMissingDirectories) {
  TempDir dir;
  writeFile(dir / "plain", "");
  std::filesystem::create_directories(dir / "taken/wc-01.jsonl");
  // The first two rows pair a bad id with a directory that does not exist and expect the id error,
  // so the id is checked before the directory.
  struct Case {
    std::string logDir, id, want;
  } cases[] = {
      {"/nonexistent", "../x", "unsafe working-copy id"},
      {"/nonexistent", "wc.01", "unsafe working-copy id"},
      {dir / "missing", "wc-01", "journal directory: stat " + (dir / "missing") + ": no such file or directory"},
      {dir / "plain", "wc-01", "journal path is not a directory"},
      // The journal's path is the directory joined with its name, as cleanly as any other path.
      {dir / "taken/", "wc-01", "open " + (dir / "taken/wc-01.jsonl") + ": is a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(appendRunLog(c.logDir, c.id, "sync", "started", false).message(), c.want);
}

TEST(Lock, SecondHolderFailsAtOnce) {
  TempDir dir;
  auto first = acquireFileLock(dir / "x.lock");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(modeOf(dir / "x.lock"), 0600u);
  // Both attempts come from one process, so a lock owned by the process as a whole would not pass.
  auto second = acquireFileLock(dir / "x.lock");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "working-copy already active or lock unavailable: resource temporarily unavailable");
  *first = FileLock();
  // Assigning an empty FileLock gave up the first lock, so the same path can be locked again.
  EXPECT_TRUE(acquireFileLock(dir / "x.lock"));
  // A trailing slash must not change the path in the message.
  for (std::string copy : {dir / "never-checked-out", dir / "never-checked-out/"}) {
    EXPECT_EQ(acquireCopyLock(copy).error().message(),
              "working-copy lock: open " + (dir / "never-checked-out") +
                  "/.svn/vantle-client.lock: no such file or directory");
  }
}

}  // namespace
}  // namespace vantle::cli
