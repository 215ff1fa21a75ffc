#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>

#include "foundation/file_lock.h"
#include "support/cli_runner.h"
#include "support/sshd_fixture.h"
#include "support/svn_fixture.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// A repository, a configuration whose wc-01 names a plain source directory, and runs of
// sync -nwc on them.
class Nwc {
 public:
  explicit Nwc(const std::string& realm = {}) : fx(realm, {}) { fs::create_directories(src()); }

  std::string src() const { return fx.wc(); }
  std::string src(const std::string& rel) const { return fx.wcPath(rel); }
  std::string url() const { return fx.repoURL(); }

  CliRun run(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {"-nwc"};
    args.insert(args.end(), extra.begin(), extra.end());
    return fx.sync(args);
  }
  bool spoolGone() const { return !fs::exists(fx.logDir() + "/wc-01.nwc-tmp"); }

  void configure(const std::string& from, const std::string& to) const { fx.configure(from, to); }
  std::string script(const std::string& name, const std::string& body) const {
    return fx.script(name, body);
  }
  // Makes every svn run append its subcommand to the returned file.
  std::string recordSvnSubcommands() const {
    fx.recordSvnSubcommands();
    return fx.subcommandRecord();
  }

  std::string svn(const std::vector<std::string>& args) const { return fx.svn(args); }
  std::string head() const { return fx.headRevision(); }
  std::string changedPaths(const std::string& rev) const {
    std::string log = svn({"log", "-v", "-q", "-r", rev, url()});
    std::string paths;
    std::regex line(R"(\n   ([A-Z]) (/[^\n]*))");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
      paths += (*it)[1].str() + " " + (*it)[2].str() + "\n";
    }
    return paths;
  }

  SvnFixture fx;
};

void setMTime(const std::string& path, time_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

TEST(SyncNoWC, PublishesWhatDiffersInOneRevisionAndNothingElse) {
  Nwc n;
  CliRun empty = n.run();
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "clean skipped-deleted=0\n");
  EXPECT_EQ(n.head(), "0");

  writeFile(n.src("a/b/c.txt"), "deep\n");
  writeFile(n.src("top.txt"), "top v1\n");
  writeFile(n.src("odd name@1 +=.txt"), "odd\n");
  fs::create_directories(n.src("empty/inner"));
  CliRun first = n.run({"-message", "  first publish  "});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "published=3 skipped-deleted=0\n");
  EXPECT_EQ(n.head(), "1");
  // Parents before children, then the files; directories without a file in them stay local.
  EXPECT_EQ(n.changedPaths("1"), "A /a\nA /a/b\nA /a/b/c.txt\nA /odd name@1 +=.txt\nA /top.txt\n");
  EXPECT_NE(n.svn({"log", "-r", "1", "--xml", n.url()}).find("<msg>first publish</msg>"),
            std::string::npos);
  EXPECT_EQ(n.svn({"cat", n.url() + "/a/b/c.txt"}), "deep\n");
  EXPECT_EQ(n.svn({"cat", n.url() + "/odd name@1 +=.txt@"}), "odd\n");
  EXPECT_TRUE(n.spoolGone());

  setMTime(n.src("top.txt"), 1000000000);
  CliRun touched = n.run();
  EXPECT_EQ(touched.out, "clean skipped-deleted=0\n") << touched.err;

  writeFile(n.src("top.txt"), "top v2\n");
  CliRun changed = n.run();
  ASSERT_EQ(changed.status, 0) << changed.err;
  EXPECT_EQ(changed.out, "published=1 skipped-deleted=0\n");
  EXPECT_EQ(n.changedPaths("2"), "M /top.txt\n");
  EXPECT_EQ(n.svn({"cat", n.url() + "/top.txt"}), "top v2\n");
  EXPECT_TRUE(n.spoolGone());

  std::string journal = readFile(n.fx.logDir() + "/wc-01.jsonl");
  std::regex records(
      R"((\{"time":"[0-9T:-]+Z","copy":"wc-01","operation":"sync-nwc","stage":"started","success":false\}
\{"time":"[0-9T:-]+Z","copy":"wc-01","operation":"sync-nwc","stage":"complete","success":true\}
){4})");
  EXPECT_TRUE(std::regex_match(journal, records)) << journal;
}

