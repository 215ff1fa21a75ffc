/*
 * Runs mkdirAll over a table of paths inside one temporary directory, then checks the modes left
 * behind; the rows share that tree, so later ones meet directories made by earlier ones.
 */
#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/temp_dir.h"

namespace vantle {
namespace {

using testing::modeOf;
using testing::TempDir;

TEST(MkdirAll, MakesMissingParentsAndNamesWhatBlocksThemAsAsked) {
  TempDir tmp;
  tmp.file("plain", "x");
  ASSERT_EQ(::mkdir(tmp.path("kept").c_str(), 0755), 0);
  struct Case {
    std::string path;
    // Chooses the name reported when a file blocks the path. For plain/x/y, InTheWay names plain
    // itself and Below names plain/x, the entry just beneath it.
    BlockedName blocked;
    std::string named;  // the path "not a directory" names; empty: success
  } cases[] = {
      {"a/b/c", BlockedName::InTheWay, ""},
      {"a/b/c/", BlockedName::Below, ""},
      {"a//b/d", BlockedName::Below, ""},
      {"kept", BlockedName::InTheWay, ""},
      {"plain", BlockedName::InTheWay, "plain"},
      {"plain", BlockedName::Below, "plain"},
      {"plain/x/y", BlockedName::InTheWay, "plain"},
      {"plain/x/y", BlockedName::Below, "plain/x"},
      {"plain/x", BlockedName::Below, "plain/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Error err = mkdirAll(tmp.path(c.path), 0700, c.blocked);
    if (c.named.empty()) {
      EXPECT_FALSE(err) << err.message();
      struct stat st {};
      EXPECT_EQ(::stat(tmp.path(c.path).c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    } else {
      EXPECT_EQ(err.message(), "mkdir " + tmp.path(c.named) + ": not a directory");
    }
  }
  EXPECT_EQ(modeOf(tmp.path("a/b")), 0700u);
  // The directory existed before the call, so it keeps its mode although 0700 was asked for.
  EXPECT_EQ(modeOf(tmp.path("kept")), 0755u);
}

}  // namespace
}  // namespace vantle
