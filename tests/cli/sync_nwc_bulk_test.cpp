#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>

#include "support/small_disk.h"
#include "support/svn_fixture.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// A repository that others filled, a plain source, and sync -nwc runs on them. Every svn run is
// recorded by its subcommand, and what the spool holds when svnmucc starts is recorded too.
class Filled {
 public:
  Filled() {
    fs::create_directories(fx.wc());
    fx.recordSvnSubcommands();
    configure("svnmucc = /usr/bin/svnmucc",
              "svnmucc = " + script("svnmucc", "ls -a " + spool() + " > " + atCommit() +
                                                   "\nexec /usr/bin/svnmucc \"$@\"\n"));
  }

  std::string src(const std::string& rel) const { return fx.wcPath(rel); }
  std::string url() const { return fx.repoURL(); }
  std::string record() const { return fx.subcommandRecord(); }
  std::string atCommit() const { return fx.root() + "/spool-at-commit"; }
  std::string spool() const { return fx.logDir() + "/wc-01.nwc-tmp"; }

  void configure(const std::string& from, const std::string& to) const { fx.configure(from, to); }
  std::string script(const std::string& name, const std::string& body) const {
    return fx.script(name, body);
  }

  CliRun run(const std::vector<std::string>& extra = {}) const {
    fs::remove(record());
    std::vector<std::string> args = {"-nwc"};
    args.insert(args.end(), extra.begin(), extra.end());
    return fx.sync(args);
  }
  // How many runs of the svn subcommand the last run made.
  long runs(const std::string& subcommand) const { return fx.svnRuns(subcommand); }

  // One commit by someone else of the files under `files` in the fixture's directory.
  void importElsewhere(const std::map<std::string, std::string>& files) const {
    const std::string dir = fx.root() + "/elsewhere";
    fs::remove_all(dir);
    for (const auto& [rel, content] : files) writeFile(dir + "/" + rel, content);
    mustRun("svn", {"import", "-q", "-m", "others", dir, url()});
  }
  void mucc(const std::vector<std::string>& actions) const {
    std::vector<std::string> args = {"-m", "others", "-U", url()};
    args.insert(args.end(), actions.begin(), actions.end());
    mustRun("/usr/bin/svnmucc", args);
  }
  std::string cat(const std::string& rel) const { return fx.svn({"cat", url() + "/" + rel}); }

  SvnFixture fx;
};

// Content without a "$", so that a digest of svn cat's output is kept without asking for the
// properties.
std::string blockOf(std::size_t bytes, char c) { return std::string(bytes - 1, c) + "\n"; }

