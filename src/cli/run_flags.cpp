/*
 * Carries a command from its raw arguments to an opened configuration, and prints its failures.
 * The order matters: addRunFlags stores the defaults in the caller's runFlags and leaves the flag
 * set pointing into it, parsing overwrites them, and open() then reads the config path and copy id
 * found there. The runFlags must therefore stay in place until parsing is over.
 */
#include "cli/run_flags.h"

#include <unistd.h>

#include <chrono>

#include "base/file.h"
#include "foundation/logger.h"

namespace vantle::cli {

void addRunFlags(FlagSet& fs, runFlags& f, bool checkout) {
  fs.stringVar(&f.config, "config", "", "absolute client config");
  fs.stringVar(&f.wc, "wc", "", "working-copy id from the config, not a path");
  if (!checkout) {
    fs.stringVar(&f.message, "message", "Vantle sync", "commit message when local files changed");
  }
  fs.durationVar(&f.timeout, "timeout", std::chrono::minutes(30), "per-command SVN timeout");
  f.out.addQuietFlag(fs);
  if (!checkout) {
    // Both names write the same bool, so either one turns the mode on.
    fs.boolVar(&f.noWorkingCopy, "nwc", false, "publish without a working copy");
    fs.boolVar(&f.noWorkingCopy, "no-working-copy", false, "publish without a working copy");
    fs.boolVar(&f.restoreSet, "restore-set", false,
               "restore source paths deleted in the repository (requires -nwc)");
    fs.boolVar(&f.reverseReconcileSet, "reverse-reconcile-set", false,
               "make the local directory match the repository without a WC (requires -nwc)");
    addProgressFlag(fs, &f.progress, " (requires -nwc)");
  }
  f.out.addFlag(fs);
}

void addProgressFlag(FlagSet& fs, Duration* interval, std::string_view note) {
  fs.durationVar(
      interval, "progress", Duration::zero(),
      "interval of plain progress lines when stderr is not a terminal" + std::string(note));
}

// The empty default fails the first test too, which makes -config mandatory. A relative path such
// as "client.json" is refused before anything is loaded.
Outcome<std::pair<sync::workingCopySpec, sync::Config>> runFlags::open() const {
  if (config.empty() || config[0] != '/') return fail(Error::New("--config must be absolute"));
  auto cfg = sync::loadConfig(config);
  if (!cfg) return fail(cfg.error());
  auto wcSpec = cfg->selectCopy(wc);
  if (!wcSpec) return fail(wcSpec.error());
  return std::pair{std::move(*wcSpec), std::move(*cfg)};
}

// ErrHelp is an error like the others here, so -h also ends in 2; parse has already printed what
// there is to say. For "-quiet extra" parsing succeeds but leaves "extra" behind, which gives 2 as
// well.
std::optional<int> parseCommandFlags(FlagSet& fs, std::span<const std::string> args) {
  if (Error err = fs.parse(args)) return 2;
  if (!fs.args().empty()) return 2;
  return std::nullopt;
}

namespace {

void reportAt(int level, std::string_view command, const Error& err) {
  // Built whole and handed over in one call; a failed write is ignored, as there is nowhere left
  // to report it.
  std::string line =
      fmt::format("{}{}: {}\n", foundation::priorityPrefix(level), command, err.message());
  (void)writeAll(STDERR_FILENO, line);
}

}  // namespace

void reportFailure(std::string_view command, const Error& err) {
  reportAt(foundation::LevelError, command, err);
}

void reportWarning(std::string_view command, const Error& err) {
  reportAt(foundation::LevelWarn, command, err);
}

}  // namespace vantle::cli
