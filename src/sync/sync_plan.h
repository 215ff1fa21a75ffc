// Deciding what a sync publishes: which paths are new, which are committed, and which working
// copy states refuse a commit altogether.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "svn/client.h"

namespace vantle::sync {

struct SyncPlan {
  std::vector<std::string> newPaths;
  std::vector<std::string> commitPaths;
};

Outcome<SyncPlan> syncPlan(const std::vector<svn::StatusEntry>& entries);

// Every path that has no ancestor in the list, in order.
std::vector<std::string> topLevelPaths(const std::vector<std::string>& paths);

// The files below the new paths (relative to root), in walk order. A new directory whose tree
// holds no file is listed itself, so that it is added and committed like any other new path.
Outcome<std::vector<std::string>> expandUnversioned(const std::string& root,
                                                    const std::vector<std::string>& newPaths);

}  // namespace vantle::sync
