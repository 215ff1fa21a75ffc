// Bringing a working copy up to date and publishing every local change as one commit.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cli/config.h"
#include "svn/client.h"

namespace vantle::cli {

struct runFlags;

// How the copy's previous sync ended, as its journal tells: with a word of its own, with a failure,
// or cut off without a word (killed, or the machine went down).
enum class PreviousRun { ended, failed, cutOff };

// Refuses a damaged copy, stages local removals, updates, adds new files and commits it all.
// Writes svn's output and "clean" or "committed N" to standard output. What an earlier run left
// unfinished is finished first (see sync_resume.h).
Error syncWorkingCopy(const Context& ctx, svn::Client& client, const std::string& path,
                      const std::string& message, PreviousRun previous = PreviousRun::ended);

// The road of sync -nwc: publishing a plain directory without a working copy.
int cmdSyncNoWC(const workingCopySpec& wc, const Config& cfg, const runFlags& flags);

}  // namespace vantle::cli