// A publish that takes a while (here an svnmucc that waits first) shows its steps off a
// terminal only with -progress, one line per interval; the result line stays as it was.
TEST(SyncNoWC, ProgressLinesOnlyWhenAsked) {
  Nwc n;
  writeFile(n.src("top.txt"), "top\n");
  n.configure("svnmucc = /usr/bin/svnmucc",
              "svnmucc = " + n.script("slow", "sleep 0.5\nexec /usr/bin/svnmucc \"$@\"\n"));
  CliRun r = n.run({"-progress", "50ms"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "published=1 skipped-deleted=0\n");
  std::vector<std::string> lines = linesOf(r.err);
  const std::regex shape(
      "sync -nwc: progress phase=(listing|scanning|publishing) done=- total=- rate=- left=- "
      "elapsed=[0-9]+");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, shape)) << l;
  EXPECT_GE(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("=publishing") != l.npos; }),
            2)
      << r.err;

  writeFile(n.src("top.txt"), "top v2\n");
  CliRun quiet = n.run();
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "published=1 skipped-deleted=0\n");
  EXPECT_EQ(quiet.err, "");
}

TEST(SyncNoWC, DeletedPathsAreSkippedUntilRestored) {
  Nwc n;
  for (const char* f : {"a/x.txt", "d/y.txt", "keep.txt", "r.txt"}) writeFile(n.src(f), f);
  ASSERT_EQ(n.run().status, 0);
  n.svn({"rm", "-m", "drop file", n.url() + "/a/x.txt"});
  n.svn({"rm", "-m", "drop dir", n.url() + "/d"});
  n.svn({"rm", "-m", "drop r", n.url() + "/r.txt"});
  writeFile(n.fx.root() + "/old-r", "old r\n");
  mustRun("svnmucc", {"-m", "r again", "-U", n.url(), "put", n.fx.root() + "/old-r", "r.txt"});
  writeFile(n.src("r.txt"), "new r\n");
  std::string record = n.recordSvnSubcommands();

  // A path deleted and added again is compared by content like any other.
  CliRun skipped = n.run();
  ASSERT_EQ(skipped.status, 0) << skipped.err;
  EXPECT_EQ(skipped.out, "published=1 skipped-deleted=2\n");
  EXPECT_EQ(n.changedPaths("6"), "M /r.txt\n");
  EXPECT_NE(readFile(record).find("log\n"), std::string::npos) << readFile(record);

  fs::remove(record);
  CliRun restored = n.run({"-restore-set"});
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(restored.out, "published=2 skipped-deleted=0\n");
  EXPECT_EQ(n.changedPaths("7"), "A /a/x.txt\nA /d\nA /d/y.txt\n");
  EXPECT_EQ(readFile(record).find("log\n"), std::string::npos) << readFile(record);
  EXPECT_TRUE(n.spoolGone());
  EXPECT_NE(readFile(n.fx.logDir() + "/wc-01.jsonl")
                .find(R"("operation":"restore-set","stage":"complete","success":true)"),
            std::string::npos);
}

TEST(SyncNoWC, CommitWhoseReplyWasLostIsConfirmedAtHead) {
  Nwc n;
  writeFile(n.src("f.txt"), "one\n");
  n.configure("svnmucc = /usr/bin/svnmucc",
              "svnmucc = " + n.script("lost-reply",
                                      "/usr/bin/svnmucc \"$@\"\n"
                                      "echo 'svnmucc: connection lost' >&2\nexit 1\n"));
  CliRun lost = n.run();
  EXPECT_EQ(lost.status, 0) << lost.err;
  EXPECT_EQ(lost.out, "published=1 skipped-deleted=0 (confirmed after lost reply)\n");
  EXPECT_EQ(n.head(), "1");
  CliRun again = n.run();
  EXPECT_EQ(again.out, "clean skipped-deleted=0\n") << again.err;
  EXPECT_EQ(n.head(), "1");

  // A commit that never reached the repository keeps its own error.
  writeFile(n.src("f.txt"), "two\n");
  n.configure("svnmucc = " + n.fx.root() + "/lost-reply",
              "svnmucc = " + n.script("refused", "echo 'svnmucc: E170013: refused' >&2\nexit 1\n"));
  CliRun refused = n.run();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "sync -nwc: refused failed: exit status 1: svnmucc: E170013: refused\n\n");
  EXPECT_EQ(n.head(), "1");
  EXPECT_TRUE(n.spoolGone());
}

