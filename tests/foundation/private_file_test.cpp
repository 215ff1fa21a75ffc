/*
 * Checks how paths are made private to the current user, and how unsuitable ones are refused,
 * using real modes, links and owners in a scratch directory. EnsureDir and EnsureOwnDir create or
 * narrow directories, Harden resets the mode of an existing path, and Verify is expected to report
 * on a path. Refusals are compared by their full message and, where callers must tell them apart,
 * by ErrNotPrivate. The tests that need a second owner are skipped unless the effective user is
 * root.
 */
#include "foundation/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/ok.h"
#include "support/temp_dir.h"

namespace vantle::foundation {
namespace {

using testing::modeOf;
using testing::TempDir;

// Used as a bare number, so no account has to exist for it. One expected message below spells the
// same number out, and the two must change together.
constexpr uid_t kNobody = 65534;

TEST(EnsureDir, CreatesParentsAndNarrowsOnlyTheDirectoryItself) {
  // mkdtemp creates the directory with mode 0700. It is widened to 0755 so that the last mode
  // check can show that a parent that already existed was left alone.
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  std::string nested = tmp.path("a/b/c");
  ASSERT_OK(EnsureDir(nested));
  EXPECT_EQ(modeOf(nested), 0700u);

  std::string open = tmp.path("open");
  ::mkdir(open.c_str(), 0755);
  ASSERT_OK(EnsureDir(open));
  EXPECT_EQ(modeOf(open), 0700u);
  EXPECT_EQ(modeOf(tmp.path()), 0755u);

  std::string file = tmp.file("plain", "x");
  // The error names the component that is in the way, not the full path that was asked for.
  EXPECT_EQ(EnsureDir(file + "/sub").message(), "mkdir " + file + ": not a directory");
}

TEST(EnsureOwnDir, NarrowsARealDirectoryAndRefusesALink) {
  TempDir tmp;
  std::string open = tmp.path("open");
  ::mkdir(open.c_str(), 0755);
  std::string target = tmp.path("target");
  ::mkdir(target.c_str(), 0755);
  std::string link = tmp.path("link");
  ::symlink(target.c_str(), link.c_str());
  struct Case {
    std::string path;
    std::string want;  // empty: accepted and made 0700
  } cases[] = {
      {tmp.path("new/nested"), ""},
      {open, ""},
      {link, "path is not private to the current user: " + link + " is a symbolic link"},
  };
  for (const auto& c : cases) {
    Error err = EnsureOwnDir(c.path);
    EXPECT_EQ(err.message(), c.want) << c.path;
    EXPECT_EQ(is(err, ErrNotPrivate), !c.want.empty()) << c.path;
    if (c.want.empty()) {
      EXPECT_EQ(modeOf(c.path), 0700u) << c.path;
    }
  }
  EXPECT_EQ(modeOf(target), 0755u) << "a mode was changed through the link";
}

TEST(EnsureOwnDir, RefusesAnotherUsersDirectoryAlsoToRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a directory of another user";
  TempDir tmp;
  std::string foreign = tmp.path("foreign");
  ::mkdir(foreign.c_str(), 0755);
  ASSERT_EQ(::chown(foreign.c_str(), kNobody, kNobody), 0);
  // Root could change this directory's mode, so the refusal has to come from comparing owners. The
  // unchanged 0755 below shows that it comes before any narrowing.
  Error err = EnsureOwnDir(foreign);
  EXPECT_EQ(err.message(),
            "path is not private to the current user: " + foreign + " is owned by uid 65534");
  EXPECT_TRUE(is(err, ErrNotPrivate));
  EXPECT_EQ(modeOf(foreign), 0755u);
}

TEST(Harden, SetsPrivateModesReplacingTheOldBits) {
  TempDir tmp;
  // Starting from 0400 shows that the mode is set and not just masked: 0400 & 0600 would stay
  // 0400, but 0600 is expected.
  std::string readOnly = tmp.file("key", "k", 0400);
  std::string dir = tmp.path("dir");
  ::mkdir(dir.c_str(), 0755);
  std::string target = tmp.file("target", "t", 0644);
  std::string link = tmp.path("link");
  ::symlink(target.c_str(), link.c_str());

  for (const std::string& p : {readOnly, dir, link}) ASSERT_OK(Harden(p)) << p;
  EXPECT_EQ(modeOf(readOnly), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(target), 0600u);  // through the link
  EXPECT_EQ(Harden(tmp.path("missing")).message(),
            "stat " + tmp.path("missing") + ": no such file or directory");
}

TEST(Verify, RefusesGroupOrOtherBitsAndLinks) {
  TempDir tmp;
  std::string target = tmp.file("target", "t", 0600);
  std::string link = tmp.path("link");
  ::symlink(target.c_str(), link.c_str());
  // The link's target is 0600 and passes by itself. Linux reports 0777 for a symbolic link under
  // lstat, so the link is refused for its own mode bits.
  struct Case {
    std::string path;
    std::string want;  // empty: accepted
  } cases[] = {
      {target, ""},
      {tmp.file("readonly", "r", 0400), ""},
      {tmp.file("group", "g", 0640),
       "path is not private to the current user: " + tmp.path("group") + " has mode 0640"},
      {tmp.file("other", "o", 0604),
       "path is not private to the current user: " + tmp.path("other") + " has mode 0604"},
      {link, "path is not private to the current user: " + link + " has mode 0777"},
  };
  for (const auto& c : cases) {
    Error err = Verify(c.path);
    EXPECT_EQ(err.message(), c.want) << c.path;
    EXPECT_EQ(is(err, ErrNotPrivate), !c.want.empty()) << c.path;
  }
  Error missing = Verify(tmp.path("missing"));
  EXPECT_EQ(missing.message(), "lstat " + tmp.path("missing") + ": no such file or directory");
  // A path that does not exist is a plain lookup failure, so callers can tell it from one that
  // exists but is too open.
  EXPECT_FALSE(is(missing, ErrNotPrivate));
}

// Ownership needs two users: root hands a file to another uid, and a child that has given up
// root checks files of both owners.
TEST(Verify, OwnershipIsCheckedUnlessRunningAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create files of another user";
  // The child below gives up root and still has to reach the files by path. Mode 0711 grants it
  // the search permission that mkdtemp's 0700 withholds.
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0711);
  std::string rootOwned = tmp.file("root-owned", "r", 0600);
  std::string nobodyOwned = tmp.file("nobody-owned", "n", 0600);
  ASSERT_EQ(::chown(nobodyOwned.c_str(), kNobody, kNobody), 0);

  EXPECT_OK(Verify(nobodyOwned)) << "root accepts any owner";

  // The identity change is permanent, so it happens in the child process of the death test. The
  // group goes first, because after setuid the process may no longer change it. Exit codes 3 and 4
  // separate a failed switch from a wrongly refused own file.
  EXPECT_EXIT(
      {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) std::_Exit(3);
        if (Error err = Verify(nobodyOwned)) std::_Exit(4);
        Error err = Verify(rootOwned);
        std::fprintf(stderr, "[%s] %d\n", err.message().c_str(), is(err, ErrNotPrivate));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "\\[path is not private to the current user: " + rootOwned + " is owned by uid 0\\] 1");
}

}  // namespace
}  // namespace vantle::foundation
