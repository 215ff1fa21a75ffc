// The initial import: the operation's local content becomes the new repository's first
// revisions. The content directory is checked out over (a working copy of the empty repository
// appears around the files), then its directories and files are scheduled and committed in
// bounded batches. An interrupted import resumes from what the working copy's status shows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provisioning/initial_svn.h"
#include "provisioning/operation.h"
#include "provisioning/store.h"

namespace vantle::provisioning {

// Bounds of one commit; both at least 1. A single file larger than MaxBatchBytes goes alone.
struct ImportLimits {
  std::int64_t MaxBatchFiles = 0;
  std::int64_t MaxBatchBytes = 0;
};

struct ImportProgress {
  std::int64_t FilesDone = 0;
  std::int64_t FilesTotal = 0;
  std::int64_t BytesSent = 0;
  std::int64_t BytesTotal = 0;
};

using ImportProgressFunc = std::function<void(const ImportProgress&)>;

// Runs the import for the INITIAL_COMMIT request (registering it when new) and records the
// published head revision and path count. Any failure after the request is registered is also
// recorded in the store as "INITIAL_IMPORT_FAILED", so the next attempt starts a new request.
Outcome<Operation> PublishInitialSnapshotWithProgress(const Context& ctx, Store& store,
                                                     const std::string& operationID,
                                                     const std::string& requestID, InitialSVN& svn,
                                                     ImportLimits limits,
                                                     const ImportProgressFunc& progress = {});

// Relative path (cleaned) to svn's item status, for the paths that a status report lists.
using StatusMap = std::map<std::string, std::string>;

// Whether a parent of the path (the root excluded) is unversioned or scheduled for addition.
bool hasUnversionedAncestor(const std::string& path, const StatusMap& status);

// Schedules, in one add, the paths that are unversioned and those below an unversioned or
// added directory; records them as "added".
Error addUnversioned(const Context& ctx, InitialSVN& svn, const std::string& root,
                     const std::vector<std::string>& paths, StatusMap& status);

}  // namespace vantle::provisioning
