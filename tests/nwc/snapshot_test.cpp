/*
 * Checks that files are copied to a private place and hashed on the way, and that a source which
 * changes meanwhile stops the run before anything is committed. The first test drives a whole run
 * against a real repository and alters one file through the beforeSnapshotCopy hook. The others
 * call the copy and hash functions directly with missing, special and ordinary files.
 */
#include "nwc/snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/sha256.h"
#include "nwc/sync_without_wc.h"
#include "support/svn_repo.h"

namespace vantle::nwc {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

// A change made to the file at the moment its copy starts; each is caught by another check.
struct Change {
  std::string name;
  std::function<void(const std::string&)> apply;
};

TEST(NwcSnapshot, AFileThatChangesWhileCopiedFailsTheRunAndNothingIsCommitted) {
  // The cases differ in what gives the change away: "grows" alters the size, "replaced" puts the
  // same bytes under a new inode, and "touched" leaves bytes and inode alone and moves only the
  // time stamps.
  const std::vector<Change> changes = {
      {"grows", [](const std::string& p) { writeFile(p, readFile(p) + "more"); }},
      {"replaced",
       [](const std::string& p) {
         writeFile(p + ".new", readFile(p));
         fs::rename(p + ".new", p);
       }},
      {"touched",
       [](const std::string& p) {
         // A fixed time far in the past differs from that of the file just written, however coarse
         // the file system's clock is.
         timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
         ::utimensat(AT_FDCWD, p.c_str(), times, 0);
       }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    testing::SvnRepo repo;
    testing::TempDir dir;
    fs::create_directories(dir / "log");
    writeFile(dir / "src/a.txt", "a\n");
    writeFile(dir / "src/b.txt", "b\n");
    beforeSnapshotCopy = [&](const std::string& source) {
      if (source.ends_with("/b.txt")) change.apply(source);
    };
    nwcRun run{"wc-01",
               dir / "src",
               repo.url(),
               dir / "log",
               nwcTools{"/usr/bin/svn", "/usr/bin/svnmucc", "/id", "/known_hosts", 22, ""},
               "m"};
    auto result = syncWithoutWC(Context::Background(), run);
    // The hook outlives this iteration, but its lambda refers to the loop's change. It is cleared
    // before the assertion below, which may leave the test early.
    beforeSnapshotCopy = nullptr;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "source changed during snapshot: " + (dir / "src/b.txt"));
    EXPECT_EQ(repo.svn({"info", "--show-item", "revision", repo.url()}), "0\n");
    EXPECT_FALSE(fs::exists(dir / "log/wc-01.nwc-tmp"));
  }
}

TEST(NwcSnapshot, CopyIsPrivateAndHashedAsWritten) {
  testing::TempDir dir;
  writeFile(dir / "in", "content\n");
  auto digest = snapshotNWCFile(dir / "in", dir / "out");
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, sha256Hex("content\n"));
  EXPECT_EQ(readFile(dir / "out"), "content\n");
  struct stat st {};
  ::stat((dir / "out").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto vanished = snapshotNWCFile(dir / "gone", dir / "out2");
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error().message(), "source changed before snapshot: " + (dir / "gone") +
                                            ": lstat " + (dir / "gone") +
                                            ": no such file or directory");
  fs::create_directory(dir / "d");
  // The lstat of a directory succeeds, so there is no underlying error to report and the cause is
  // printed as "<nil>".
  auto special = snapshotNWCFile(dir / "d", dir / "out3");
  ASSERT_FALSE(special);
  EXPECT_EQ(special.error().message(),
            "source changed before snapshot: " + (dir / "d") + ": <nil>");
}

TEST(NwcSnapshot, ANamedPipeInPlaceOfAFileNeverStallsTheRun) {
  // A file swapped for a pipe after the scan: opening it must not wait for a writer.
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto digest = hashNWCFile(dir / "pipe");
  ASSERT_TRUE(digest) << digest.error().message();
  // A pipe without a writer gives end of file at once when opened without blocking, so the result
  // is the digest of no bytes.
  EXPECT_EQ(*digest, sha256Hex(""));
}

}  // namespace
}  // namespace vantle::nwc