TEST(SyncNoWC, PublishesSkipsAndReconcilesOverSsh) {
  SshdFixture sshd;
  Nwc n(sshd.realmLines());
  n.configure("url = " + n.url(), "url = " + sshd.url(n.fx.root() + "/repo"));
  n.configure("svnmucc = /usr/bin/svnmucc",
              "svnmucc = " + n.script("lost-reply", "/usr/bin/svnmucc \"$@\"\nexit 1\n"));
  writeFile(n.src("a/b/c.txt"), "over ssh\n");
  writeFile(n.src("d.txt"), "d\n");
  CliRun lost = n.run();
  ASSERT_EQ(lost.status, 0) << lost.err;
  EXPECT_EQ(lost.out, "published=2 skipped-deleted=0 (confirmed after lost reply)\n");
  EXPECT_EQ(n.changedPaths("1"), "A /a\nA /a/b\nA /a/b/c.txt\nA /d.txt\n");
  EXPECT_EQ(n.svn({"cat", n.url() + "/a/b/c.txt"}), "over ssh\n");

  n.svn({"rm", "-m", "drop", n.url() + "/a/b/c.txt"});
  CliRun skipped = n.run();
  EXPECT_EQ(skipped.out, "clean skipped-deleted=1\n") << skipped.err;
  writeFile(n.src("d.txt"), "local d\n");
  CliRun reverse = n.run({"-reverse-reconcile-set"});
  EXPECT_EQ(reverse.out, "reconciled revision=2 written=1 removed=1\n") << reverse.err;
  EXPECT_FALSE(fs::exists(n.src("a/b/c.txt")));
  EXPECT_EQ(readFile(n.src("d.txt")), "d\n");
  EXPECT_TRUE(n.spoolGone());
}

