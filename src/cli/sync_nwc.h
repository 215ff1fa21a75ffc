// The road of sync -nwc: publishing a plain directory without a working copy.
#pragma once

#include "cli/run_flags.h"
#include "sync/config.h"

namespace vantle::cli {

int cmdSyncNoWC(const sync::workingCopySpec& wc, const sync::Config& cfg, const runFlags& flags);

}  // namespace vantle::cli
