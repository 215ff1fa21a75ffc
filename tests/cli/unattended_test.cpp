// Running checkout and sync as a scheduler does: a reader that goes away early, a tool that is not
// installed, the journal as standard error, and silence on success.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "base/process.h"
#include "support/svn_fixture.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// Splits at newlines. A newline at the end adds no empty last entry, so "a\nb\n" gives two lines,
// while an empty line in between is kept and counted.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The stage words of the copy's journal, in order.
std::vector<std::string> journalStages(const SvnFixture& fx) {
  std::vector<std::string> stages;
  // Static, so the pattern is compiled once for all calls. The group takes the bare word, such as
  // failed.
  static const std::regex stage(R"re("stage":"(\w+)")re");
  for (const std::string& line : lines(readFile(fx.logDir() + "/wc-01.jsonl"))) {
    std::smatch m;
    // A line without a stage is passed over, so the result holds only the stages that were found.
    if (std::regex_search(line, m, stage)) stages.push_back(m[1]);
  }
  return stages;
}

TEST(Unattended, SyncIntoAPipeWhoseReaderHasGoneFailsAndEndsItsJournalRecord) {
  SvnFixture fx;
  ASSERT_EQ(fx.checkout().status, 0);
  writeFile(fx.wcPath("a.txt"), "a\n");
  const std::string head = fx.headRevision();

  // The last argument gives the program a standard output whose reader has already gone.
  CliRun cut = runCliIntoFiles({"sync", "-config", fx.config(), "-wc", "wc-01"},
                               fx.root() + "/stderr", true);
  // An exit status of 1 means that the program outlived the write. Had SIGPIPE ended it, there
  // would be neither this message nor the failed record checked below.
  EXPECT_EQ(cut.status, 1) << cut.err;
  EXPECT_EQ(cut.err, "sync: write /dev/stdout: broken pipe\n");
  EXPECT_EQ(journalStages(fx), (std::vector<std::string>{"started", "failed"}));
  // It stopped at the update's output, before anything was committed.
  EXPECT_EQ(fx.headRevision(), head);

  CliRun next = fx.sync();
  ASSERT_EQ(next.status, 0) << next.err;
  // The file from the cut run was still waiting, and this run commits it as its single item.
  EXPECT_TRUE(next.out.ends_with("committed 1\n")) << next.out;
  EXPECT_EQ(journalStages(fx),
            (std::vector<std::string>{"started", "failed", "started", "complete"}));
}

TEST(Unattended, ClosedStandardOutputIsAFailureNotALockFile) {
  SvnFixture fx;
  ASSERT_EQ(fx.checkout().status, 0);
  // The shell closes descriptor 1 and then replaces itself with the program, so the exit code is
  // the program's own. A newly opened file gets the lowest free descriptor, so without a guard the
  // lock file could become descriptor 1 and receive the output.
  const std::string script =
      fx.script("closed-stdout", "exec \"$1\" sync -config \"$2\" -wc wc-01 >&-\n");
  ProcessSpec spec;
  spec.program = script;
  // These become $1 and $2 in the script.
  spec.args = {programPath(), fx.config()};
  spec.env = currentEnvironment();
  ProcessResult r = runProcess(Context::Background().withTimeout(std::chrono::minutes(2)), spec);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.err, "sync: write /dev/stdout: bad file descriptor\n");
  // Empty content shows that no output ended up in the lock file.
  EXPECT_EQ(readFile(fx.wcPath(".svn/vantle-client.lock")), "");
  EXPECT_EQ(journalStages(fx), (std::vector<std::string>{"started", "failed"}));
}

