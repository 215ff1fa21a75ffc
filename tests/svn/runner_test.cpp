/*
 * Tests the client that runs svn, mostly against a shell script that takes svn's place. The script
 * saves its arguments, directory and environment in files, then runs a behaviour that the test can
 * replace between runs. Tests call a client method and compare those files, or the returned error
 * and text, with exact expectations. Together they cover the command lines, the environment, the
 * guard on svn+ssh URLs, error and output handling, time limits, cancellation, locking and
 * tracing.
 */
#include "svn/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "foundation/fault.h"
#include "foundation/logger.h"
#include "support/background.h"
#include "support/cli_runner.h"
#include "support/ok.h"
#include "svn/ssh_command.h"

namespace vantle::svn {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::writeFile;

// A stand-in for svn that records how it was run and then does what the test scripted.
class FakeSvn {
 public:
  // Arguments are appended across runs, while pwd and env are overwritten and describe the latest
  // run. The behaviour file is sourced, not executed, so it sees the same $0 and $3, and an exit
  // in it ends the whole fake with that status.
  FakeSvn() {
    writeFile(path(), fmt::format("#!/bin/sh\n"
                                  "d='{}'\n"
                                  "printf '%s\\n' \"$@\" >> \"$d/args\"\n"
                                  "pwd > \"$d/pwd\"\n"
                                  "env > \"$d/env\"\n"
                                  ". \"$d/behaviour\"\n",
                                  dir_.path()));
    ::chmod(path().c_str(), 0755);
    // The file has to exist even when there is nothing to do, because sourcing a missing file
    // makes the script fail.
    behave("");
  }
  std::string path() const { return dir_ / "svn"; }
  std::string dir() const { return dir_.path(); }
  void behave(const std::string& script) const { writeFile(dir_ / "behaviour", script); }
  // The arguments of every run so far, one per line.
  std::string args() const { return readFile(dir_ / "args"); }
  std::string pwd() const { return readFile(dir_ / "pwd"); }
  std::string env() const { return readFile(dir_ / "env"); }
  bool ran() const { return ::access((dir_ / "args").c_str(), F_OK) == 0; }
  // Removing the file resets both args(), which would otherwise keep growing, and ran(), which
  // tests for its presence.
  void forget() const { ::unlink((dir_ / "args").c_str()); }

 private:
  testing::TempDir dir_;
};

Options fakeOptions(const FakeSvn& svn) {
  Options o;
  o.SvnPath = svn.path();
  return o;
}

Options pinnedOptions(const FakeSvn& svn) {
  Options o = fakeOptions(svn);
  o.SSHIdentityFile = "/keys/id";
  o.SSHKnownHosts = "/keys/known_hosts";
  o.SSHPort = 2222;
  o.SSHHostName = "realm.example";
  return o;
}

// Joins arguments the way the fake records them.
std::string lines(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += a + "\n";
  return out;
}

using testing::bg;

// Reduces an outcome of any type to its error, with an empty Error for success, so calls with
// different results fit in one table.
template <typename T>
Error errorOf(const Outcome<T>& r) {
  return r ? Error() : r.error();
}

TEST(ExecClient, RunsEachOperationWithItsExactArguments) {
  FakeSvn svn;
  auto client = New(fakeOptions(svn));
  const std::string root = svn.dir();
  struct Case {
    std::string name;
    std::function<Error()> call;
    std::vector<std::string> args;
    std::string dir;
  };
  // One path for each rule: inside the root with a blank, inside the root with a leading dash,
  // relative with an @, and outside the root.
  const std::vector<std::string> paths = {root + "/a b.txt", root + "/-dash", "rel@2",
                                          "/outside/x"};
  const std::vector<std::string> pathWords = {"--", "a b.txt", "-dash", "rel@2@", "/outside/x"};
  auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The subcommand is $3, after the two global options. Revision needs a number and Status needs
  // XML to succeed, and the final true keeps a failed comparison from becoming the exit status.
  svn.behave("[ \"$3\" = info ] && echo 7; [ \"$3\" = status ] && echo '<status/>'; true");
  const Case cases[] = {
      {"new checkout",
       [&] { return client->Checkout(bg, "file:///r", root + "/new/co").error; },
       {"checkout", "--force", "file:///r", root + "/new/co"},
       ""},
      {"cleanup", [&] { return client->Cleanup(bg, root).error; }, {"cleanup"}, root},
      {"update", [&] { return client->Update(bg, root).error; }, {"update", "."}, root},
      {"revert", [&] { return client->Revert(bg, root, paths).error; }, with({"revert"}, pathWords),
       root},
      {"status of paths", [&] { return errorOf(client->Status(bg, root, paths)); },
       with({"status", "--xml", "--verbose", "--ignore-externals", "--depth", "empty"}, pathWords),
       root},
      {"status of the copy",
       [&] { return errorOf(client->Status(bg, root, {})); },
       {"status", "--xml", "--verbose", "--ignore-externals", "--depth", "infinity"},
       root},
      {"add", [&] { return client->Add(bg, root, paths).error; },
       with({"add", "--parents", "--depth", "empty"}, pathWords), root},
      {"delete", [&] { return client->Delete(bg, root, paths).error; }, with({"delete"}, pathWords),
       root},
      {"commit", [&] { return client->Commit(bg, root, paths, "two\nlines").error; },
       with({"commit", "-m", "two\nlines"}, pathWords), root},
      {"revision",
       [&] { return errorOf(client->Revision(bg, "file:///r")); },
       {"info", "--show-item", "revision", "file:///r"},
       ""},
      {"info", [&] { return client->GetInfo(bg, root + "/wc").error; }, {"info", root + "/wc"}, ""},
  };
  // An empty dir in a case means that svn inherits the test's own working directory, so that
  // directory is needed for the comparison.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  for (const auto& c : cases) {
    svn.forget();
    Error err = c.call();
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(svn.args(), lines(with({"--non-interactive", "--no-auth-cache"}, c.args))) << c.name;
    EXPECT_EQ(svn.pwd(), (c.dir.empty() ? std::string(cwd) : c.dir) + "\n") << c.name;
  }

