// Copies of local files taken for a commit. A snapshot proves that what it copied is one
// consistent version of the file: the file is the same one before, at and after the copy, with
// the same size and modification time, or the snapshot fails.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vantle::nwc {

// SHA-256 of the file's content, 64 lower-case hexadecimal characters.
Outcome<std::string> hashNWCFile(const std::string& path);

// Copies `source` into the new file `target` (created exclusively, mode 0600, flushed) and
// returns the digest of the copied bytes. With `flush` false the target is closed unflushed and
// the caller flushes it with flushNWCFiles before relying on it.
Outcome<std::string> snapshotNWCFile(const std::string& source, const std::string& target,
                                     bool flush = true);

// Flushes every file of `paths` to stable storage, each with its own flush, several at a time:
// the file system then commits concurrent flushes together instead of one after another. Returns
// the failure of the first file in the given order that failed, if any.
Error flushNWCFiles(const std::vector<std::string>& paths);

#if defined(VANTLE_TEST_HOOKS) && VANTLE_TEST_HOOKS
// Test seam: when set, called with the source path once the source is open and the target is
// created, right before the copy, so that a test can change the file at exactly that moment.
extern std::function<void(const std::string& source)> beforeSnapshotCopy;
#endif

}  // namespace vantle::nwc
