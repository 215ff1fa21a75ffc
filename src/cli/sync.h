// Bringing a working copy up to date and publishing every local change as one commit.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cli/config.h"
#include "svn/client.h"

namespace vantle::cli {

struct runFlags;

// Refuses a damaged copy, stages local removals, updates, adds new files and commits it all.
// Writes svn's output and "clean" or "committed N" to standard output.
Error syncWorkingCopy(const Context& ctx, svn::Client& client, const std::string& path,
                      const std::string& message);

// The road of sync -nwc: publishing a plain directory without a working copy.
int cmdSyncNoWC(const workingCopySpec& wc, const Config& cfg, const runFlags& flags);

}  // namespace vantle::cli
