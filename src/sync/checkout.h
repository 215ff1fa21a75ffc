// Creating one configured working copy, or resuming one that an earlier checkout left unfinished.
#pragma once

#include "base/context.h"
#include "base/duration.h"
#include "svn/client.h"
#include "sync/config.h"

namespace vantle::sync {

// Makes the copy's own directory (0700), points PATH at the configured ssh and checks the copy
// out. svn's output comes back with the error, for the caller to show either way.
svn::Output checkoutWorkingCopy(const Context& ctx, const Config& cfg, const workingCopySpec& wc,
                                Duration timeout);

}  // namespace vantle::sync