  svn.forget();
  // svn commit without paths would take in the whole current directory, so an empty list is
  // refused before any process starts.
  Output refused = client->Commit(bg, root, {}, "message");
  EXPECT_EQ(refused.error.message(), "svn commit refused: empty path list");
  EXPECT_FALSE(svn.ran());
}

TEST(ExecClient, GivesSvnTheLocaleAndThePinnedSSHCommand) {
  FakeSvn svn;
  ::setenv("lc_all", "X", 1);
  ::setenv("Svn_Ssh", "Y", 1);
  auto pinned = New(pinnedOptions(svn));
  EXPECT_OK(pinned->Update(bg, svn.dir()).error);
  // The copy is taken now because the next client's run overwrites the recorded environment.
  std::string env = svn.env();
  EXPECT_NE(env.find("LC_ALL=C.UTF-8\n"), std::string::npos);
  EXPECT_NE(
      env.find("SVN_SSH=" +
               buildSSHCommand("/keys/id", "/keys/known_hosts", 2222, "realm.example") + "\n"),
      std::string::npos);
  // Variables that the client sets itself are removed in any letter case, so no "lc_all" survives
  // beside LC_ALL.
  EXPECT_EQ(env.find("lc_all="), std::string::npos);
  EXPECT_EQ(env.find("Svn_Ssh="), std::string::npos);

  auto plain = New(fakeOptions(svn));
  EXPECT_OK(plain->Update(bg, svn.dir()).error);
  env = svn.env();
  // Without a pinned identity the client leaves the caller's SSH variable alone, while the locale
  // is still replaced.
  EXPECT_NE(env.find("Svn_Ssh=Y\n"), std::string::npos);
  EXPECT_EQ(env.find("SVN_SSH="), std::string::npos);
  EXPECT_EQ(env.find("lc_all="), std::string::npos);
  ::unsetenv("lc_all");
  ::unsetenv("Svn_Ssh");
}

TEST(ExecClient, GuardsSvnSSHURLs) {
  FakeSvn svn;
  auto unpinned = New(fakeOptions(svn));
  const std::string refusal =
      "svn+ssh transport requires an installation identity and pinned known_hosts";
  // With neither identity nor known_hosts set, the client refuses the URL itself, and the ran()
  // check below confirms that svn was not started.
  Output out = unpinned->Checkout(bg, "svn+ssh://realm/repo", svn.dir() + "/co");
  EXPECT_EQ(out.error.message(), refusal);
  // Every argument counts, a commit message too.
  EXPECT_EQ(unpinned->Commit(bg, svn.dir(), {"a"}, "svn+ssh://x").error.message(), refusal);
  EXPECT_FALSE(svn.ran());

  auto pinned = New(pinnedOptions(svn));
  struct Case {
    std::string url, want;
  };
  // An svn+ssh URL containing @ gets one at the end, so the user part is not mistaken for a peg
  // revision. One that already ends in @ is not given a second, and a file URL passes through
  // unchanged.
  const Case cases[] = {
      {"svn+ssh://user@realm/repo", "svn+ssh://user@realm/repo@"},
      {"svn+ssh://user@realm/repo@", "svn+ssh://user@realm/repo@"},
      {"svn+ssh://realm/repo", "svn+ssh://realm/repo"},
      {"file:///srv/a@b", "file:///srv/a@b"},
  };
  for (const auto& c : cases) {
    svn.forget();
    EXPECT_OK(pinned->GetInfo(bg, c.url).error) << c.url;
    EXPECT_EQ(svn.args(), lines({"--non-interactive", "--no-auth-cache", "info", c.want}));
  }
}

