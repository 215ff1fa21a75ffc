// The reverse direction of sync -nwc: nothing is committed; the local directory is made to
// match the repository's head. Local entries the head lacks (or has as the other kind) are
// removed, the head's directories are created, and every head file whose local copy is missing
// or differs is written whole, in one step, with mode 0600. Equal files are left untouched.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "nwc/bulk_fetch.h"
#include "nwc/digest_cache.h"
#include "nwc/remote.h"
#include "nwc/result.h"
#include "nwc/source.h"

namespace vantle::nwc {

// Returns the head revision and the counts of files written and paths removed. A failure stops
// where it is; what was already removed or written stays so. A head file whose digest `cache` knows
// and the local file matches is not downloaded; when many others are to be fetched, the head is
// exported in one pass (`svnRoot` is the root as svn names it) and its copies stand in for
// downloads where they hold svn cat's bytes. Every fetched file's digest enters the cache.
Outcome<nwcResult> reverseReconcileNWC(const Context& ctx, std::int64_t rev, const nwcListing& head,
                                       const nwcLocalMap& local, const std::string& source,
                                       const std::string& spool, const nwcRemote& remote,
                                       nwcDigestCache& cache, const std::string& svnRoot);

// Replaces `target` by a copy of `spool` through a temporary file beside it and one rename.
Error replaceNWCFile(const std::string& spool, const std::string& target);

}  // namespace vantle::nwc
