#include "cli/dispatcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <span>

#include "base/file.h"
#include "base/quote.h"
#include "cli/commands.h"
#include "cli/run_flags.h"
#include "cli/output.h"
#include "foundation/logger.h"

namespace vantle::cli {

std::span<const Command> commandTable() {
  static constexpr std::array table = {
      Command{"version", "show the standalone client version and source revision", cmdVersion},
      Command{"activate-begin", "start onboarding (new realm, or a join ticket)", cmdActivateBegin},
      Command{"activate-finish", "read one OTP from stdin and finish activation",
              cmdActivateFinish},
      Command{"activate-resume", "resume an OTP-authorized activation", cmdActivateResume},
      Command{"checkout", "create or resume one configured working copy", cmdCheckout},
      Command{"sync", "update WC and publish changes; -nwc publishes without WC", cmdSync},
      Command{"dump-load", "create a new repository from a SVN dump and new WC", cmdDumpLoad},
      Command{"zarar-put", "send one large file through the Zarar channel", cmdZararPut},
      Command{"zarar-get-quote", "prepare a large-file download for confirmation",
              cmdZararGetQuote},
      Command{"zarar-get-confirm", "confirm a quoted download by operation ID", cmdZararGetConfirm},
      Command{"zarar-status", "inspect one durable Zarar operation", cmdZararStatus},
      Command{"zarar-list", "list the durable Zarar operations, oldest first", cmdZararList},
      Command{"zarar-retry", "retry a failed or paused Zarar operation", cmdZararRetry},
      Command{"zarar-resume", "resume pending Zarar operations after a restart", cmdZararResume},
      Command{"zarar-cancel", "cancel an unfinished Zarar operation and free its files",
              cmdZararCancel},
  };
  return table;
}

std::string usageText() {
  std::string text =
      "usage: vantle-client <command> [flags]\n"
      "\n"
      "commands:\n";
  for (const Command& c : commandTable()) {
    // The documented text starts the version row's description one column left of the others.
    const std::size_t column = c.name == "version" ? 17 : 18;
    text += "  " + std::string(c.name);
    text.append(column - c.name.size(), ' ');
    text += std::string(c.summary) + "\n";
  }
  text +=
      "\n"
      "checkout and sync read a config. Tool paths default to /usr/local/bin/svn\n"
      "and /usr/bin/ssh. only=!wc-01 !wc-02 limits which realm copies may be named.\n"
      "On OpenBSD the process and the svn/ssh it execs are pledged to those paths.\n";
  return text;
}

std::string versionLine() {
  return std::string("vantle-client ") + VANTLE_VERSION + "+" + VANTLE_SOURCE_REVISION + "\n";
}

int cmdVersion(std::span<const std::string> args) {
  // No flag set: any other argument ends the command without a word, as it always has.
  ResultSink out;
  if (args.size() == 1 && (args[0] == "-json" || args[0] == "--json")) {
    out.setJson(true);
  } else if (!args.empty()) {
    return 2;
  }
  return out.finish("version", versionLine(),
                    {{"version", VANTLE_VERSION}, {"source_revision", VANTLE_SOURCE_REVISION}});
}

namespace {

int usage(int status) {
  writeAll(STDERR_FILENO, usageText());
  return status;
}

}  // namespace

int dispatch(const std::vector<std::string>& args) {
  if (args.empty()) return usage(2);
  const std::string& word = args[0];
  if (word == "-h" || word == "help" || word == "--help") return usage(0);
  const std::string_view name = word == "--version" ? "version" : std::string_view(word);
  const auto table = commandTable();
  auto it = std::ranges::find(table, name, &Command::name);
  if (it == table.end()) {
    reportFailure("vantle-client", Error::New("unknown command " + quote(word)));
    return usage(2);
  }
  return it->entry(std::span<const std::string>(args).subspan(1));
}

namespace {

// A standard descriptor that the caller closed (`>&-`) would be the next file that the program
// opens, and result lines would be written into a lock file or a journal. Each closed one is held
// by /dev/null opened for reading only: writes to it fail as a closed descriptor does.
void holdClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int held = ::open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

}  // namespace

int run(int argc, char** argv) {
  holdClosedStandardDescriptors();
  // A reader that goes away early (`| head -1`) must not end the program between a journal's
  // "started" and its end: the write fails instead, and the command reports it as a failure.
  // Children get the default disposition back before they start.
  ::signal(SIGPIPE, SIG_IGN);
  foundation::initLoggingFromEnvironment();
  std::vector<std::string> args(argv + 1, argv + argc);
  return dispatch(args);
}

}  // namespace vantle::cli
