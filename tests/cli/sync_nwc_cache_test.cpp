#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "support/sshd_fixture.h"
#include "support/svn_fixture.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// A repository and a plain source published with sync -nwc; every svn run the program makes is
// recorded by its subcommand, so a test can tell which digests were fetched and which remembered.
class Cached {
 public:
  explicit Cached(const std::string& realm = {}) : fx(realm, {}) {
    fs::create_directories(fx.wc());
    fx.recordSvnSubcommands();
  }

  std::string src(const std::string& rel) const { return fx.wcPath(rel); }
  std::string url() const { return fx.repoURL(); }
  std::string record() const { return fx.subcommandRecord(); }
  std::string cacheFile() const { return fx.logDir() + "/wc-01.nwc-digests"; }

  CliRun run(const std::vector<std::string>& extra = {}) const {
    fs::remove(record());
    std::vector<std::string> args = {"-nwc"};
    args.insert(args.end(), extra.begin(), extra.end());
    return fx.sync(args);
  }
  // How many files the last run fetched.
  long cats() const { return runs("cat"); }
  // How many runs of the svn subcommand the last run made.
  long runs(const std::string& subcommand) const { return fx.svnRuns(subcommand); }
  // Puts `content` at `rel` in a commit of its own, as another user would.
  void commitElsewhere(const std::string& rel, const std::string& content) const {
    writeFile(fx.root() + "/incoming", content);
    mustRun("svnmucc", {"-m", "elsewhere", "-U", url(), "put", fx.root() + "/incoming", rel});
  }

  SvnFixture fx;
};

