/*
 * Builds small trees on disk and checks what the snapshot scan takes in, what it leaves out and
 * what it refuses. The full scan returns sorted paths and a byte total, CheckInitialContent
 * reports only the error, and checkInitialPaths inspects given paths under a root.
 */
#include "provisioning/initial_snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/cli_runner.h"
#include "support/ok.h"

namespace vantle::provisioning {
namespace {

using testing::TempDir;
using testing::writeFile;

// Reduces the snapshot to its paths, so order and content can be compared at once.
std::vector<std::string> filePaths(const Snapshot& snap) {
  std::vector<std::string> out;
  for (const auto& f : snap.Files) out.push_back(f.Path);
  return out;
}

// Only the root's own .svn is left out; sub/.svn counts as content. The link under a/node_modules
// does no harm, because ignored directories are not searched.
TEST(InitialSnapshotTest, ScanLeavesOutWorkingCopyAndIgnoredEntries) {
  TempDir dir;
  writeFile(dir / ".svn/wc.db", "x");
  writeFile(dir / ".vantle/state", "x");
  writeFile(dir / "sub/.svn/kept", "123");
  writeFile(dir / "node_modules/m.js", "x");
  writeFile(dir / "a/node_modules/m.js", "x");
  ::symlink("/etc", (dir / "a/node_modules/link").c_str());
  writeFile(dir / "a/.git/config", "x");
  writeFile(dir / "b.tmp", "x");
  writeFile(dir / "a/file.txt", "hello");
  writeFile(dir / "a/b/c.txt", "");
  writeFile(dir / "z.txt", "12");

  auto snap = ScanInitialSnapshot(dir.path());
  ASSERT_TRUE(snap) << snap.error().message();
  // Directories come shallowest first, so a parent always precedes its children.
  EXPECT_EQ(snap->Directories, (std::vector<std::string>{"a", "sub", "a/b", "sub/.svn"}));
  EXPECT_EQ(filePaths(*snap),
            (std::vector<std::string>{"a/b/c.txt", "a/file.txt", "sub/.svn/kept", "z.txt"}));
  // 3 bytes in kept, 5 in file.txt, 2 in z.txt and none in c.txt.
  EXPECT_EQ(snap->TotalBytes, 10);
  EXPECT_OK(CheckInitialContent(dir.path()));
}

TEST(InitialSnapshotTest, ScanRefusesLinksAndSpecialFiles) {
  TempDir dir;
  writeFile(dir / "a/ok.txt", "x");
  ASSERT_EQ(::symlink("ok.txt", (dir / "a/link").c_str()), 0);
  EXPECT_EQ(CheckInitialContent(dir.path()).message(),
            "scan initial snapshot: initial snapshot contains symbolic link \"a/link\"");

  // The link has to go first, or it could be reported instead of the pipe.
  std::filesystem::remove(dir / "a/link");
  ASSERT_EQ(::mkfifo((dir / "a/pipe").c_str(), 0600), 0);
  auto snap = ScanInitialSnapshot(dir.path());
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message(),
            "scan initial snapshot: initial snapshot contains unsafe filesystem object \"a/pipe\" "
            "(named pipe)");
}

TEST(InitialSnapshotTest, MissingRootHasNothingToImport) {
  TempDir dir;
  EXPECT_OK(CheckInitialContent(dir / "absent"));
}

TEST(InitialSnapshotTest, PathCheckRefusesALinkOnTheWay) {
  TempDir dir;
  writeFile(dir / "real/f.txt", "x");
  ASSERT_EQ(::symlink("real", (dir / "a").c_str()), 0);
  EXPECT_EQ(checkInitialPaths(dir.path(), {"real/f.txt"}).message(), "");
  // The file itself is regular; the error names "a", the linked component above it.
  EXPECT_EQ(checkInitialPaths(dir.path(), {"a/f.txt"}).message(),
            "initial snapshot contains symbolic link \"a\"");
  Error missing = checkInitialPaths(dir.path(), {"gone.txt"});
  // Only the start is compared, since the rest is the system's error text.
  EXPECT_TRUE(missing.message().starts_with("inspect initial path \"" + dir / "gone.txt" + "\": "))
      << missing.message();
}

}  // namespace
}  // namespace vantle::provisioning
