/*
 * Runs real children, mostly /bin/sh scripts, through runProcess and checks the ProcessResult that
 * comes back. The cases cover the child's environment, directory and input, the capture of both
 * output streams, the exit status or signal, and the ways a run fails to start or is cut short.
 * shell() builds the spec for the script cases; where a test runs one spec twice, the settings of
 * the first run carry over unless changed. The context passed in can end a run, and its err() then
 * tells a deadline from a cancel.
 */
#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "support/cli_runner.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;

ProcessSpec shell(std::string script) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  // PATH is the whole environment; the scripts need it to find commands such as head and sleep.
  spec.env = {"PATH=/usr/bin:/bin"};
  return spec;
}

TEST(RunProcess, GivesTheChildExactlyItsEnvironmentDirectoryAndInput) {
  testing::TempDir dir;
  ProcessSpec spec;
  spec.program = "/usr/bin/env";
  spec.env = {"A=1", "B=two words"};
  ProcessResult r = runProcess(Context::Background(), spec);
  ASSERT_TRUE(r.started) << r.error.message();
  // Comparing the whole output shows that nothing of the test's own environment leaks in.
  EXPECT_EQ(r.out, "A=1\nB=two words\n");

  spec = shell("pwd; cat");
  spec.dir = dir.path();
  spec.input = "line one\nline two\n";
  r = runProcess(Context::Background(), spec);
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.out, dir.path() + "\nline one\nline two\n");

  spec.input.clear();  // no input: the child reads end of file at once
  r = runProcess(Context::Background(), spec);
  EXPECT_EQ(r.out, dir.path() + "\n");
}

TEST(RunProcess, ReadsBothStreamsSoAFloodOfEitherCannotStallTheChild) {
  // Standard error fills its pipe first: a reader that drained standard output to its end before
  // looking at standard error would wait forever.
  ProcessSpec spec = shell("head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero");
  // The timeout turns a stall into a failed test instead of a hang.
  ProcessResult r = runProcess(Context::Background().withTimeout(60s), spec);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.err.size(), 3000000u);
  EXPECT_EQ(r.out.size(), 2000000u);

  // A limit bounds what is kept, not what the child may write: of 3000000 bytes 4096 remain, and
  // the run still ends without an error.
  spec.stderrLimit = 4096;
  spec.stdoutLimit = 10;
  r = runProcess(Context::Background().withTimeout(60s), spec);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.err.size(), 4096u);
  EXPECT_EQ(r.out.size(), 10u);
}

TEST(RunProcess, StreamsStandardOutputToASinkAndKillsTheChildWhenTheSinkFails) {
  ProcessSpec spec = shell("printf 'a\\nb\\n'; printf oops >&2");
  std::string seen;
  spec.stdoutSink = [&](std::string_view chunk) {
    seen += chunk;
    return Error();
  };
  ProcessResult r = runProcess(Context::Background(), spec);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(seen, "a\nb\n");
  // With a sink set, the output goes there and r.out stays empty; standard error is collected as
  // before.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "oops");

  Error refusal = Error::New("consumer refused");
  // yes writes without end, and exec makes it the direct child, so the SIGKILL reported below is
  // its own.
  spec = shell("exec yes");
  spec.stdoutSink = [&](std::string_view) { return refusal; };
  r = runProcess(Context::Background().withTimeout(60s), spec);
  EXPECT_TRUE(r.sinkFailed);
  EXPECT_TRUE(r.error.is(refusal));
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(RunProcess, ReportsExitStatusAndSignal) {
  ProcessResult r = runProcess(Context::Background(), shell("echo partial; exit 3"));
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.error.message(), "exit status 3");
  ASSERT_NE(r.error.as<ExitError>(), nullptr);
  EXPECT_EQ(r.error.as<ExitError>()->exitCode, 3);
  EXPECT_EQ(r.out, "partial\n");

  // $$ is the shell itself, so the direct child dies of the signal: exitCode is then -1 and signal
  // holds the number.
  r = runProcess(Context::Background(), shell("kill -TERM $$"));
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.error.message(), "signal: terminated");
}