// A tool that cannot be run is reported as its first run would report it, before svn has run at
// all: the svn in front of /usr/bin/svn records every run it sees.
TEST(Unattended, MissingToolsAreRefusedBeforeAnySvnRun) {
  // One tool made unusable for one command. The svn field may also hold the word plain, which
  // stands for a file that exists but cannot be executed.
  struct Case {
    std::string name;
    std::string command;
    std::string svn;  // "" keeps the recording svn
    std::string ssh;  // "" keeps /usr/bin/ssh
    bool viaSSH;
    bool copyExists;
    std::string err;  // with {svn} and {ssh} for the paths
  };
  // The message names the subcommand that would first have needed the tool: checkout for a new
  // copy, update for an existing one. In a sync a missing svn already shows at status, while a
  // missing ssh is reported at update, the first step that contacts the repository.
  const std::vector<Case> cases = {
      {"checkout, svn missing", "checkout", "/nonexistent/svn", "", false, false,
       "checkout: starting 'checkout' failed: fork/exec {svn}: no such file or directory\n"},
      {"checkout, svn not executable", "checkout", "plain", "", false, false,
       "checkout: starting 'checkout' failed: fork/exec {svn}: permission denied\n"},
      {"checkout, ssh missing", "checkout", "", "/nonexistent/ssh", true, false,
       "checkout: starting 'checkout' failed: fork/exec {ssh}: no such file or directory\n"},
      {"checkout of an existing copy, ssh missing", "checkout", "", "/nonexistent/ssh", true, true,
       "checkout: starting 'update' failed: fork/exec {ssh}: no such file or directory\n"},
      {"sync, svn missing", "sync", "/nonexistent/svn", "", false, true,
       "sync: pre-update status: svn status failed: starting 'status' failed: fork/exec {svn}: no "
       "such file or directory\n\n"},
      {"sync, ssh missing", "sync", "", "/nonexistent/ssh", true, true,
       "sync: update: starting 'update' failed: fork/exec {ssh}: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SvnFixture fx;
    // The copy must be made while the configured tools still work and before recording starts;
    // otherwise this checkout would itself leave a record and fail the check below.
    if (c.copyExists) {
      ASSERT_EQ(fx.checkout().status, 0);
    }
    fx.recordSvnSubcommands();
    std::string svn = c.svn;
    if (svn == "plain") {
      svn = fx.root() + "/plain-svn";
      // Written without an execute bit, so starting it gives "permission denied" and not "no such
      // file or directory".
      writeFile(svn, "#!/bin/sh\n");
    }
    // Recording has already pointed the svn setting at the recorder in the fixture's root, so that
    // is the text to replace.
    if (!svn.empty()) fx.configure("svn = " + fx.root() + "/svn", "svn = " + svn);
    const std::string ssh = c.ssh.empty() ? "/usr/bin/ssh" : c.ssh;
    fx.configure("ssh = /usr/bin/ssh", "ssh = " + ssh);
    // No server has to answer at this address, since the run must stop before ssh is started.
    if (c.viaSSH) fx.configure("url = " + fx.repoURL(), "url = svn+ssh://127.0.0.1/repo");
    const std::string effectiveSvn = svn.empty() ? fx.root() + "/svn" : svn;

    CliRun r = runCli({c.command, "-config", fx.config(), "-wc", "wc-01"});
    // The braces are escaped because they would otherwise be read as a repeat count.
    std::string want = std::regex_replace(c.err, std::regex("\\{svn\\}"), effectiveSvn);
    want = std::regex_replace(want, std::regex("\\{ssh\\}"), ssh);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, want);
    // The recorder writes this file when it runs, so its absence shows that not even a local
    // status came before the refusal.
    EXPECT_FALSE(fs::exists(fx.subcommandRecord()));
    if (c.command == "sync") {
      EXPECT_EQ(journalStages(fx), (std::vector<std::string>{"started", "failed"}));
    }
  }
}

