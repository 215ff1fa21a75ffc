// The run journal (one JSON Lines file per working copy, rotated once at 5 MiB) and the lock that
// keeps a second sync out of a working copy.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "foundation/file_lock.h"

namespace vantle::sync {

inline constexpr long long kJournalRotateBytes = 5 * 1024 * 1024;

Error appendRunLog(const std::string& logDir, std::string_view copy, std::string_view operation,
                   std::string_view stage, bool success);

// The stage word ("started", "complete", "failed") of the last record of `operation` for this
// copy, or empty when there is none or the journal cannot be read. A "started" last means that
// run ended without a word: killed, or the machine went down.
std::string lastRunStage(const std::string& logDir, std::string_view copy,
                         std::string_view operation);

// acquireFileLock on the copy's .svn/vantle-client.lock.
Outcome<foundation::FileLock> acquireCopyLock(const std::string& copyPath);

}  // namespace vantle::sync