TEST(SyncNoWC, ReverseReconcileMakesTheSourceMatchTheHead) {
  Nwc n;
  writeFile(n.fx.root() + "/f", "f1\n");
  writeFile(n.fx.root() + "/same", "same\n");
  writeFile(n.fx.root() + "/diff", "repository\n");
  mustRun("svnmucc", {"-m",
                      "tree",
                      "-U",
                      n.url(),
                      "mkdir",
                      "dir",
                      "put",
                      n.fx.root() + "/f",
                      "dir/f1.txt",
                      "put",
                      n.fx.root() + "/same",
                      "dir/same.txt",
                      "put",
                      n.fx.root() + "/diff",
                      "dir/diff.txt",
                      "mkdir",
                      "clash",
                      "put",
                      n.fx.root() + "/f",
                      "clash/inner.txt",
                      "mkdir",
                      "hollow",
                      "mkdir",
                      "hollow/deeper"});
  writeFile(n.src("dir/same.txt"), "same\n");
  writeFile(n.src("dir/diff.txt"), "local\n");
  writeFile(n.src("clash"), "a file where the repository has a directory\n");
  writeFile(n.src("extra.txt"), "x\n");
  writeFile(n.src("gone/deep/x.txt"), "x\n");
  fs::create_directories(n.src("emptydir"));
  ::chmod(n.src("dir/same.txt").c_str(), 0644);
  ::chmod(n.src("dir/diff.txt").c_str(), 0644);
  setMTime(n.src("dir/same.txt"), 1000000000);

  CliRun r = n.run({"-reverse-reconcile-set"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Removed: clash, emptydir, extra.txt, gone, gone/deep, gone/deep/x.txt.
  EXPECT_EQ(r.out, "reconciled revision=1 written=3 removed=6\n");
  EXPECT_EQ(n.head(), "1");
  std::vector<std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(n.src())) {
    tree.push_back(fs::relative(e.path(), n.src()).string());
  }
  std::ranges::sort(tree);
  EXPECT_EQ(tree,
            (std::vector<std::string>{"clash", "clash/inner.txt", "dir", "dir/diff.txt",
                                      "dir/f1.txt", "dir/same.txt", "hollow", "hollow/deeper"}));
  EXPECT_EQ(readFile(n.src("dir/diff.txt")), "repository\n");
  EXPECT_EQ(readFile(n.src("clash/inner.txt")), "f1\n");
  for (const char* written : {"dir/diff.txt", "dir/f1.txt", "clash/inner.txt"}) {
    EXPECT_EQ(statOf(n.src(written)).st_mode & 07777, 0600u) << written;
  }
  EXPECT_EQ(statOf(n.src("hollow/deeper")).st_mode & 07777, 0700u);
  EXPECT_EQ(statOf(n.src("dir/same.txt")).st_mode & 07777, 0644u);
  EXPECT_EQ(statOf(n.src("dir/same.txt")).st_mtim.tv_sec, 1000000000);
  EXPECT_TRUE(n.spoolGone());

  CliRun again = n.run({"-reverse-reconcile-set"});
  EXPECT_EQ(again.out, "reconciled revision=1 written=0 removed=0\n") << again.err;
  EXPECT_NE(readFile(n.fx.logDir() + "/wc-01.jsonl")
                .find(R"("operation":"reverse-reconcile-set","stage":"complete","success":true)"),
            std::string::npos);

  Nwc bare;
  writeFile(bare.src("a/b.txt"), "b\n");
  CliRun emptied = bare.run({"-reverse-reconcile-set"});
  EXPECT_EQ(emptied.out, "reconciled revision=0 written=0 removed=2\n") << emptied.err;
  EXPECT_TRUE(fs::is_empty(bare.src()));
}

// A kill during a local replacement leaves its temporary file beside the target: the publish must
// not commit that partial file, and the next reverse run removes it.
TEST(SyncNoWC, LeftoverTemporaryFilesAreNeitherPublishedNorKept) {
  Nwc n;
  writeFile(n.src("top.txt"), "top\n");
  writeFile(n.src("a/keep.txt"), "keep\n");
  writeFile(n.src(".vantle-nwc-Q1w2e3"), "partial");
  writeFile(n.src("a/.vantle-nwc-zz9"), "partial");
  writeFile(n.src("b/.vantle-nwc-only"), "partial");

  CliRun publish = n.run();
  ASSERT_EQ(publish.status, 0) << publish.err;
  EXPECT_EQ(publish.out, "published=2 skipped-deleted=0\n");
  EXPECT_EQ(n.changedPaths("1"), "A /a\nA /a/keep.txt\nA /top.txt\n");
  EXPECT_TRUE(fs::exists(n.src("a/.vantle-nwc-zz9")));

  CliRun reverse = n.run({"-reverse-reconcile-set"});
  ASSERT_EQ(reverse.status, 0) << reverse.err;
  // Only the local-only directory b counts; the leftovers were never the user's files.
  EXPECT_EQ(reverse.out, "reconciled revision=1 written=0 removed=1\n");
  std::vector<std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(n.src())) {
    tree.push_back(fs::relative(e.path(), n.src()).string());
  }
  std::ranges::sort(tree);
  EXPECT_EQ(tree, (std::vector<std::string>{"a", "a/keep.txt", "top.txt"}));
  EXPECT_EQ(n.head(), "1");
}

// Each case prepares a fresh repository and source and names what the run must print on
// standard error and return.
struct Refusal {
  std::string name;
  std::function<void(const Nwc&)> prepare;
  std::function<std::string(const Nwc&)> message;
  int status;
  std::vector<std::string> flags = {};
};

