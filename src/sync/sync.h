// Bringing a working copy up to date and publishing every local change as one commit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "svn/client.h"

namespace vantle::sync {

// How the copy's previous sync ended, as its journal tells: with a word of its own, with a failure,
// or cut off without a word (killed, or the machine went down).
enum class PreviousRun { ended, failed, cutOff };

// The previous run as told by the stage word of its last journal record (lastRunStage).
PreviousRun previousRunOf(std::string_view stage);

// Receives what a sync shows on standard output, piece by piece as the run goes on. A piece that
// cannot be shown ends the sync with that error.
using SyncOutput = std::function<Error(std::string_view)>;

// The failure that the sync's first svn run would meet when svn, or the ssh that it starts for an
// svn+ssh URL (`ssh` empty: none), cannot be started: after a run that did not end cleanly svn
// first runs "cleanup", else "status"; the repository is first reached at "update".
Error syncPreflight(const std::string& svn, const std::string& ssh, PreviousRun previous);

// What a sync did.
struct SyncResult {
  bool Clean = false;         // nothing to commit
  std::size_t Committed = 0;  // paths in the commit
  std::size_t Added = 0;      // new files scheduled for addition
  std::size_t Removed = 0;    // local removals staged before the update
  // The commit's new revision, or for a clean copy the one the update reached; none when svn did
  // not say.
  std::optional<std::int64_t> Revision;

  // "clean" or "committed N", with its line feed.
  std::string line() const;
};

// Refuses a damaged copy, stages local removals, updates, adds new files and commits it all.
// Shows svn's output. What an earlier run left unfinished is finished first (see
// sync_resume.h).
Outcome<SyncResult> syncWorkingCopy(const Context& ctx, svn::Client& client,
                                    const std::string& path, const std::string& message,
                                    PreviousRun previous, const SyncOutput& show);

}  // namespace vantle::sync