TEST(SyncNoWCBulk, AColdRunFetchesInOnePassAndDecidesAsOneFetchAFileWould) {
  struct Case {
    std::string name;
    int diskMegabytes;  // 0: the spool on the test's own disk
    long exports;
    long cats;
    long warmCats;
  };
  // The head holds 12 MiB, more than the small disk's 8: that run falls back to svn cat per file.
  // Without the pass the properties of changed.txt stay unknown, so the bytes published to it
  // cannot stand for what svn cat gives.
  const std::vector<Case> cases = {{"one pass", 0, 1, 0, 0}, {"too little room", 8, 0, 16, 1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Filled f;
    std::unique_ptr<SmallDisk> disk;
    if (k.diskMegabytes > 0) {
      disk = std::make_unique<SmallDisk>(f.fx.logDir(), k.diskMegabytes);
      if (!disk->refusal().empty()) GTEST_SKIP() << disk->refusal();
    }
    std::map<std::string, std::string> theirs;
    for (int i = 0; i < 12; ++i)
      theirs["plain/f" + std::to_string(i) + ".txt"] = "same " + std::to_string(i) + "\n";
    for (int i = 0; i < 3; ++i)
      theirs["big/b" + std::to_string(i) + ".bin"] = blockOf(4 << 20, 'a' + i);
    theirs["changed.txt"] = "theirs\n";
    theirs["gone.txt"] = "gone\n";
    f.importElsewhere(theirs);
    f.mucc({"rm", "gone.txt"});
    for (const auto& [rel, content] : theirs) writeFile(f.src(rel), content);
    writeFile(f.src("changed.txt"), "mine\n");
    writeFile(f.src("new.txt"), "new\n");

    CliRun cold = f.run();
    EXPECT_EQ(cold.status, 0) << cold.err;
    EXPECT_EQ(cold.err, "");
    EXPECT_EQ(cold.out, "published=2 skipped-deleted=1\n");
    EXPECT_EQ(f.runs("export"), k.exports);
    EXPECT_EQ(f.runs("cat"), k.cats);
    EXPECT_EQ(f.cat("changed.txt"), "mine\n");
    EXPECT_EQ(f.cat("new.txt"), "new\n");
    EXPECT_EQ(f.fx.headRevision(), "3");
    // The export was gone before the copies to publish were taken, and the spool after the run.
    std::string atCommit = readFile(f.atCommit());
    EXPECT_EQ(atCommit.find(".nwc-export-"), std::string::npos) << atCommit;
    EXPECT_NE(atCommit.find(".nwc-publish-"), std::string::npos) << atCommit;
    EXPECT_FALSE(fs::exists(f.spool()));

    // What either way learnt holds, and so do the bytes just published where svn gives them back
    // untranslated.
    CliRun warm = f.run();
    EXPECT_EQ(warm.out, "clean skipped-deleted=1\n") << warm.err;
    EXPECT_EQ(f.runs("export"), 0);
    EXPECT_EQ(f.runs("cat"), k.warmCats);
  }
}

TEST(SyncNoWCBulk, FilesThatSvnTranslatesAreFetchedWithCatAndKeywordsAreNeverRemembered) {
  Filled f;
  std::map<std::string, std::string> theirs;
  for (int i = 0; i < 10; ++i)
    theirs["p" + std::to_string(i) + ".txt"] = "plain " + std::to_string(i) + "\n";
  theirs["e.txt"] = "a\nb\n";
  theirs["k.txt"] = "$Author$ $Rev$\n";
  theirs["ln"] = "link /nowhere";
  f.importElsewhere(theirs);
  f.mucc({"propset", "svn:eol-style", "CRLF", "e.txt", "propset", "svn:keywords", "Author Rev",
          "k.txt", "propset", "svn:special", "*", "ln"});
  // Locally, each file holds what svn gives out for it: line ends translated, keywords
  // expanded, the link as its text.
  for (const auto& [rel, content] : theirs) writeFile(f.src(rel), f.cat(rel));
  ASSERT_EQ(readFile(f.src("e.txt")), "a\r\nb\r\n");
  ASSERT_NE(readFile(f.src("k.txt")), theirs["k.txt"]);

  CliRun cold = f.run();
  EXPECT_EQ(cold.out, "clean skipped-deleted=0\n") << cold.err;
  EXPECT_EQ(f.runs("export"), 1);
  EXPECT_EQ(f.runs("cat"), 3);
  CliRun warm = f.run();
  EXPECT_EQ(warm.out, "clean skipped-deleted=0\n") << warm.err;
  EXPECT_EQ(f.runs("cat"), 1);

  // Reverse into an empty directory: the translated files come from svn cat, the others from
  // the one pass, and every file ends as svn gives it out.
  fs::remove_all(f.fx.wc());
  fs::create_directories(f.fx.wc());
  CliRun reverse = f.run({"-reverse-reconcile-set"});
  EXPECT_EQ(reverse.out, "reconciled revision=2 written=13 removed=0\n") << reverse.err;
  EXPECT_EQ(f.runs("export"), 1);
  EXPECT_EQ(f.runs("cat"), 3);
  for (const auto& [rel, content] : theirs) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(fs::is_symlink(f.src(rel)));
    EXPECT_EQ(readFile(f.src(rel)), f.cat(rel));
  }
  EXPECT_FALSE(fs::exists(f.spool()));
}

TEST(SyncNoWCBulk, AFewMissesKeepCatAndAnEditedAuthorIsSeen) {
  Filled f;
  // Someone may edit the author of a revision, which changes what $Author$ expands to while the
  // file keeps its last-changed revision.
  const std::string hook = f.fx.root() + "/repo/hooks/pre-revprop-change";
  writeFile(hook, "#!/bin/sh\nexit 0\n");
  ::chmod(hook.c_str(), 0755);
  f.importElsewhere({{"dollar.txt", "costs $5\n"}, {"k.txt", "$Author$\n"}});
  f.mucc({"propset", "svn:keywords", "Author", "k.txt"});
  writeFile(f.src("dollar.txt"), "costs $5\n");
  writeFile(f.src("k.txt"), f.cat("k.txt"));

  CliRun cold = f.run();
  EXPECT_EQ(cold.out, "clean skipped-deleted=0\n") << cold.err;
  EXPECT_EQ(f.runs("export"), 0);
  EXPECT_EQ(f.runs("cat"), 2);
  // A "$" in what svn cat gave might be an expanded keyword: one property query settles it.
  EXPECT_EQ(f.runs("proplist"), 1);
  CliRun warm = f.run();
  EXPECT_EQ(warm.out, "clean skipped-deleted=0\n") << warm.err;
  EXPECT_EQ(f.runs("cat"), 1);
  EXPECT_EQ(f.runs("proplist"), 1);

  f.fx.svn({"propset", "--revprop", "-r", "2", "svn:author", "someone-else", f.url()});
  CliRun edited = f.run();
  EXPECT_EQ(edited.out, "published=1 skipped-deleted=0\n") << edited.err;
}

}  // namespace
}  // namespace vantle::testing
