// The flags that checkout and sync share and the step every such run starts with, opening the
// configuration with one selected working copy; and the parsing and failure lines of every command.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/duration.h"
#include "base/error.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "sync/config.h"

namespace vantle::cli {

struct runFlags {
  std::string config;
  std::string wc;
  std::string message;
  Duration timeout{};
  bool noWorkingCopy = false;
  bool restoreSet = false;
  bool reverseReconcileSet = false;
  ResultSink out;
  Duration progress{};  // sync -nwc only

  Outcome<std::pair<sync::workingCopySpec, sync::Config>> open() const;
};

void addRunFlags(FlagSet& fs, runFlags& f, bool checkout);

// -progress of the commands that work long: the interval of the plain progress lines written
// while standard error is not a terminal; none when zero (the default) or negative. `note` ends
// the help text.
void addProgressFlag(FlagSet& fs, Duration* interval, std::string_view note = {});

// Parses a command's flags the way every command does: 2 on a parse error, on -h and on a stray
// positional argument (silently); nullopt when the command should go on.
std::optional<int> parseCommandFlags(FlagSet& fs, std::span<const std::string> args);

// "<command>: <error text>" on standard error, after the error priority when that is the journal.
void reportFailure(std::string_view command, const Error& err);
// The same line for a failure that the command goes on after, at the warning priority.
void reportWarning(std::string_view command, const Error& err);

}  // namespace vantle::cli
