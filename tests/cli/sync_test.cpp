/*
 * Runs the program's checkout and sync on real copies and compares exit status, messages, journal
 * and repository with what is expected. A test usually checks out first, changes files in the
 * copy, runs sync, and then asks svn itself what landed. Traced runs are reduced to a list of svn
 * subcommands, so that their order can be checked as well as their result. Two tests also call the
 * sync library directly, one for its path messages and one to hold the copy's lock against the
 * program.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "support/svn_fixture.h"
#include "sync/journal.h"
#include "sync/sync_plan.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// Reduces trace output to one "subcommand@directory" entry per svn run, in the order they ran. A
// line with "... --no-auth-cache cleanup ... (dir=/w)" gives "cleanup@/w". It finds nothing unless
// the run had VANTLE_LOG=trace.
std::vector<std::string> execLines(const std::string& err) {
  std::vector<std::string> out;
  std::regex exec(
      R"(exec: /usr/bin/svn --non-interactive --no-auth-cache (\S+)[^\n]*\(dir=([^)]*)\))");
  for (std::sregex_iterator it(err.begin(), err.end(), exec), end; it != end; ++it)
    out.push_back((*it)[1].str() + "@" + (*it)[2].str());
  return out;
}

TEST(Checkout, CreatesThenResumesWithCleanupAndUpdate) {
  SvnFixture fx;
  // The directory exists and holds a file but no .svn, so this is still a first checkout, and it
  // must leave the file as it is.
  fs::create_directories(fx.wc());
  writeFile(fx.wcPath("kept.txt"), "already here\n");
  CliRun first = fx.checkout();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(fs::exists(fx.wcPath(".svn")));
  EXPECT_EQ(readFile(fx.wcPath("kept.txt")), "already here\n");

  CliRun second = fx.checkout({"VANTLE_LOG=trace"});
  ASSERT_EQ(second.status, 0) << second.err;
  // Equality of the lists fixes the order too: cleanup has to come before update, which refuses a
  // copy that is still locked.
  EXPECT_EQ(execLines(second.err),
            (std::vector<std::string>{"cleanup@" + fx.wc(), "update@" + fx.wc()}));
  EXPECT_NE(second.err.find("🐞 svn:vantle-client:  WC exists at " + fx.wc() + " → cleanup+update"),
            std::string::npos)
      << second.err;
}

TEST(Checkout, NewDirectoryIsPrivateAndItsParentMustExist) {
  SvnFixture fx;
  ASSERT_EQ(fx.checkout().status, 0);
  struct stat st {};
  ::stat(fx.wc().c_str(), &st);
  // The mask drops the file type bits that st_mode also carries; what remains must give access to
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  SvnFixture orphan({}, {});
  // A second copy is configured below two directories that do not exist. Only the last level of a
  // path may be created, so the run fails and names the full path.
  writeFile(orphan.config(), readFile(orphan.config()) + "[wc wc-02]\nurl = " + orphan.repoURL() +
                                 "\npath = " + orphan.root() + "/no/such/wc\n");
  CliRun r = runCli({"checkout", "-config", orphan.config(), "-wc", "wc-02", "-timeout", "1m"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "checkout: mkdir " + orphan.root() + "/no/such/wc: no such file or directory\n");
}

TEST(Sync, PublishesEveryLocalChangeInOneRevision) {
  SvnFixture fx;
  ASSERT_EQ(fx.checkout().status, 0);
  writeFile(fx.wcPath("keep.txt"), "v1\n");
  writeFile(fx.wcPath("gone/a.txt"), "a\n");
  writeFile(fx.wcPath("gone/b.txt"), "b\n");
  writeFile(fx.wcPath("props.txt"), "p\n");
  CliRun seed = fx.sync();
  ASSERT_EQ(seed.status, 0) << seed.err;
  // The four files, then the directory that the add scheduled as their parent.
  EXPECT_TRUE(seed.out.ends_with("committed 5\n")) << seed.out;

  // A blank message does no harm while there is nothing to commit; with a pending change the same
  // kind of message is refused, as the next test shows.
  CliRun clean = fx.sync({"-message", "  "});
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_TRUE(clean.out.ends_with("clean\n")) << clean.out;

  writeFile(fx.wcPath("keep.txt"), "v2\n");
  fs::remove_all(fx.wcPath("gone"));
  writeFile(fx.wcPath("new/deeper/c.txt"), "c\n");
  writeFile(fx.wcPath("new/d.txt"), "d\n");
  fs::create_directories(fx.wcPath("empty/inner"));
  // Changes a property and not the content, so sync must also notice files whose text is
  // unmodified.
  fx.svn({"propset", "colour", "blue", fx.wcPath("props.txt")});
  CliRun r = fx.sync({"-message", "  many changes  "});
  ASSERT_EQ(r.status, 0) << r.err;
  // empty/inner, new/d.txt, new/deeper/c.txt; the added parents empty, new, new/deeper; then
  // gone with its two files, keep.txt and props.txt.
  EXPECT_TRUE(r.out.ends_with("committed 11\n")) << r.out;
  // Revision 1 was the seed and the clean run made none, so all of these changes share revision 2.
  EXPECT_EQ(fx.headRevision(), "2");

  std::string log = fx.svn({"log", "-v", "-r", "2", fx.repoURL()});
  for (const char* line :
       {"   M /keep.txt", "   D /gone", "   A /new/deeper/c.txt", "   A /new/d.txt",
        "   A /empty/inner", "   M /props.txt", "many changes"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(fx.svn({"cat", fx.repoURL() + "/keep.txt"}), "v2\n");
  EXPECT_EQ(fx.svn({"propget", "colour", fx.repoURL() + "/props.txt"}), "blue\n");
  EXPECT_TRUE(fx.sync().out.ends_with("clean\n"));
}

TEST(Sync, RefusalsLeaveTheRepositoryAlone) {
  SvnFixture fx;
  ASSERT_EQ(fx.checkout().status, 0);
  writeFile(fx.wcPath("f.txt"), "1\n");
  ASSERT_EQ(fx.sync().status, 0);

  writeFile(fx.wcPath("n.txt"), "n\n");
  CliRun blank = fx.sync({"-message", " \t "});
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.err, "sync: commit message is empty\n");
  // The refusal comes after the new file was scheduled, so the copy keeps the add although nothing
  // was committed. Revert only unschedules it and leaves the file on disk, hence the separate
  // remove.
  EXPECT_NE(fx.svn({"status", fx.wc()}).find("A       " + fx.wcPath("n.txt")), std::string::npos);
  fx.svn({"revert", fx.wcPath("n.txt")});
  fs::remove(fx.wcPath("n.txt"));

  fs::remove(fx.wcPath("f.txt"));
  // A directory now stands where svn expects a versioned file, which its status reports as
  // obstructed.
  fs::create_directories(fx.wcPath("f.txt"));
  CliRun obstructed = fx.sync({}, {"VANTLE_LOG=trace"});
  EXPECT_EQ(obstructed.status, 1);
  EXPECT_TRUE(obstructed.err.ends_with("sync: pre-update f.txt is obstructed\n")) << obstructed.err;
  // The run before failed, so svn's own unfinished work (if any) is finished first; nothing that
  // changes the copy or the repository runs before the refusal.
  EXPECT_EQ(execLines(obstructed.err),
            (std::vector<std::string>{"cleanup@" + fx.wc(), "status@" + fx.wc()}));
  // The directory has to go first, or revert could not put the file back in its place.
  fs::remove_all(fx.wcPath("f.txt"));
  fx.svn({"revert", fx.wcPath("f.txt")});

  fs::create_symlink("/etc/hostname", fx.wcPath("link"));
  // A link at the top is named relative to the copy. The one below is inside an unversioned
  // directory, of which svn status shows only the directory itself, so it is found when that
  // directory is expanded and is named by its full path.
  EXPECT_EQ(fx.sync().err, "sync: link is a symlink\n");
  fs::remove(fx.wcPath("link"));
  writeFile(fx.wcPath("dir/x.txt"), "x\n");
  fs::create_symlink("/etc/hostname", fx.wcPath("dir/link"));
  EXPECT_EQ(fx.sync().err, "sync: " + fx.wcPath("dir/link") + " is a symlink\n");
  // The copy's path as configured may end in a slash; the path shown is still the joined one.
  EXPECT_EQ(sync::expandUnversioned(fx.wc() + "/", {"dir"}).error().message(),
            fx.wcPath("dir/link") + " is a symlink");
  EXPECT_EQ(fx.headRevision(), "1");
}

TEST(Sync, JournalRecordsAndTheLock) {
  SvnFixture fx;
  ASSERT_EQ(fx.checkout().status, 0);
  // Nothing has changed in the copy, yet the run still leaves a started and a complete record.
  CliRun ok = fx.sync();
  ASSERT_EQ(ok.status, 0) << ok.err;
  writeFile(fx.wcPath("x.txt"), "x\n");
  CliRun bad = fx.sync({"-message", ""});
  ASSERT_EQ(bad.status, 1);
  std::string journal = readFile(fx.logDir() + "/wc-01.jsonl");
  // regex_match has to cover the whole journal, so there are exactly four records in this order.
  // The time pattern has no dot, which rules out fractions of a second. A started record already
  // says success false, so a run cut off after it never reads as a success.
  std::regex records(
      R"(\{"time":"[0-9T:-]+Z","copy":"wc-01","operation":"sync","stage":"started","success":false\}
\{"time":"[0-9T:-]+Z","copy":"wc-01","operation":"sync","stage":"complete","success":true\}
\{"time":"[0-9T:-]+Z","copy":"wc-01","operation":"sync","stage":"started","success":false\}
\{"time":"[0-9T:-]+Z","copy":"wc-01","operation":"sync","stage":"failed","success":false\}
)");
  EXPECT_TRUE(std::regex_match(journal, records)) << journal;
  struct stat st {};
  ::stat((fx.logDir() + "/wc-01.jsonl").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The test process takes the lock itself, and held keeps it until the end of the test, so the
  // sync below is sure to meet it.
  auto held = sync::acquireCopyLock(fx.wc());
  ASSERT_TRUE(held);
  CliRun busy = fx.sync();
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(
      busy.err,
      "sync: working-copy already active or lock unavailable: resource temporarily unavailable\n");
  // A run that does not get the lock adds no record, so it cannot mix its lines into the journal
  // of the run that holds it.
  EXPECT_EQ(readFile(fx.logDir() + "/wc-01.jsonl"), journal);
}

TEST(Sync, SvnFailuresAreMappedToFaults) {
  SvnFixture fx;
  ASSERT_EQ(fx.checkout().status, 0);
  // A lock row left behind by an interrupted svn process: every update then refuses the copy.
  mustRun("sqlite3",
          {fx.wcPath(".svn/wc.db"),
           "insert into wc_lock (wc_id, local_dir_relpath, locked_levels) values (1, '', -1)"});
  // No earlier sync has failed here, so no cleanup comes first to clear the planted row, and the
  // update itself meets it.
  CliRun r = fx.sync();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with(
      "sync: update: [SYNC-2001] sync.working_copy_busy: command 'update' failed: "
      "exit status 1\nsvn: E155004: "))
      << r.err;
}

}  // namespace
}  // namespace vantle::testing
