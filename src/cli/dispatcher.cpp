#include "cli/dispatcher.h"

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <span>

#include "base/file.h"
#include "base/quote.h"
#include "cli/commands.h"
#include "foundation/logger.h"

namespace vantle::cli {

const char* const kUsage =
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
    "  zarar-retry       retry a failed or paused Zarar operation\n"
    "  zarar-resume      resume pending Zarar operations after a restart\n"
    "\n"
    "checkout and sync read a config. Tool paths default to /usr/local/bin/svn\n"
    "and /usr/bin/ssh. only=!wc-01 !wc-02 limits which realm copies may be named.\n"
    "On OpenBSD the process and the svn/ssh it execs are pledged to those paths.\n";

std::string versionLine() {
  return std::string("vantle-client ") + VANTLE_VERSION + "+" + VANTLE_SOURCE_REVISION + "\n";
}

namespace {

int usage(int status) {
  writeAll(STDERR_FILENO, kUsage);
  return status;
}

using Command = std::function<int(std::span<const std::string>)>;

const std::map<std::string, Command>& commandTable() {
  static const std::map<std::string, Command> table = [] {
    std::map<std::string, Command> t;
    t["checkout"] = cmdCheckout;
    t["sync"] = cmdSync;
    t["dump-load"] = cmdDumpLoad;
    t["activate-begin"] = cmdActivateBegin;
    t["activate-finish"] = cmdActivateFinish;
    t["activate-resume"] = cmdActivateResume;
    t["zarar-put"] = cmdZararPut;
    t["zarar-get-quote"] = cmdZararGetQuote;
    t["zarar-get-confirm"] = cmdZararGetConfirm;
    t["zarar-status"] = cmdZararStatus;
    t["zarar-retry"] = cmdZararRetry;
    t["zarar-resume"] = cmdZararResume;
    return t;
  }();
  return table;
}

}  // namespace

int dispatch(const std::vector<std::string>& args) {
  if (args.empty()) return usage(2);
  const std::string& word = args[0];
  if (word == "-h" || word == "help" || word == "--help") return usage(0);
  if (word == "version" || word == "--version") {
    if (args.size() != 1) return 2;
    writeAll(STDOUT_FILENO, versionLine());
    return 0;
  }
  const auto& table = commandTable();
  auto it = table.find(word);
  if (it == table.end()) {
    writeAll(STDERR_FILENO, "vantle-client: unknown command " + quote(word) + "\n");
    return usage(2);
  }
  return it->second(std::span<const std::string>(args).subspan(1));
}

int run(int argc, char** argv) {
  foundation::initLoggingFromEnvironment();
  std::vector<std::string> args(argv + 1, argv + argc);
  return dispatch(args);
}

}  // namespace vantle::cli