TEST(SyncNoWC, RefusesUnsafeSourcesRepositoriesAndRuns) {
  auto put = [](const Nwc& n, const std::string& rel) {
    writeFile(n.fx.root() + "/content", "c\n");
    mustRun("svnmucc", {"-m", "seed", "-U", n.url(), "put", n.fx.root() + "/content", rel});
  };
  // A file with its parent directories made in the same commit.
  auto plant = [](const Nwc& n, const std::vector<std::string>& dirs, const std::string& rel) {
    writeFile(n.fx.root() + "/content", "c\n");
    std::vector<std::string> args = {"-m", "plant", "-U", n.url()};
    for (const auto& d : dirs) args.insert(args.end(), {"mkdir", d});
    args.insert(args.end(), {"put", n.fx.root() + "/content", rel});
    mustRun("svnmucc", args);
  };
  const std::vector<Refusal> cases = {
      {"root source", [](const Nwc& n) { n.configure("path = " + n.src(), "path = /"); },
       [](const Nwc&) { return "-nwc source must be an absolute non-root directory"; }, 2},
      {"missing source", [](const Nwc& n) { fs::remove(n.src()); },
       [](const Nwc& n) { return "lstat " + n.src() + ": no such file or directory"; }, 2},
      {"linked source",
       [](const Nwc& n) {
         fs::create_directories(n.fx.root() + "/real");
         fs::remove(n.src());
         fs::create_directory_symlink(n.fx.root() + "/real", n.src());
       },
       [](const Nwc&) { return "-nwc source must be a real directory"; }, 2},
      {"source with .svn", [](const Nwc& n) { fs::create_directories(n.src(".svn")); },
       [](const Nwc&) { return "-nwc source already contains .svn"; }, 2},
      {"journal inside the source",
       [](const Nwc& n) {
         fs::create_directories(n.src("log"));
         n.configure("log_dir = " + n.fx.logDir(), "log_dir = " + n.src("log"));
       },
       [](const Nwc&) { return "journal directory must be outside the -nwc source"; }, 2},
      {"journal reached through a link into the source",
       [](const Nwc& n) {
         fs::create_directories(n.src("log"));
         fs::create_directory_symlink(n.src("log"), n.fx.root() + "/log-link");
         n.configure("log_dir = " + n.fx.logDir(), "log_dir = " + n.fx.root() + "/log-link");
       },
       [](const Nwc&) { return "journal directory must be outside the -nwc source"; }, 2},
      {"line break in the journal directory",
       [](const Nwc& n) {
         std::string log = n.fx.root() + "/log\rput\r/etc/hostname\rinjected";
         fs::create_directories(log);
         n.configure("log_dir = " + n.fx.logDir(), "log_dir = " + log);
         writeFile(n.src("f.txt"), "f\n");
       },
       [](const Nwc&) { return "invalid -nwc spool location"; }, 1},
      {"nested .svn", [](const Nwc& n) { writeFile(n.src("a/.svn/entries"), "x"); },
       [](const Nwc&) { return "unsafe local path \"a/.svn\""; }, 1},
      {"backslash", [](const Nwc& n) { writeFile(n.src("a\\b"), "x"); },
       [](const Nwc&) { return "unsafe local path \"a\\\\b\""; }, 1},
      {"line feed", [](const Nwc& n) { writeFile(n.src("d/a\nb"), "x"); },
       [](const Nwc&) { return "unsafe local path \"d/a\\nb\""; }, 1},
      {"symbolic link",
       [](const Nwc& n) {
         fs::create_directories(n.src("d"));
         fs::create_symlink("/etc/hostname", n.src("d/link"));
       },
       [](const Nwc&) { return "symlink in -nwc source: d/link"; }, 1},
      {"named pipe", [](const Nwc& n) { ::mkfifo(n.src("pipe").c_str(), 0600); },
       [](const Nwc&) { return "non-regular file in -nwc source: pipe"; }, 1},
      {"other scheme",
       [](const Nwc& n) { n.configure("url = " + n.url(), "url = https://127.0.0.1/repo"); },
       [](const Nwc&) { return "-nwc requires a repository-root svn+ssh URL"; }, 1},
      {"url with a query",
       [](const Nwc& n) { n.configure("url = " + n.url(), "url = " + n.url() + "?p=1"); },
       [](const Nwc&) { return "-nwc requires a repository-root svn+ssh URL"; }, 1},
      {"url below the root",
       [](const Nwc& n) {
         n.svn({"mkdir", "-m", "sub", n.url() + "/sub"});
         n.configure("url = " + n.url(), "url = " + n.url() + "/sub");
       },
       [](const Nwc&) { return "svn info XML: -nwc URL must point to the repository root: "; }, 1},
      {"unsafe listing entry", [&](const Nwc& n) { put(n, "a%5Cb"); },
       [](const Nwc&) { return "svn list XML: unsafe SVN tree entry \"a\\\\b\": "; }, 1},
      // A repository that plants working-copy administration is refused in every mode.
      {"nested .svn in the repository",
       [&](const Nwc& n) {
         plant(n, {"docs", "docs/.svn"}, "docs/.svn/entries");
       },
       [](const Nwc&) { return "svn list XML: unsafe SVN tree entry \"docs/.svn\": "; }, 1},
      {"nested .svn in the repository, reverse",
       [&](const Nwc& n) {
         plant(n, {"docs", "docs/.svn"}, "docs/.svn/entries");
       },
       [](const Nwc&) { return "svn list XML: unsafe SVN tree entry \"docs/.svn\": "; },
       1,
       {"-reverse-reconcile-set"}},
      {"top-level .svn in the repository, reverse",
       [&](const Nwc& n) { plant(n, {".svn"}, ".svn/wc.db"); },
       [](const Nwc&) { return "svn list XML: unsafe SVN tree entry \".svn\": "; },
       1,
       {"-reverse-reconcile-set"}},
      {"top-level .svn in the repository, restore",
       [&](const Nwc& n) { plant(n, {".svn"}, ".svn/wc.db"); },
       [](const Nwc&) { return "svn list XML: unsafe SVN tree entry \".svn\": "; },
       1,
       {"-restore-set"}},
      {"file where the repository has a directory",
       [](const Nwc& n) {
         n.svn({"mkdir", "-m", "d", n.url() + "/d"});
         writeFile(n.src("d"), "x");
       },
       [](const Nwc&) { return "repository path d is a directory"; }, 1},
      {"file below a repository file",
       [&](const Nwc& n) {
         put(n, "f");
         writeFile(n.src("f/x.txt"), "x");
       },
       [](const Nwc&) { return "repository parent f is a file"; }, 1},
      {"blank message",
       [](const Nwc&) {},
       [](const Nwc&) { return "commit message is empty"; },
       1,
       {"-message", " \t "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Nwc n;
    c.prepare(n);
    std::string before = n.head();
    CliRun r = n.run(c.flags);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "sync -nwc: " + c.message(n) + "\n");
    EXPECT_EQ(n.head(), before);
    EXPECT_TRUE(n.spoolGone());
    if (c.name.find(".svn in the repository") != std::string::npos) {
      EXPECT_FALSE(fs::exists(n.src(".svn")));
      EXPECT_FALSE(fs::exists(n.src("docs")));
    }
  }
}

// The spool is emptied at the start of every run. A source configured at the spool's name, or
// below it, is the user's directory, and is refused before a single file in it is touched.
TEST(SyncNoWC, ASourceAtTheSpoolsNameIsNeverEmptied) {
  for (const std::string below : {"", "/data", "/data/deeper"}) {
    for (const std::string mode : {"", "-reverse-reconcile-set"}) {
      SCOPED_TRACE("spool" + below + " " + mode);
      Nwc n;
      const std::string source = n.fx.logDir() + "/wc-01.nwc-tmp" + below;
      writeFile(source + "/precious.txt", "mine\n");
      n.configure("path = " + n.src(), "path = " + source);
      CliRun r = n.run(mode.empty() ? std::vector<std::string>{} : std::vector{mode});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "sync -nwc: invalid -nwc spool target\n");
      EXPECT_EQ(readFile(source + "/precious.txt"), "mine\n");
      EXPECT_EQ(n.head(), "0");
    }
  }
}

