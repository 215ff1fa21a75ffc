/*
 * Runs the client against a real repository and the installed svn, then checks the results through
 * the client's own status and through separate svn calls on the repository. The fixture places a
 * logging script between client and svn, so a test can also check which commands were run and
 * where. Each test begins with an empty repository and normally calls checkout before anything
 * else, since the other operations need a working copy.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/process.h"
#include "foundation/fault.h"
#include "support/background.h"
#include "support/ok.h"
#include "support/svn_repo.h"
#include "svn/runner.h"

namespace vantle::svn {
namespace {

using testing::readFile;
using testing::writeFile;

using testing::bg;

// Members are initialised in declaration order, and wc is computed from repo, so repo must stay
// first. The constructor body then uses repo to place the script and the log.
class WorkingCopyTest : public ::testing::Test {
 protected:
  WorkingCopyTest() {
    // svn itself, behind a script that notes each run's arguments and directory.
    writeFile(runLog(), "");
    // printf repeats its format for each argument, so a run is logged as one line of words that
    // ends in a blank. The exec at the end looks svn up on PATH and passes its exit status and
    // output straight through.
    writeFile(repo.path("svn"), "#!/bin/sh\nprintf '%s ' \"$PWD:\" \"$@\" >> '" + runLog() +
                                    "'\necho >> '" + runLog() + "'\nexec svn \"$@\"\n");
    ::chmod(repo.path("svn").c_str(), 0755);
    Options o;
    o.SvnPath = repo.path("svn");
    client = New(o);
  }

  std::string runLog() const { return repo.path("runs"); }
  // Reads the log and empties it, so the next call returns just the runs made in between.
  std::string takeRuns() const {
    std::string runs = readFile(runLog());
    writeFile(runLog(), "");
    return runs;
  }
  std::vector<StatusEntry> status(const std::vector<std::string>& paths = {}) {
    auto entries = client->Status(bg, wc, paths);
    EXPECT_TRUE(entries.has_value()) << entries.error().message();
    return entries.value_or(std::vector<StatusEntry>{});
  }
  void checkout() {
    Output out = client->Checkout(bg, repo.url(), wc);
    ASSERT_FALSE(out.error) << out.error.message();
  }

  testing::SvnRepo repo;
  std::string wc = repo.path("wc");
  std::unique_ptr<execClient> client;
};

TEST_F(WorkingCopyTest, CheckoutKeepsFilesAlreadyThereAndResumesAnExistingCopy) {
  // writeFile creates the missing wc directory, so the checkout meets a directory that already
  // holds an unversioned file.
  writeFile(wc + "/keep.txt", "mine\n");
  checkout();
  EXPECT_EQ(readFile(wc + "/keep.txt"), "mine\n");
  EXPECT_EQ(status(), (std::vector<StatusEntry>{{".", "normal", "none", false},
                                                {"keep.txt", "unversioned", "none", false}}));
  // Discards the log of the first checkout and the status call, leaving the second checkout to be
  // compared alone.
  takeRuns();

  // The directory is already a working copy, so the client runs cleanup and then update and does
  // not use the URL. A URL that does not exist therefore causes no failure.
  Output again = client->Checkout(bg, "file:///not/compared", wc);
  ASSERT_FALSE(again.error) << again.error.message();
  EXPECT_EQ(takeRuns(), wc + ": --non-interactive --no-auth-cache cleanup \n" + wc +
                            ": --non-interactive --no-auth-cache update . \n");

  // Neither deep nor deep/er exists yet, so the checkout has to cope with missing parent
  // directories.
  std::string nested = repo.path("deep/er/wc");
  ASSERT_OK(client->Checkout(bg, repo.url(), nested).error);
  EXPECT_TRUE(std::filesystem::exists(nested + "/.svn"));
}

TEST_F(WorkingCopyTest, PublishesAddsDeletesAndReverts) {
  checkout();
  // The @ in the name would make svn read "2.txt" as a peg revision if the client passed the path
  // on unescaped.
  writeFile(wc + "/docs/deep/a@2.txt", "a\n");
  writeFile(wc + "/top.txt", "top\n");
  // One path is absolute and the other relative to the copy. Adding the deep file also schedules
  // its two parent directories, as the status below shows.
  Output added = client->Add(bg, wc, {wc + "/docs/deep/a@2.txt", "top.txt"});
  ASSERT_FALSE(added.error) << added.error.message();
  EXPECT_EQ(status(), (std::vector<StatusEntry>{{".", "normal", "none", false},
                                                {"docs", "added", "none", false},
                                                {"docs/deep", "added", "none", false},
                                                {"docs/deep/a@2.txt", "added", "none", false},
                                                {"top.txt", "added", "none", false}}));
  Output committed =
      client->Commit(bg, wc, {"docs", "docs/deep", "docs/deep/a@2.txt", "top.txt"}, "first import");
  ASSERT_FALSE(committed.error) << committed.error.message();
  EXPECT_NE(committed.text.find("Committed revision 1."), std::string::npos) << committed.text;
  std::string log = repo.svn({"log", "-v", repo.url()});
  EXPECT_NE(log.find("   A /docs/deep/a@2.txt\n"), std::string::npos) << log;
  EXPECT_NE(log.find("first import"), std::string::npos) << log;
  EXPECT_EQ(client->Revision(bg, repo.url()).value_or(-1), 1);

  ASSERT_OK(client->Update(bg, wc).error);
  Output info = client->GetInfo(bg, wc);
  EXPECT_NE(info.text.find("URL: " + repo.url() + "\n"), std::string::npos) << info.text;

  // This edit is reverted before the second commit, so the repository must still hold "top\n" at
  // the end.
  writeFile(wc + "/top.txt", "changed\n");
  ASSERT_OK(client->Delete(bg, wc, {"docs"}).error);
  // Both spellings of a path come back relative to the copy. The file under docs counts as deleted
  // because its parent directory was.
  EXPECT_EQ(status({"top.txt", wc + "/docs/deep/a@2.txt"}),
            (std::vector<StatusEntry>{{"top.txt", "modified", "none", false},
                                      {"docs/deep/a@2.txt", "deleted", "none", false}}));
  ASSERT_OK(client->Revert(bg, wc, {"top.txt"}).error);
  ASSERT_OK(client->Commit(bg, wc, {"docs"}, "drop docs").error);
  EXPECT_EQ(repo.svn({"cat", repo.url() + "/top.txt"}), "top\n");
  EXPECT_NE(repo.svn({"log", "-v", "-r", "2", repo.url()}).find("   D /docs\n"), std::string::npos);
}

TEST_F(WorkingCopyTest, ReportsATreeConflictOfALocallyEditedFile) {
  checkout();
  writeFile(wc + "/f.txt", "one\n");
  ASSERT_OK(client->Add(bg, wc, {"f.txt"}).error);
  ASSERT_OK(client->Commit(bg, wc, {"f.txt"}, "add f").error);
  // Deleting through the URL bypasses the working copy, which learns of it at the next update,
  // after the file has been edited locally.
  repo.svn({"delete", "-m", "remove f", repo.url() + "/f.txt"});
  writeFile(wc + "/f.txt", "local edit\n");
  // The result is left unchecked because the test is about the status that the update leaves
  // behind.
  client->Update(bg, wc);

  auto entries = status();
  auto f = std::find_if(entries.begin(), entries.end(),
                        [](const StatusEntry& e) { return e.Path == "f.txt"; });
  ASSERT_NE(f, entries.end());
  // svn keeps the edited file scheduled for re-addition: only the tree conflict flags it.
  EXPECT_EQ(f->Item, "added");
  EXPECT_TRUE(f->Conflicted);
}

TEST_F(WorkingCopyTest, MapsALockedCopyToTheBusyFault) {
  checkout();
  // What an interrupted svn leaves behind: a lock row in the copy's database.
  ProcessSpec lock;
  // The lock is written straight into the copy's SQLite database, so no svn process has to be
  // killed at the right moment. It must come after the checkout, which creates wc.db.
  lock.program = "python3";
  lock.args = {
      "-c",
      "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); c.execute(\"insert into WC_LOCK "
      "(wc_id, local_dir_relpath, locked_levels) values (1, '', -1)\"); c.commit()",
      wc + "/.svn/wc.db"};
  lock.env = currentEnvironment();
  ASSERT_OK(runProcess(bg, lock).error);

  Output out = client->Update(bg, wc);
  const foundation::Fault* fault = out.error.as<foundation::Fault>();
  ASSERT_NE(fault, nullptr) << out.error.message();
  EXPECT_EQ(fault->details.at("native_code"), "E155004");
  // Just the beginning is compared, up to the native code, since the words after it are svn's own.
  EXPECT_TRUE(out.error.message().starts_with(
      "[SYNC-2001] sync.working_copy_busy: command 'update' failed: exit status 1\nsvn: E155004: "))
      << out.error.message();
}

}  // namespace
}  // namespace vantle::svn
