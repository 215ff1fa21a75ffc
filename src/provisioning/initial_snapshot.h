// What a repository's first revisions hold: the scan of a local content root under the built-in
// ignore policy, refusing links and special files, and the re-checks that guard against the
// content changing while it is imported.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vantle::provisioning {

struct SnapshotFile {
  std::string Path;  // relative to the content root, "/" separators
  std::int64_t Size = 0;
};

struct Snapshot {
  std::vector<std::string> Directories;  // by depth, then in byte order
  std::vector<SnapshotFile> Files;       // in byte order of their paths
  std::int64_t TotalBytes = 0;
};

// Every directory and regular file below root (the root itself excluded), leaving out ".svn"
// and ".vantle" at the top and whatever the built-in ignore policy matches, with the whole
// subtree of a left-out directory. A symbolic link or a special file anywhere fails the scan.
Outcome<Snapshot> ScanInitialSnapshot(const std::string& root);

// Passes when root does not exist yet (nothing to import); otherwise the scan's verdict.
Error CheckInitialContent(const std::string& root);

// Refuses a symbolic link at any of the given relative paths, at any of their parents, or at
// the root, each inspected once. Runs right before every scheduling and every commit, so that
// nothing swapped in after the scan leads svn out of the content root.
Error checkInitialPaths(const std::string& root, const std::vector<std::string>& paths);

// The number of "/" in the path.
int pathDepth(const std::string& path);

// The name of a special file's kind in refusals: "named pipe", "socket", "device", or the
// ten-character mode text of its type bits.
std::string fileType(mode_t mode);

}  // namespace vantle::provisioning