TEST(SyncNoWC, ModeFlagsNeedNwcAndExcludeEachOther) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-restore-set"}, "sync: -restore-set and -reverse-reconcile-set require -nwc\n"},
      {{"-reverse-reconcile-set"}, "sync: -restore-set and -reverse-reconcile-set require -nwc\n"},
      {{"-progress", "1s"}, "sync: -progress requires -nwc\n"},
      {{"-no-working-copy", "-restore-set", "-reverse-reconcile-set"},
       "sync: -restore-set and -reverse-reconcile-set cannot be combined\n"},
  };
  for (const auto& [flags, err] : cases) {
    std::vector<std::string> args = {"sync", "-config", "/nonexistent.conf", "-wc", "wc-01"};
    args.insert(args.end(), flags.begin(), flags.end());
    CliRun r = runCli(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, err);
  }
}

TEST(SyncNoWC, AFullDiskWhileStagingPublishesNothing) {
  Nwc n;
  writeFile(n.src("a.txt"), "a v1\n");
  ASSERT_EQ(n.run().status, 0);
  writeFile(n.src("a.txt"), "a v2\n");
  writeFile(n.src("b.txt"), "b\n");
  // The first file's spool copy, and then the action list, meet a full disk.
  for (std::string point : {"0.bin:fail-write=ENOSPC", "actions.txt:fail-write=EDQUOT"}) {
    SCOPED_TRACE(point);
    CliRun r = n.fx.sync({"-nwc"}, {"VANTLE_TEST_CRASH=" + point});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("sync -nwc: write ")) << r.err;
    std::string reason =
        point.ends_with("ENOSPC") ? "no space left on device" : "disk quota exceeded";
    EXPECT_TRUE(r.err.ends_with(": " + reason + "\n")) << r.err;
    EXPECT_EQ(n.head(), "1");
    EXPECT_EQ(n.svn({"cat", n.url() + "/a.txt"}), "a v1\n");
    EXPECT_TRUE(n.spoolGone());
  }
  CliRun r = n.run();
  EXPECT_EQ(r.out, "published=2 skipped-deleted=0\n") << r.err;
}

