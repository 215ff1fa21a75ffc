// The one way the program runs another program. The child gets exactly the environment it is
// given, runs in the given directory, reads the given input (or nothing), and has both output
// streams read at the same time so that neither can fill up and stall it. When the context ends
// the child is killed. A child that could not be started is told apart from one that ran and
// failed; a program, argument, environment entry or directory holding a NUL byte is not started.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vantle {

struct ProcessSpec {
  // A name without "/" is looked up in the PATH of this process; a relative path with "/" is
  // taken from `dir`.
  std::string program;
  std::vector<std::string> args;  // not counting the program itself
  std::vector<std::string> env;   // the child's whole environment, "NAME=value" entries
  std::string dir;                // empty: this process's working directory
  std::string input;              // the child's standard input; empty means /dev/null

  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
  // Bytes kept of each output stream; the rest is read and dropped so the child never stalls.
  std::size_t stdoutLimit = kUnbounded;
  std::size_t stderrLimit = kUnbounded;
  // When set, standard output goes to this sink as it arrives instead of being kept. A sink that
  // fails gets the child killed at once.
  std::function<Error(std::string_view chunk)> stdoutSink;
};

// Payload of the error of a child that ran and did not succeed: "exit status 3", "signal: killed".
struct ExitError {
  int exitCode = -1;  // -1 when a signal ended the child
  int signal = 0;
};

struct ProcessResult {
  bool started = false;  // false: `error` says why the child could not be started
  int exitCode = -1;     // valid once started; -1 when a signal ended the child
  int signal = 0;
  std::string out;  // captured standard output (empty when a sink took it)
  std::string err;  // captured standard error
  // Empty on success. Otherwise the start failure, the sink's error, or an error carrying
  // ExitError. A child killed because the context ended has the ExitError of its signal; the
  // caller tells that case by the context.
  Error error;
  bool sinkFailed = false;  // `error` is the sink's error
};

// Every child dies with this process, also when this process is killed outright.
ProcessResult runProcess(const Context& ctx, const ProcessSpec& spec);

// The error that runProcess would give for starting `program` (found on PATH when it names no
// directory) if it cannot be run: missing, not a regular file, or not executable. Empty when it
// can, so that a command can refuse before its first step instead of at that program's first run.
Error checkExecutable(const std::string& program);

// Every child started from now on inherits `fd` under the same number (other descriptors are
// closed in children). A run lock shared so is released only when the last child that works under
// it has ended too, not the moment this process dies. False when too many are shared already.
bool shareWithChildren(int fd);
void stopSharingWithChildren(int fd);

// This process's environment as "NAME=value" entries, read now.
std::vector<std::string> currentEnvironment();

}  // namespace vantle
