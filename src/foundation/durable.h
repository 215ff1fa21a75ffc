// Durable writes. A file written here appears under its name only whole and with its data on
// stable storage, so a crash at any moment leaves the target either as it was or as written:
// the bytes go to a fresh temporary file in the target's directory, which is flushed, given its
// mode, and then hard-linked to the target (create-if-absent) or renamed over it (replace);
// finally the directory is flushed. A failed write leaves the target untouched and removes its
// temporary file; only a crash can leave a temporary file behind, and nothing ever reads one.
//
// The writers take plain bytes and never copy them beyond the kernel's write; callers that pass
// secrets zero their own buffers afterwards.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"

namespace vantle::foundation {

// Opens the directory read-only and flushes it to stable storage, so that a link or rename in
// it survives a crash. Errors of the open and the flush are returned; one of the close is not.
Error SyncDirectory(const std::string& dir);

// How a store names its temporary files and how hard it tries the final rename. The defaults
// are those of the activation files.
struct WriteOptions {
  // Temporary files are "<tempPrefix><random part><tempSuffix>" beside the target, created
  // exclusively with mode 0600; a name that is taken is retried with a new random part.
  std::string tempPrefix = ".identity-";
  std::string tempSuffix = ".tmp";
  // Draws the random part; when empty, a random decimal number is used.
  std::function<std::string()> randomPart;
  // Rename attempts of a replacing write; retryDelay is slept after each failed attempt.
  int renameAttempts = 20;
  Duration retryDelay = std::chrono::milliseconds(5);
  // Some stores treat the directory flush after the rename as best effort.
  bool ignoreDirectorySyncError = false;
  // Rewords the failure of a replacing write's final rename; when empty, the rename's own
  // error is returned.
  std::function<Error(const Error& renameError)> renameFailure;
};

// Writes a file's whole content into the open temporary file, from its start, and returns the
// first failure. Called once per write.
using ContentWriter = std::function<Error(File& out)>;

// Renames tempPath over target, trying up to `attempts` times and sleeping `retryDelay` after
// every failed attempt (also the last); returns the last attempt's error.
Error replaceAtomic(const std::string& tempPath, const std::string& target, int attempts = 20,
                    Duration retryDelay = std::chrono::milliseconds(5));

// Creates `path` with `data` and `mode` unless it exists. True when this call created it; false
// without error when the target was already there (possibly made by a concurrent process, of
// which exactly one wins): it is never modified. A file given an owner-only mode (such as 0400)
// is hardened before it appears, so it ends up 0600.
Outcome<bool> writeBytesExclusive(const std::string& path, std::string_view data, unsigned mode,
                                 const WriteOptions& options = {});

// Replaces `path` whole with `data` and `mode`, whether it existed or not; a reader sees either
// the whole old or the whole new file.
Error writeBytesAtomic(const std::string& path, std::string_view data, unsigned mode,
                       const WriteOptions& options = {});

// writeBytesExclusive / writeBytesAtomic of content produced piece by piece, so that a large
// copy need not sit in memory; a failure of `content` is the write's failure.
Outcome<bool> writeStreamExclusive(const std::string& path, const ContentWriter& content,
                                   unsigned mode, const WriteOptions& options = {});
Error writeStreamAtomic(const std::string& path, const ContentWriter& content, unsigned mode,
                        const WriteOptions& options = {});

// writeBytesExclusive / writeBytesAtomic of the record indented by two spaces per level and
// followed by one line feed.
Outcome<bool> writeJSONExclusive(const std::string& path, const OrderedJson& record, unsigned mode,
                                const WriteOptions& options = {});
Error writeJSONAtomic(const std::string& path, const OrderedJson& record, unsigned mode,
                      const WriteOptions& options = {});

// Crash and fault hooks for tests. In builds with VANTLE_TEST_HOOKS (builds with tests), the
// environment variable VANTLE_TEST_CRASH="<target base name>:<point>[:<nth>]" makes the process
// send itself SIGKILL the nth time (default 1) it reaches <point> while writing a file of that
// base name ("*" matches any file; the count is per process). A point is "before-" or "after-"
// followed by one step of the writers, in their order: create, chmod, write, sync, close,
// harden, link (exclusive writes) or rename (replacing writes), syncdir. For example
// "job.json:before-rename" leaves the old job.json and a temporary file; "*:after-syncdir:3"
// stops right after the third completed write.
//
// The second form, "<target base name>:fail-<step>=<errno name>[:<nth>]", makes that step fail
// with the errno instead of running, from the nth time on (a full disk stays full): for example
// "job.json:fail-write=ENOSPC". Named errnos: ENOSPC, EDQUOT, EIO, EROFS, EFBIG. The failure
// reads "<step> <target>: <reason>".
//
// Code with a durable step of its own calls crashPoint and failPoint with its target and point
// the same way. Without VANTLE_TEST_HOOKS both are compiled out and the variable is never read.
#if defined(VANTLE_TEST_HOOKS) && VANTLE_TEST_HOOKS
void crashPoint(std::string_view target, std::string_view point);
// The errno the step is to fail with, or 0 to run it.
int failPoint(std::string_view target, std::string_view step);
#else
inline void crashPoint(std::string_view, std::string_view) {}
inline int failPoint(std::string_view, std::string_view) { return 0; }
#endif

}  // namespace vantle::foundation