// The copies are flushed together after they are all taken; a copy that cannot be flushed still
// stops the run before anything is committed.
TEST(SyncNoWC, ACopyThatCannotReachTheDiskPublishesNothing) {
  Nwc n;
  for (int i = 0; i < 12; ++i) writeFile(n.src("f" + std::to_string(i) + ".txt"), "f\n");
  CliRun r = n.fx.sync({"-nwc"}, {"VANTLE_TEST_CRASH=7.bin:fail-sync=EIO"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("sync -nwc: sync ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("/7.bin: input/output error\n")) << r.err;
  EXPECT_EQ(n.head(), "0");
  EXPECT_TRUE(n.spoolGone());
  EXPECT_EQ(n.run().out, "published=12 skipped-deleted=0\n");
}

TEST(SyncNoWC, FailedRunsAreJournaledAndASecondRunMeetsTheLock) {
  Nwc n;
  fs::create_symlink("/etc/hostname", n.src("link"));
  EXPECT_EQ(n.run().status, 1);
  std::regex records(
      R"(\{"time":"[0-9T:-]+Z","copy":"wc-01","operation":"sync-nwc","stage":"started","success":false\}
\{"time":"[0-9T:-]+Z","copy":"wc-01","operation":"sync-nwc","stage":"failed","success":false\}
)");
  std::string journal = readFile(n.fx.logDir() + "/wc-01.jsonl");
  EXPECT_TRUE(std::regex_match(journal, records)) << journal;

  auto held = foundation::acquireFileLock(n.fx.logDir() + "/wc-01.nwc.lock");
  ASSERT_TRUE(held);
  CliRun busy = n.run();
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.err,
            "sync -nwc: working-copy already active or lock unavailable: resource temporarily "
            "unavailable\n");
  EXPECT_EQ(readFile(n.fx.logDir() + "/wc-01.jsonl"), journal);
}

// Links planted at the names of the run's own files in the journal directory: the run stops
// before any work with a line naming the path, and the file elsewhere keeps its bytes and mode
// or is never created.
TEST(SyncNoWC, RefusesLinksPlantedAtItsOwnFiles) {
  for (const std::string name : {"wc-01.jsonl", "wc-01.nwc.lock"}) {
    for (bool dangling : {false, true}) {
      SCOPED_TRACE(name + (dangling ? " dangling" : " to a file"));
      Nwc n;
      writeFile(n.src("f.txt"), "f\n");
      const std::string target = n.fx.root() + "/elsewhere";
      if (!dangling) {
        writeFile(target, "theirs\n");
        ::chmod(target.c_str(), 0644);
      }
      const std::string link = n.fx.logDir() + "/" + name;
      fs::create_symlink(target, link);
      CliRun r = n.run();
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, std::string(name.ends_with(".lock") ? "sync -nwc: working-copy lock: "
                                                           : "sync -nwc journal: ") +
                           "open " + link + ": refusing to follow a symbolic link\n");
      EXPECT_EQ(n.head(), "0");
      if (dangling) {
        EXPECT_FALSE(fs::exists(target));
      } else {
        EXPECT_EQ(readFile(target), "theirs\n");
        EXPECT_EQ(statOf(target).st_mode & 07777, 0644u);
      }
    }
  }
}

}  // namespace
}  // namespace vantle::testing