// Without a working copy the repository is read before svnmucc's first run, so a missing svnmucc
// is found before that too.
TEST(Unattended, MissingToolsOfAPublishWithoutWorkingCopyAreRefusedBeforeAnySvnRun) {
  struct Case {
    std::string from, to;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"svnmucc = /usr/bin/svnmucc", "svnmucc = /nonexistent/svnmucc",
       "sync -nwc: svnmucc failed: fork/exec /nonexistent/svnmucc: no such file or directory: \n"},
      {"svn = /usr/bin/svn", "svn = /nonexistent/svn",
       "sync -nwc: fork/exec /nonexistent/svn: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    SvnFixture fx;
    // There is no checkout here: the directory holds just a plain file, which is what -nwc
    // publishes from.
    writeFile(fx.wcPath("a.txt"), "a\n");
    fx.recordSvnSubcommands();
    // Recording has already changed the svn line, so c.from no longer occurs in the configuration
    // and serves only to tell the cases apart. The blank in the prefix matters: "svnmucc =" does
    // not start with "svn =".
    if (c.from.starts_with("svn =")) {
      fx.configure("svn = " + fx.root() + "/svn", c.to);
    } else {
      fx.configure(c.from, c.to);
    }
    CliRun r = fx.sync({"-nwc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(fx.subcommandRecord()));
    // The repository is still empty, so a publish that fails on its tools has committed nothing.
    EXPECT_EQ(fx.headRevision(), "0");
    EXPECT_EQ(journalStages(fx), (std::vector<std::string>{"started", "failed"}));
  }
}

TEST(Unattended, PriorityPrefixOnlyWhenStandardErrorIsTheNamedJournal) {
  SvnFixture fx;
  ASSERT_EQ(fx.checkout().status, 0);
  const std::string errPath = fx.root() + "/journal";
  // The file is created ahead of the runs because its device and inode must be known before
  // JOURNAL_STREAM can name them.
  writeFile(errPath, "");
  struct stat st {};
  ASSERT_EQ(::stat(errPath.c_str(), &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  struct Case {
    std::string name;
    std::vector<std::string> env;
    bool prefixed;
  };
  // Both numbers must match, and the value must have no other form. For device 5 and inode 9 only
  // "5:9" earns the prefix; "5:10", "6:9", "5-9" and "5:9x" do not.
  const std::vector<Case> cases = {
      {"its device and inode", {"JOURNAL_STREAM=" + dev + ":" + ino}, true},
      {"another inode", {"JOURNAL_STREAM=" + dev + ":" + std::to_string(st.st_ino + 1)}, false},
      {"another device", {"JOURNAL_STREAM=" + std::to_string(st.st_dev + 1) + ":" + ino}, false},
      {"not a device and inode", {"JOURNAL_STREAM=" + dev + "-" + ino}, false},
      {"trailing text", {"JOURNAL_STREAM=" + dev + ":" + ino + "x"}, false},
      {"unset", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = c.env;
    env.push_back("VANTLE_LOG=debug");
    // A timeout of nothing: the resumed checkout logs its decision, then its first svn run fails.
    CliRun r =
        runCliIntoFiles({"checkout", "-config", fx.config(), "-wc", "wc-01", "-timeout", "0s"},
                        errPath, false, env);
    EXPECT_EQ(r.status, 1);
    // In the journal's notation 7 is the debug priority and 3 is error, so each line carries the
    // level of its own message.
    const std::string debug = c.prefixed ? "<7>" : "";
    const std::string error = c.prefixed ? "<3>" : "";
    std::vector<std::string> got = lines(r.err);
    // One line for the decision and one for the failure; any further output would shift the checks
    // that follow.
    ASSERT_EQ(got.size(), 2u) << r.err;
    // The prefix has to stand at the very start, ahead of the time, because the journal reads a
    // priority only there.
    EXPECT_TRUE(std::regex_match(
        got[0], std::regex(debug + R"(\d\d:\d\d:\d\d 🐞 svn:vantle-client:  WC exists at )" +
                           fx.wc() + " → cleanup\\+update")))
        << got[0];
    EXPECT_TRUE(got[1].starts_with(error + "checkout: ")) << got[1];
    // The search starts behind the expected prefix, so it catches a doubled one. In the cases
    // without a prefix it starts at 0 and covers the whole line.
    EXPECT_EQ(got[1].find('<', error.size()), std::string::npos) << got[1];
  }
}

TEST(Unattended, QuietPrintsNothingOnSuccessAndStillTheFailureLine) {
  SvnFixture fx;
  CliRun checkout = runCli({"checkout", "-config", fx.config(), "-wc", "wc-01", "-quiet"});
  EXPECT_EQ(checkout.status, 0) << checkout.err;
  EXPECT_EQ(checkout.out, "");
  EXPECT_EQ(checkout.err, "");
  // With nothing printed, the copy on disk is the evidence that checkout did its work.
  ASSERT_TRUE(fs::exists(fx.wcPath(".svn")));

  writeFile(fx.wcPath("a.txt"), "a\n");
  CliRun sync = fx.sync({"-quiet"});
  EXPECT_EQ(sync.status, 0) << sync.err;
  EXPECT_EQ(sync.out, "");
  EXPECT_EQ(sync.err, "");
  EXPECT_EQ(fx.headRevision(), "1");

  writeFile(fx.wcPath("b.txt"), "b\n");
  // The blank message makes a run with a pending change fail, and -quiet must not swallow the
  // reason on standard error.
  CliRun failed = fx.sync({"-quiet", "-message", " "});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "sync: commit message is empty\n");

  // A fresh fixture that was never checked out, because -nwc publishes without a working copy.
  SvnFixture plain;
  writeFile(plain.wcPath("a.txt"), "a\n");
  CliRun published = plain.sync({"-nwc", "-quiet"});
  EXPECT_EQ(published.status, 0) << published.err;
  EXPECT_EQ(published.out, "");
  EXPECT_EQ(plain.headRevision(), "1");

  // This spoils the configuration for fx, so it comes last. The copy is removed as well, so that
  // checkout starts anew from the URL that does not exist instead of resuming the old copy.
  fx.configure("url = " + fx.repoURL(), "url = " + fx.repoURL() + "-gone");
  fs::remove_all(fx.wc());
  CliRun refused = runCli({"checkout", "-config", fx.config(), "-wc", "wc-01", "-quiet"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.starts_with("checkout: ")) << refused.err;
}

}  // namespace
}  // namespace vantle::testing