TEST(ExecClient, ReportsFailuresWithWhatSvnSaid) {
  FakeSvn svn;
  auto client = New(fakeOptions(svn));
  struct Case {
    std::string script, wantError, wantOutput;
  };
  // Standard error is trimmed and joined to the message, with the invalid byte \377 shown as
  // U+FFFD. Standard output is returned separately even when the run fails. E000002 has no fault
  // of its own and stays a plain error, while E155004 becomes one.
  const Case cases[] = {
      {"echo partial; exit 1", "command 'update' failed: exit status 1", "partial\n"},
      {"printf '\\n  svn: E000002: gone \\377\\n\\n' >&2; exit 2",
       "command 'update' failed: exit status 2\nsvn: E000002: gone \xEF\xBF\xBD", ""},
      {"printf \"svn: E155004: Run 'svn cleanup'\\nsvn: E155004: locked\\n\" >&2; exit 1",
       "[SYNC-2001] sync.working_copy_busy: command 'update' failed: exit status 1\n"
       "svn: E155004: Run 'svn cleanup'\nsvn: E155004: locked",
       ""},
      {"kill -KILL $$", "command 'update' failed: signal: killed", ""},
  };
  for (const auto& c : cases) {
    svn.behave(c.script);
    Output out = client->Update(bg, svn.dir());
    EXPECT_EQ(out.error.message(), c.wantError) << c.script;
    EXPECT_EQ(out.text, c.wantOutput) << c.script;
  }

  svn.behave("echo 'svn: E155004: locked' >&2; exit 1");
  // Status adds its own prefix to the message, yet the fault must remain reachable through that
  // wrapper.
  auto status = client->Status(bg, svn.dir(), {});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "svn status failed: [SYNC-2001] sync.working_copy_busy: command 'status' failed: exit "
            "status 1\nsvn: E155004: locked\n");
  EXPECT_NE(status.error().as<foundation::Fault>(), nullptr);
}

TEST(ExecClient, ChecksXMLForUTF8AndCleansOtherOutput) {
  FakeSvn svn;
  auto client = New(fakeOptions(svn));
  // The byte \377 cannot occur in UTF-8. XML containing it is rejected rather than repaired, since
  // a repaired path would name a different file.
  svn.behave("printf '<status><target path=\"\\377\"/></status>'");
  auto status = client->Status(bg, svn.dir(), {});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "svn status failed: command 'status' returned non-UTF-8 XML: process output is not "
            "valid UTF-8\n");

  svn.behave("printf 'not xml'");
  status = client->Status(bg, svn.dir(), {});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "parse status xml: XML syntax error on line 1: syntax error\nnot xml");

  // \351 is a lone byte that is not valid UTF-8 and becomes U+FFFD, while the three bytes after
  // the blank are a valid euro sign and stay as they are.
  svn.behave("printf 'caf\\351 \\342\\202\\254'");
  EXPECT_EQ(client->GetInfo(bg, "x").text, "caf\xEF\xBF\xBD \xE2\x82\xAC");

  struct Case {
    std::string printed, want;
  };
  // Blanks around the number are ignored and -1 is accepted. Twenty nines do not fit in 64 bits
  // and get a range error, distinct from the syntax error for "abc".
  for (const Case& c : std::initializer_list<Case>{
           {"42\\n", "42"},
           {" -1 ", "-1"},
           {"abc", "parse revision \"abc\": strconv.ParseInt: parsing \"abc\": invalid syntax"},
           {"99999999999999999999",
            "parse revision \"99999999999999999999\": strconv.ParseInt: parsing "
            "\"99999999999999999999\": value out of range"},
       }) {
    svn.behave("printf '" + c.printed + "'");
    auto rev = client->Revision(bg, "file:///r");
    EXPECT_EQ(rev ? std::to_string(*rev) : rev.error().message(), c.want);
  }
}

