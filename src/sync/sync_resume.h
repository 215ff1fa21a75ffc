// Finishing what an interrupted sync left behind (a kill, a power cut, a full disk), so that the
// next sync completes by itself instead of refusing the copy until someone repairs it by hand.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "svn/client.h"

namespace vantle::sync {

// The pre-update status of the copy, after `svn cleanup` has finished svn's own unfinished work
// (installing what an update had fetched but not yet put in place) when the previous run failed
// or was cut off, or when the copy shows an update cut short ("incomplete"). Before that, the
// files that are not yet installed look missing, like local removals.
Outcome<std::vector<svn::StatusEntry>> statusFinishingSvnWork(const Context& ctx,
                                                              svn::Client& client,
                                                              const std::string& path,
                                                              bool previousRunUnfinished);

// svn's refusal of a copy whose earlier operation left unfinished work.
bool leftSvnWork(const Error& err);

// True when the path is, or lies below, a directory that an interrupted update left unfilled:
// what is missing there was never installed, and is no local removal.
bool notYetInstalled(const std::string& path, const std::vector<std::string>& incompleteDirs);

// A commit that reached the repository while the copy's own record of it did not survive: every
// scheduled change stands in the head with the same content. Then the changes are taken back into
// the copy as the head's, so that the update meets no conflict and nothing is committed twice.
// Returns whether it was such a commit; any other state is left as it is.
Outcome<bool> adoptLandedCommit(const Context& ctx, svn::Client& client, const std::string& path,
                                const std::vector<svn::StatusEntry>& entries);

}  // namespace vantle::sync
