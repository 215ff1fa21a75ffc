/*
 * Runs the client through runCli and compares its exit status, standard output and standard error
 * with expected text. The first two tests walk a table of argument lists, the third makes a single
 * run. Most text is compared whole and run errors by their beginning, so rewording a message or a
 * flag's help means changing it here too. Status 2 goes with a refused command line, 1 with a
 * setting found wrong after work has begun.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli/dispatcher.h"
#include "support/cli_runner.h"

namespace vantle::testing {
namespace {

TEST(Dispatch, UsageVersionAndUnknownCommands) {
  // Spelled out a second time instead of taken from usageText(), since a comparison with the
  // function's own result would pass whatever it returned.
  const std::string usage =
      "usage: vantle-client <command> [flags]\n"
      "\n"
      "commands:\n"
      "  version          show the standalone client version and source revision\n"
      "  activate-begin    start onboarding (new realm, or a join ticket)\n"
      "  activate-finish   read one OTP from stdin and finish activation\n"
      "  activate-resume   resume an OTP-authorized activation\n"
      "  checkout          create or resume one configured working copy\n"
      "  sync              update WC and publish changes; -nwc publishes without WC\n"
      "  dump-load         create a new repository from a SVN dump and new WC\n"
      "  zarar-put         send one large file through the Zarar channel\n"
      "  zarar-get-quote   prepare a large-file download for confirmation\n"
      "  zarar-get-confirm confirm a quoted download by operation ID\n"
      "  zarar-status      inspect one durable Zarar operation\n"
      "  zarar-list        list the durable Zarar operations, oldest first\n"
      "  zarar-retry       retry a failed or paused Zarar operation\n"
      "  zarar-resume      resume pending Zarar operations after a restart\n"
      "  zarar-cancel      cancel an unfinished Zarar operation and free its files\n"
      "\n"
      "checkout and sync read a config. Tool paths default to /usr/local/bin/svn\n"
      "and /usr/bin/ssh. only=!wc-01 !wc-02 limits which realm copies may be named.\n"
      "On OpenBSD the process and the svn/ssh it execs are pledged to those paths.\n";
  EXPECT_EQ(cli::usageText(), usage);
  // Requested help ends with 0, a missing or unknown command with 2, yet the usage text goes to
  // standard error in both. Command words match exactly by case and dashes: --version is known,
  // -version and Sync are not.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", usage},
      {{"help"}, 0, "", usage},
      {{"-h"}, 0, "", usage},
      {{"--help"}, 0, "", usage},
      {{"version"}, 0, "vantle-client 0.1.0+r2016\n", ""},
      {{"--version"}, 0, "vantle-client 0.1.0+r2016\n", ""},
      {{"version", "extra"}, 2, "", ""},
      {{"Sync"}, 2, "", "vantle-client: unknown command \"Sync\"\n" + usage},
      {{""}, 2, "", "vantle-client: unknown command \"\"\n" + usage},
      {{"-version"}, 2, "", "vantle-client: unknown command \"-version\"\n" + usage},
      {{"zarar-put"},
       2,
       "",
       "zarar-put: absolute --profile, --state and positive --timeout are required\n"},
  };
  for (const auto& c : cases) {
    CliRun r = runCli(c.args);
    // An empty list has no args[0] to read. It is also a different input from {""}, whose one
    // empty word is reported as an unknown command.
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
  // 3 heading lines, 15 commands, a blank line and 3 closing lines make 22.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 22);
}

TEST(Dispatch, RunFlagsAndConfigurationErrors) {
  TempDir dir;
  const std::string conf = dir / "client.conf";
  // wc-01 is the only working copy listed, so wc-02 is refused below. The ssh line is what the
  // last case fails on.
  writeFile(conf,
            "[tools]\nssh = /usr/bin/openssh\n[realm]\nidentity = /k/id\nknown_hosts = /k/kh\n"
            "[wc wc-01]\nurl = file:///r\npath = " +
                dir.path() + "/wc\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errPrefix;
  } cases[] = {
      {{"sync", "-config", "etc/client.conf"}, 2, "sync: --config must be absolute\n"},
      {{"checkout", "-config", conf, "-wc", "wc-01", "stray"}, 2, ""},
      {{"checkout", "-config", conf, "-wc", "wc-02"},
       2,
       "checkout: working copy \"wc-02\" is not allowed by config\n"},
      {{"checkout", "-nwc"}, 2, "flag provided but not defined: -nwc\nUsage of checkout:\n"},
      {{"sync", "-timeout", "5x"}, 2, "invalid value \"5x\" for flag -timeout: parse error\n"},
      {{"checkout", "-config", conf, "-wc", "wc-01"},
       1,
       "checkout: tools.ssh must name the ssh executable\n"},
  };
  // args[1] labels the failures, so a case needs at least two words.
  for (const auto& c : cases) {
    CliRun r = runCli(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1];
    EXPECT_EQ(r.err.substr(0, c.errPrefix.size()), c.errPrefix) << c.args[1];
    // An empty prefix matches any output, so this check is what holds the stray argument case to
    // silence.
    if (c.errPrefix.empty()) {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(r.out, "");
  }
  // checkout makes the copy's directory before it looks at the ssh setting.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "wc").c_str(), &st), 0);
  // The mask drops the file type, so a directory's 040700 compares as 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Dispatch, SyncFlagListing) {
  // Unlike the top-level help, a command's -help ends with 2. The flags are listed by name in the
  // layout of Go's flag package.
  CliRun r = runCli({"sync", "-help"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(
      r.err,
      "Usage of sync:\n"
      "  -config string\n    \tabsolute client config\n"
      "  -json\n    \tprint results and failures as JSON lines on stdout\n"
      "  -message string\n    \tcommit message when local files changed (default \"Vantle sync\")\n"
      "  -no-working-copy\n    \tpublish without a working copy\n"
      "  -nwc\n    \tpublish without a working copy\n"
      "  -progress duration\n    \tinterval of plain progress lines when stderr is not a terminal "
      "(requires -nwc)\n"
      "  -quiet\n    \tprint nothing on success; failures still print their line\n"
      "  -restore-set\n    \trestore source paths deleted in the repository (requires -nwc)\n"
      "  -reverse-reconcile-set\n    \tmake the local directory match the repository without a WC "
      "(requires -nwc)\n"
      "  -timeout duration\n    \tper-command SVN timeout (default 30m0s)\n"
      "  -wc string\n    \tworking-copy id from the config, not a path\n");
}

}  // namespace
}  // namespace vantle::testing