TEST(ExecClient, EndsRunsThatOutliveTheirTimeOrAreCancelled) {
  FakeSvn svn;
  Options o = fakeOptions(svn);
  o.Timeout = 300ms;
  auto client = New(o);
  // exec replaces the shell with sleep, so ending the process leaves no child behind to hold the
  // output pipes open.
  svn.behave("echo working; echo 'slow' >&2; exec sleep 60");
  Output out = client->Update(bg, svn.dir());
  EXPECT_EQ(out.error.message(),
            "komenda 'update' anulowana/przekroczono czas: context deadline exceeded\nslow");
  EXPECT_EQ(out.text, "working\n");
  EXPECT_TRUE(out.error.is(ErrDeadlineExceeded));

  // The caller's cancellation ends the run the same way, and is never mapped to a fault even
  // when svn's last words carry a known code.
  auto patient = New(fakeOptions(svn));
  const std::string ready = svn.dir() + "/ready";
  // The ready file is created after the message is written, so a cancellation that waits for it
  // cannot come before svn's last words.
  svn.behave("echo 'svn: E155004: locked' >&2; : > '" + ready + "'; exec sleep 60");
  Context ctx = bg.withCancel();
  // Cancels once svn has said its last words, however long starting it takes.
  std::jthread canceller([ctx, ready](std::stop_token stop) {
    // The stop request ends the wait if update returns without the file ever appearing. Otherwise
    // the jthread's destructor would wait forever.
    while (::access(ready.c_str(), F_OK) != 0 && !stop.stop_requested()) {
      std::this_thread::sleep_for(5ms);
    }
    ctx.cancel();
  });
  out = patient->Update(ctx, svn.dir());
  EXPECT_EQ(out.error.message(),
            "komenda 'update' anulowana/przekroczono czas: context canceled\nsvn: E155004: locked");
  EXPECT_EQ(out.error.as<foundation::Fault>(), nullptr);

  svn.forget();
  // A negative timeout means that the deadline has already passed. The error then says "starting",
  // and svn must not run at all, which is why the earlier record was removed first.
  out = patient->Update(bg.withTimeout(-1s), svn.dir());
  EXPECT_EQ(out.error.message(), "starting 'update' failed: context deadline exceeded");
  EXPECT_FALSE(svn.ran());
}

TEST(ExecClient, TellsAStartFailureApart) {
  Options o;
  o.SvnPath = "/nonexistent/svn";
  // A program that cannot be started is reported as "starting 'info' failed", different from a run
  // that ended with a bad exit status.
  auto rev = New(o)->Revision(bg, "file:///r");
  ASSERT_FALSE(rev.has_value());
  EXPECT_EQ(rev.error().message(),
            "starting 'info' failed: fork/exec /nonexistent/svn: no such file or directory");
}

TEST(ExecClient, RunsOneSvnAtATimeAndTracesEachRun) {
  FakeSvn svn;
  auto client = New(fakeOptions(svn));
  // Each run leaves a marker file while it sleeps. A second run that finds the marker notes an
  // overlap, and the 0.2 seconds give the two threads time to collide if nothing keeps them apart.
  svn.behave(
      "d=$(dirname \"$0\"); [ -e \"$d/running\" ] && echo overlap >> \"$d/overlap\"; "
      "touch \"$d/running\"; sleep 0.2; rm \"$d/running\"");
  {
    // Both threads are joined at the end of this block, so the check for the overlap file comes
    // after both runs.
    std::jthread a([&] { client->Update(bg, svn.dir()); });
    std::jthread b([&] { client->Cleanup(bg, svn.dir()); });
  }
  EXPECT_EQ(::access((svn.dir() + "/overlap").c_str(), F_OK), -1) << "two svn runs overlapped";

  svn.behave("");
  testing::TempDir logs;
  int fd = ::open((logs / "log").c_str(), O_WRONLY | O_CREAT, 0600);
  // The log output and level are shared by the whole process, so the old values are kept and put
  // back before the descriptor is closed.
  int previousFd = foundation::setOutput(fd);
  int previousLevel = foundation::currentLevel();
  foundation::setLevel(foundation::LevelTrace);
  client->Update(bg, svn.dir());
  // GetInfo sets no working directory, which the trace shows as "dir=.", and a target that is not
  // an svn+ssh URL keeps its @ unescaped.
  client->GetInfo(bg, "x@y");
  foundation::setLevel(previousLevel);
  foundation::setOutput(previousFd);
  ::close(fd);
  std::string log = readFile(logs / "log");
  EXPECT_NE(log.find("🔬 svn:vantle-client:  exec: " + svn.path() +
                     " --non-interactive --no-auth-cache update . (dir=" + svn.dir() + ")\n"),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find("exec: " + svn.path() + " --non-interactive --no-auth-cache info x@y (dir=.)\n"),
      std::string::npos)
      << log;
}

}  // namespace
}  // namespace vantle::svn