TEST(SyncNoWCDigests, AnUnchangedNodeIsNotFetchedAgainAndANewNodeIsComparedAgain) {
  Cached c;
  writeFile(c.src("a.txt"), "a\n");
  writeFile(c.src("d/b.txt"), "b\n");
  ASSERT_EQ(c.run().out, "published=2 skipped-deleted=0\n");
  // The bytes just put to new paths are what svn cat gives for them.
  CliRun learn = c.run();
  EXPECT_EQ(learn.out, "clean skipped-deleted=0\n") << learn.err;
  EXPECT_EQ(c.cats(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(c.cacheFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  CliRun quiet = c.run();
  EXPECT_EQ(quiet.out, "clean skipped-deleted=0\n") << quiet.err;
  EXPECT_EQ(c.cats(), 0);

  // Someone else changes a.txt and then puts the old bytes back: the path keeps its name but is
  // a new node each time, so it is compared again and found equal.
  c.commitElsewhere("a.txt", "other\n");
  c.commitElsewhere("a.txt", "a\n");
  CliRun again = c.run();
  EXPECT_EQ(again.out, "clean skipped-deleted=0\n") << again.err;
  EXPECT_EQ(c.cats(), 1);

  // Changed under the same name to other bytes: published back, not mistaken for the old node.
  c.commitElsewhere("d/b.txt", "theirs\n");
  CliRun back = c.run();
  EXPECT_EQ(back.out, "published=1 skipped-deleted=0\n") << back.err;
  EXPECT_EQ(c.fx.svn({"cat", c.url() + "/d/b.txt"}), "b\n");
  EXPECT_EQ(c.run().out, "clean skipped-deleted=0\n");

  // Reverse: files the cache proves equal are not downloaded; the others are.
  writeFile(c.src("a.txt"), "local edit\n");
  CliRun reverse = c.run({"-reverse-reconcile-set"});
  EXPECT_EQ(reverse.out, "reconciled revision=5 written=1 removed=0\n") << reverse.err;
  EXPECT_EQ(c.cats(), 1);
  EXPECT_EQ(readFile(c.src("a.txt")), "a\n");
}

// svnmucc puts bytes as they are; svn cat gives them back unchanged only where the node carries
// none of svn:keywords, svn:eol-style and svn:special. Their digests are kept for the paths the
// run knows that of: new paths, and existing ones whose properties the run read.
TEST(SyncNoWCDigests, PublishedBytesAreRememberedOnlyWhereSvnGivesThemBackUnchanged) {
  struct Case {
    std::string name;
    int theirs;       // plain files of others that the source changes: more than 8 make one pass
    long firstCats;   // the publish's own fetches
    long secondCats;  // the next run's: eol.txt always, their files unless their properties
                      // were read
  };
  const std::vector<Case> cases = {{"properties unknown", 2, 3, 3},
                                   {"properties read in one pass", 10, 1, 1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Cached c;
    for (int i = 0; i < k.theirs; ++i) {
      const std::string rel = "p" + std::to_string(i) + ".txt";
      c.commitElsewhere(rel, "theirs\n");
      writeFile(c.src(rel), "mine " + std::to_string(i) + "\n");
    }
    // svn cat gives this file's line ends as line feeds, whatever bytes were put.
    c.commitElsewhere("eol.txt", "x\ny\n");
    mustRun("svnmucc",
            {"-m", "eol", "-U", c.url(), "propset", "svn:eol-style", "native", "eol.txt"});
    writeFile(c.src("eol.txt"), "x\r\ny\r\n");
    writeFile(c.src("new/n.txt"), "new\n");

    CliRun first = c.run();
    EXPECT_EQ(first.out, fmt::format("published={} skipped-deleted=0\n", k.theirs + 2))
        << first.err;
    EXPECT_EQ(c.cats(), k.firstCats);
    // The repository now holds CRLF bytes that svn cat gives out with line feeds: a digest of
    // the bytes put would call the file clean.
    CliRun second = c.run();
    EXPECT_EQ(second.out, "published=1 skipped-deleted=0\n") << second.err;
    EXPECT_EQ(c.cats(), k.secondCats);
    EXPECT_EQ(c.runs("export"), 0);
    EXPECT_EQ(c.fx.svn({"cat", c.url() + "/eol.txt"}), "x\ny\n");

    // Someone else puts new bytes: a new last-changed revision, compared again.
    c.commitElsewhere("new/n.txt", "theirs\n");
    CliRun third = c.run();
    EXPECT_EQ(third.out, "published=2 skipped-deleted=0\n") << third.err;
    EXPECT_EQ(c.fx.svn({"cat", c.url() + "/new/n.txt"}), "new\n");
  }
}

// A lost reply leaves open which commit holds the bytes; the confirmation fetches what it must
// compare, in one pass when there are many, and keeps those digests.
TEST(SyncNoWCDigests, ALostReplyIsConfirmedFromTheCacheOrOnePass) {
  Cached c;
  const std::string mucc = c.fx.root() + "/lost-reply";
  writeFile(mucc, "#!/bin/sh\n/usr/bin/svnmucc \"$@\" >/dev/null\nexit 1\n");
  ::chmod(mucc.c_str(), 0755);
  std::string text = readFile(c.fx.config());
  text.replace(text.find("svnmucc = /usr/bin/svnmucc"), 26, "svnmucc = " + mucc);
  writeFile(c.fx.config(), text);
  for (int i = 0; i < 10; ++i) writeFile(c.src("f" + std::to_string(i) + ".txt"), "f\n");

  CliRun lost = c.run();
  EXPECT_EQ(lost.status, 0) << lost.err;
  EXPECT_EQ(lost.out, "published=10 skipped-deleted=0 (confirmed after lost reply)\n");
  EXPECT_EQ(c.runs("export"), 1);
  EXPECT_EQ(c.cats(), 0);
  CliRun next = c.run();
  EXPECT_EQ(next.out, "clean skipped-deleted=0\n") << next.err;
  EXPECT_EQ(c.runs("export"), 0);
  EXPECT_EQ(c.cats(), 0);
  EXPECT_EQ(c.fx.headRevision(), "1");
}

TEST(SyncNoWCDigests, APropertyThatMakesSvnTranslateIsSeen) {
  Cached c;
  writeFile(c.src("k.txt"), "$Rev$\n");
  ASSERT_EQ(c.run().out, "published=1 skipped-deleted=0\n");
  ASSERT_EQ(c.run().out, "clean skipped-deleted=0\n");
  mustRun("svnmucc", {"-m", "keywords", "-U", c.url(), "propset", "svn:keywords", "Rev", "k.txt"});
  // svn cat now prints "$Rev: 2 $": the local bytes differ from what the repository gives out.
  CliRun seen = c.run();
  EXPECT_EQ(seen.out, "published=1 skipped-deleted=0\n") << seen.err;
  EXPECT_EQ(c.cats(), 1);
}

TEST(SyncNoWCDigests, APathReplacedByACopyFromElsewhereIsComparedAgain) {
  Cached c;
  // One commit gives both files the same last-changed revision.
  writeFile(c.src("left/f.txt"), "left\n");
  writeFile(c.src("right/f.txt"), "right\n");
  ASSERT_EQ(c.run().out, "published=2 skipped-deleted=0\n");
  ASSERT_EQ(c.run().out, "clean skipped-deleted=0\n");
  // right is replaced by a copy of left: right/f.txt still lists revision 1, with left's bytes.
  mustRun("svnmucc", {"-m", "replace", "-U", c.url(), "rm", "right", "cp", "1", "left", "right"});
  CliRun replaced = c.run();
  EXPECT_EQ(replaced.out, "published=1 skipped-deleted=0\n") << replaced.err;
  EXPECT_EQ(c.fx.svn({"cat", c.url() + "/right/f.txt"}), "right\n");
}

TEST(SyncNoWCDigests, ADamagedOrForeignCacheIsDiscardedWithAWarning) {
  Cached c;
  writeFile(c.src("a.txt"), "a\n");
  ASSERT_EQ(c.run().out, "published=1 skipped-deleted=0\n");
  ASSERT_EQ(c.run().out, "clean skipped-deleted=0\n");
  const std::string sound = readFile(c.cacheFile());

  Cached other;
  writeFile(other.src("a.txt"), "other\n");
  ASSERT_EQ(other.run().out, "published=1 skipped-deleted=0\n");
  // The other repository's cache claims that its a.txt, also from revision 1, is this content.
  writeFile(other.src("a.txt"), "a\n");

  struct Case {
    std::string name;
    const Cached* target;
    std::string text;
    std::string expectedOut;
  };
  const std::vector<Case> cases = {
      {"damaged", &c, sound.substr(0, sound.size() / 2), "clean skipped-deleted=0\n"},
      {"foreign", &other, sound, "published=1 skipped-deleted=0\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    writeFile(k.target->cacheFile(), k.text);
    CliRun r = k.target->run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, k.expectedOut);
    EXPECT_TRUE(r.err.starts_with("sync -nwc: warning: discarding digest cache " +
                                  k.target->cacheFile() + ": "))
        << r.err;
    EXPECT_EQ(k.target->cats(), 1);
    // The discarded file was replaced by a sound one, which the next run trusts silently.
    CliRun next = k.target->run();
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(next.out, "clean skipped-deleted=0\n");
  }
}

TEST(SyncNoWCDigests, TwoCopiesPublishingToTwoRepositoriesNeverShareDigests) {
  Cached one;
  SvnFixture two;
  fs::create_directories(two.wc());
  // Both copies in one configuration, with one journal directory.
  writeFile(one.fx.config(), readFile(one.fx.config()) + "\n[wc \"wc-02\"]\nurl = " +
                                 two.repoURL() + "\npath = " + two.wc() + "\n");
  auto runTwo = [&] {
    return runCli({"sync", "-config", one.fx.config(), "-wc", "wc-02", "-nwc"});
  };
  writeFile(one.src("same.txt"), "first\n");
  writeFile(two.wcPath("same.txt"), "second\n");
  ASSERT_EQ(one.run().out, "published=1 skipped-deleted=0\n");
  ASSERT_EQ(runTwo().out, "published=1 skipped-deleted=0\n");
  ASSERT_EQ(one.run().out, "clean skipped-deleted=0\n");
  ASSERT_EQ(runTwo().out, "clean skipped-deleted=0\n");
  EXPECT_TRUE(fs::exists(one.fx.logDir() + "/wc-01.nwc-digests"));
  EXPECT_TRUE(fs::exists(one.fx.logDir() + "/wc-02.nwc-digests"));

  // Same path, same last-changed revision, other repository: wc-01's digest says nothing here.
  writeFile(two.wcPath("same.txt"), "first\n");
  CliRun r = runTwo();
  EXPECT_EQ(r.out, "published=1 skipped-deleted=0\n") << r.err;
  EXPECT_EQ(two.svn({"cat", two.repoURL() + "/same.txt"}), "first\n");
}

long countOf(const std::string& text, const std::string& what) {
  long n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(SyncNoWCDigests, EveryRunOverSvnSshUsesOneConnectionThatEndsWithIt) {
  SshdFixture sshd;
  Cached c(sshd.realmLines());
  std::string text = readFile(c.fx.config());
  text.replace(text.find("url = " + c.url()), 6 + c.url().size(),
               "url = " + sshd.url(c.fx.root() + "/repo"));
  writeFile(c.fx.config(), text);
  writeFile(c.src("a.txt"), "a\n");
  writeFile(c.src("d/b.txt"), "b\n");
  writeFile(c.src("d/c.txt"), "c\n");
  ASSERT_EQ(c.run().out, "published=3 skipped-deleted=0\n");
  c.fx.svn({"rm", "-m", "drop", c.url() + "/d/c.txt"});

  for (const char* reverse : {"", "-reverse-reconcile-set"}) {
    SCOPED_TRACE(reverse);
    // The reverse run finds the local file edited and fetches the head's.
    writeFile(c.src("a.txt"), *reverse ? "local edit\n" : "changed\n");
    const long before = countOf(sshd.log(), "Accepted publickey");
    CliRun r = *reverse ? c.run({reverse}) : c.run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // info, list, log and svnmucc, or info, list and cat, all on one connection.
    EXPECT_GE(countOf(readFile(c.record()), "\n"), 3);
    EXPECT_EQ(countOf(sshd.log(), "Accepted publickey") - before, 1) << sshd.log();
    EXPECT_FALSE(fs::exists(c.fx.logDir() + "/wc-01.nwc-tmp"));
  }
  EXPECT_EQ(readFile(c.src("a.txt")), "changed\n");
}

}  // namespace
}  // namespace vantle::testing
