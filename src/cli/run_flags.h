// The flags that checkout and sync share, and the two steps every such run starts with: opening
// the configuration with one selected working copy, and pointing PATH at the configured ssh.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/duration.h"
#include "base/error.h"
#include "cli/config.h"
#include "cli/flags.h"

namespace vantle::cli {

struct runFlags {
  std::string config;
  std::string wc;
  std::string message;
  Duration timeout{};
  bool noWorkingCopy = false;
  bool restoreSet = false;
  bool reverseReconcileSet = false;

  Outcome<std::pair<workingCopySpec, Config>> open() const;
};

void addRunFlags(FlagSet& fs, runFlags& f, bool checkout);

// Replaces PATH by the directory of the configured ssh program, so that svn's bare "ssh" and
// every child of this run find that program and no other.
Error prepareSSHPath(const Config& cfg);

// Parses a command's flags the way every command does: 2 on a parse error, on -h and on a stray
// positional argument (silently); nullopt when the command should go on.
std::optional<int> parseCommandFlags(FlagSet& fs, std::span<const std::string> args);

// "<command>: <error text>" on standard error.
void reportFailure(std::string_view command, const Error& err);

}  // namespace vantle::cli
