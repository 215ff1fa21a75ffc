/*
 * Covers the files the sync code keeps for itself: a journal that gains one JSON line per call,
 * and lock files that admit a single holder. The journal tests call appendRunLog and then look at
 * the text, mode and size of the file or at the returned error. The lock test takes a lock twice
 * and then releases it by overwriting the holder. The last test plants symbolic links at the names
 * of both kinds of file and checks that their targets stay as they were.
 */
#include "sync/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "support/cli_runner.h"
#include "support/ok.h"
#include "support/test_hooks.h"

namespace vantle::sync {
namespace {

using foundation::acquireFileLock;
using foundation::FileLock;
using vantle::testing::readFile;
using vantle::testing::TempDir;
using vantle::testing::writeFile;

// The struct starts zeroed, so a failed stat gives 0, which matches none of the expected modes.
// The mask drops the file type and keeps the permission bits.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Journal, WritesOnePrivateRecordPerCall) {
  TempDir dir;
  const std::string file = dir / "wc-01.jsonl";
  // The journal already exists, with mode 0644, so the 0600 expected below shows that appending
  // tightens an existing file, not just a new one.
  writeFile(file, "");
  ::chmod(file.c_str(), 0644);
  ASSERT_OK(appendRunLog(dir.path(), "wc-01", "sync", "started", false));
  ASSERT_OK(appendRunLog(dir.path(), "wc-01", "sync", "complete", true));
  EXPECT_EQ(modeOf(file), 0600u);
  std::string text = readFile(file);
  // The whole text has to match, which allows exactly two records in call order with their keys in
  // this order. The first pattern fixes the time as UTC to the second; the other accepts any
  // non-empty time.
  std::regex record(
      R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","copy":"wc-01","operation":"sync","stage":"started","success":false\}
\{"time":"[^"]+","copy":"wc-01","operation":"sync","stage":"complete","success":true\}
)");
  EXPECT_TRUE(std::regex_match(text, record)) << text;
}

TEST(Journal, RotatesAtFiveMebibytes) {
  // The size is judged before the new record is added: one byte under the limit stays, and exactly
  // the limit rotates.
  for (long long size : {kJournalRotateBytes - 1, kJournalRotateBytes}) {
    TempDir dir;
    const std::string file = dir / "wc-01.jsonl";
    // Five bytes long, the size ".1" keeps when nothing rotates. A rotation replaces this older
    // file.
    writeFile(file + ".1", "older");
    writeFile(file, std::string(static_cast<size_t>(size), 'x'));
    ASSERT_OK(appendRunLog(dir.path(), "wc-01", "sync", "started", false));
    bool rotated = size == kJournalRotateBytes;
    EXPECT_EQ(std::filesystem::file_size(file + ".1"), rotated ? static_cast<uintmax_t>(size) : 5u)
        << size;
    // After a rotation the journal holds just the new record and is far smaller than before;
    // otherwise it has grown by one record.
    EXPECT_EQ(std::filesystem::file_size(file) > static_cast<uintmax_t>(size), !rotated) << size;
  }
}

TEST(Journal, AFullDiskIsReportedAndTheRecordsSoFarStay) {
  if (!vantle::testing::kTestHooks) GTEST_SKIP() << "built without test hooks";
  TempDir dir;
  const std::string file = dir / "wc-01.jsonl";
  ASSERT_OK(appendRunLog(dir.path(), "wc-01", "sync", "started", false));
  const std::string before = readFile(file);
  // Armed after the first record is in place, so the failure hits the second append.
  vantle::testing::ArmedHook hook("wc-01.jsonl:fail-write=ENOSPC");
  Error err = appendRunLog(dir.path(), "wc-01", "sync", "complete", true);
  EXPECT_EQ(err.message(), "write " + file + ": no space left on device");
  EXPECT_EQ(errnoOf(err), ENOSPC);
  // An exact comparison, so a fragment of the failed record would be noticed as well.
  EXPECT_EQ(readFile(file), before);
}

// The identifier is checked before the directory: "../x" under /nonexistent reports the
// identifier, although the directory is missing too.
TEST(Journal, RefusesUnsafeIdsAndMissingDirectories) {
  TempDir dir;
  writeFile(dir / "plain", "");
  // Puts a directory where the journal file would be, so that opening it fails.
  std::filesystem::create_directories(dir / "taken/wc-01.jsonl");
  struct Case {
    std::string logDir, id, want;
  } cases[] = {
      {"/nonexistent", "../x", "unsafe working-copy id"},
      {"/nonexistent", "wc.01", "unsafe working-copy id"},
      {dir / "missing", "wc-01",
       "journal directory: stat " + (dir / "missing") + ": no such file or directory"},
      {dir / "plain", "wc-01", "journal path is not a directory"},
      // The journal's path is the directory joined with its name, as cleanly as any other path.
      {dir / "taken/", "wc-01", "open " + (dir / "taken/wc-01.jsonl") + ": is a directory"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(appendRunLog(c.logDir, c.id, "sync", "started", false).message(), c.want);
}

TEST(Lock, SecondHolderFailsAtOnce) {
  TempDir dir;
  auto first = acquireFileLock(dir / "x.lock");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(modeOf(dir / "x.lock"), 0600u);
  // The second attempt comes from the same process, so the lock has to hold between two separate
  // opens and not just between processes.
  auto second = acquireFileLock(dir / "x.lock");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "working-copy already active or lock unavailable: resource temporarily unavailable");
  *first = FileLock();
  // Overwriting the first holder with an empty FileLock has released the lock, so the same path
  // can be taken again.
  EXPECT_TRUE(acquireFileLock(dir / "x.lock"));
  // The lock lives in the copy's .svn directory, which is not created on demand. A trailing slash
  // must not show up in the message.
  for (std::string copy : {dir / "never-checked-out", dir / "never-checked-out/"}) {
    EXPECT_EQ(acquireCopyLock(copy).error().message(),
              "working-copy lock: open " + (dir / "never-checked-out") +
                  "/.svn/vantle-client.lock: no such file or directory");
  }
}

// A link planted at the name of a file the program writes or locks: the file it points to is
// never written, re-moded or created, and the refusal names the path.
TEST(OwnFiles, LinksPlantedAtTheirNamesAreRefused) {
  struct Case {
    std::string name;
    std::string link;  // relative to the case's directory
    // Reduces each operation to an Error, empty on success, so that journal and locks share the
    // checks below.
    std::function<Error(const std::string& dir)> use;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"journal", "wc-01.jsonl",
       [](const std::string& d) { return appendRunLog(d, "wc-01", "sync", "started", false); }, ""},
      {"run lock", "wc-01.nwc.lock",
       [](const std::string& d) {
         auto lock = acquireFileLock(d + "/wc-01.nwc.lock");
         return lock ? Error() : lock.error();
       },
       "working-copy lock: "},
      {"copy lock", "copy/.svn/vantle-client.lock",
       [](const std::string& d) {
         auto lock = acquireCopyLock(d + "/copy");
         return lock ? Error() : lock.error();
       },
       "working-copy lock: "},
  };
  for (const auto& c : cases) {
    // An existing target shows whether content or mode is changed; a dangling link shows whether a
    // file is created through it.
    for (bool dangling : {false, true}) {
      SCOPED_TRACE(c.name + (dangling ? " (dangling)" : " (to a file)"));
      TempDir dir;
      std::filesystem::create_directories(dir / "copy/.svn");
      const std::string target = dir / "elsewhere";
      if (!dangling) {
        // The 0644 set next differs from the 0600 used for the program's own files, so a changed
        // mode would be visible.
        writeFile(target, "theirs\n");
        ::chmod(target.c_str(), 0644);
      }
      std::filesystem::create_symlink(target, dir / c.link);
      Error err = c.use(dir.path());
      EXPECT_EQ(err.message(),
                c.prefix + "open " + (dir / c.link) + ": refusing to follow a symbolic link");
      if (dangling) {
        EXPECT_FALSE(std::filesystem::exists(target));
      } else {
        EXPECT_EQ(readFile(target), "theirs\n");
        EXPECT_EQ(modeOf(target), 0644u);
      }
    }
  }
}

}  // namespace
}  // namespace vantle::sync
