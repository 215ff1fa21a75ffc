// Runs the built program as a user would and keeps what it printed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vantle::testing {

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

// The built program, for a test that has to start it its own way (on a terminal, as another
// user).
std::string programPath();

// Runs build/vantle-client with these arguments; `env` entries are added to this process's
// environment ("NAME=value"). A run that outlasts `limit` is killed (status -1), so that a test
// of a bound fails in its own time.
CliRun runCli(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
              const std::string& input = {}, std::chrono::seconds limit = std::chrono::minutes(5));

// Runs build/vantle-client with standard error going into the file `errPath` (which a test may
// name as the system journal) and standard output into `errPath` + ".out", or, with
// `readerGone`, on a pipe whose reader has gone before the program starts, as a `| head -1` that
// has its line. `out` and `err` are what the files then hold.
CliRun runCliIntoFiles(const std::vector<std::string>& args, const std::string& errPath,
                       bool readerGone, const std::vector<std::string>& env = {});

// What the program wrote when its standard error was a terminal.
struct TerminalRun {
  int status = -1;
  std::string out;       // standard output (a pipe)
  std::string terminal;  // what reached the terminal, as the terminal passed it on
};

// Runs build/vantle-client with standard error on a new pseudo-terminal, standard output on a
// pipe and nothing on standard input. A terminal of 0 columns tells no width.
TerminalRun runCliOnTerminal(const std::vector<std::string>& args, unsigned short columns = 0);

// Runs a tool (svn, svnadmin, ...) found on PATH and returns its standard output; a failure
// throws with the tool's standard error, so a broken fixture stops the test loudly.
std::string mustRun(const std::string& program, const std::vector<std::string>& args,
                    const std::string& dir = {});
std::string readFile(const std::string& path);
// The text's lines without their line feeds; a last line without one counts too.
std::vector<std::string> linesOf(const std::string& text);

// The built program started without waiting for it, so that a test can kill it at a moment of
// its choosing, as the OOM killer or a power cut would: the program alone, never its children.
class BackgroundCli {
 public:
  BackgroundCli(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  ~BackgroundCli();
  BackgroundCli(const BackgroundCli&) = delete;
  BackgroundCli& operator=(const BackgroundCli&) = delete;

  int pid() const { return pid_; }
  // SIGKILL, then reap. Nothing happens when the program has already ended.
  void kill();
  // Waits for the end; the exit status, or -1 when a signal ended it.
  int wait();
  bool running();

 private:
  int pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// True once the process is gone or only a zombie is left of it, waiting up to `seconds`.
bool processEnds(int pid, int seconds);

}  // namespace vantle::testing