TEST(RunProcess, KillsTheChildWhenTheDeadlinePasses) {
  // Long enough for the shell to have written its line on a loaded machine (200 ms was not,
  // under the sanitizers).
  Context ctx = Context::Background().withTimeout(2s);
  // exec puts sleep in the shell's place, so no second process is left behind by the kill.
  ProcessResult r = runProcess(ctx, shell("echo started; exec sleep 60"));
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.error.message(), "signal: killed");
  EXPECT_EQ(r.out, "started\n");
  EXPECT_TRUE(ctx.err().is(ErrDeadlineExceeded));
}

TEST(RunProcess, KillsTheChildWhenTheContextIsCancelled) {
  testing::TempDir dir;
  const std::string ready = dir / "ready";
  Context ctx = Context::Background().withCancel();
  // Cancels once the child has started its grandchild, however long that takes.
  std::jthread canceller([ctx, ready](std::stop_token stop) {
    // The stop request comes from the jthread's destructor and ends the loop should the file never
    // appear.
    while (::access(ready.c_str(), F_OK) != 0 && !stop.stop_requested()) {
      std::this_thread::sleep_for(5ms);
    }
    ctx.cancel();
  });
  // The grandchild keeps the output pipes open after its parent is killed; the run must end
  // without waiting for it.
  ProcessResult r = runProcess(ctx, shell("sleep 60 & echo $!; : > '" + ready + "'; wait"));
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_TRUE(ctx.err().is(ErrCanceled));
  // The shell prints $! before it creates the ready file, so the pid has been written by the time
  // the cancel comes.
  pid_t grandchild = std::stoi(r.out);
  // Signal 0 delivers nothing and only tests that the process still exists.
  EXPECT_EQ(::kill(grandchild, 0), 0) << "the run waited for the grandchild";
  ::kill(grandchild, SIGKILL);
}

TEST(RunProcess, TellsStartFailuresApart) {
  testing::TempDir dir;
  std::string notExecutable = dir / "data";
  testing::writeFile(notExecutable, "data");
  struct Case {
    std::string program, dir, want;
  };
  // A bare name is searched for and has a message of its own; a path with a slash reports the
  // failed exec.
  const Case cases[] = {
      {"/nonexistent/prog", "", "fork/exec /nonexistent/prog: no such file or directory"},
      {"no-such-program-h6", "",
       "exec: \"no-such-program-h6\": executable file not found in $PATH"},
      {"/bin/true", "/nonexistent-dir", "chdir /nonexistent-dir: no such file or directory"},
      {notExecutable, "", "fork/exec " + notExecutable + ": permission denied"},
  };
  for (const auto& c : cases) {
    ProcessSpec spec;
    spec.program = c.program;
    spec.dir = c.dir;
    ProcessResult r = runProcess(Context::Background(), spec);
    EXPECT_FALSE(r.started) << c.program;
    EXPECT_EQ(r.error.message(), c.want);
  }

  // A NUL would cut the value short in the child: such runs never start.
  struct NulCase {
    std::vector<std::string> args, env;
    std::string dir, want;
  };
  // The explicit lengths keep what follows the NUL, where a plain literal would end: 9 characters,
  // the NUL and 6 more make 16.
  const NulCase nulCases[] = {
      {{std::string("file:///r\0-other", 16)}, {}, "", "fork/exec /bin/echo: invalid argument"},
      {{}, {std::string("A=1\0B=2", 7)}, "", "fork/exec /bin/echo: invalid argument"},
      {{}, {}, std::string("/\0tmp", 5), std::string("chdir /\0tmp: invalid argument", 29)},
  };
  for (const auto& c : nulCases) {
    ProcessSpec spec;
    spec.program = "/bin/echo";
    spec.args = c.args;
    spec.env = c.env;
    spec.dir = c.dir;
    ProcessResult r = runProcess(Context::Background(), spec);
    EXPECT_FALSE(r.started) << c.want;
    EXPECT_EQ(r.error.message(), c.want);
  }

  // A timeout of -1 s gives a context that has already ended, so no child starts and the error is
  // the context's.
  Context ended = Context::Background().withTimeout(-1s);
  ProcessResult r = runProcess(ended, shell("true"));
  EXPECT_FALSE(r.started);
  EXPECT_TRUE(r.error.is(ErrDeadlineExceeded));
}

}  // namespace
}  // namespace vantle
