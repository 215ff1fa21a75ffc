/*
 * Copies local files while checking that each source stays the same, unmodified file from the
 * first look to the last, and returns the digest of the copy. Flushing can be split off:
 * snapshotNWCFile() without `flush` only closes its target, and flushNWCFiles() later syncs many
 * such files in parallel.
 */
#include "nwc/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/hashed_copy.h"
#include "base/join_errors.h"
#include "base/sha256.h"
#include "foundation/durable.h"
#include "nwc/file_io.h"

namespace vantle::nwc {

#if defined(VANTLE_TEST_HOOKS) && VANTLE_TEST_HOOKS
// Runs between opening the source and copying it, so a test can change the file in that gap.
std::function<void(const std::string& source)> beforeSnapshotCopy;
#endif

Outcome<std::string> hashNWCFile(const std::string& path) {
  auto digest = sha256File(path);
  if (!digest) return fail(digest.error());
  return digest->hex;
}

Outcome<std::string> snapshotNWCFile(const std::string& source, const std::string& target,
                                     bool flush) {
  struct stat before {};
  if (::lstat(source.c_str(), &before) != 0) {
    return fail(Error::Format("source changed before snapshot: {}: {}", source,
                              pathError("lstat", source, errno).message()));
  }
  // lstat does not follow links, so a symbolic link is refused here like a directory.
  if (!S_ISREG(before.st_mode)) {
    return fail(Error::Format("source changed before snapshot: {}: <nil>", source));
  }

  auto in = openForReading(source);
  if (!in) return fail(in.error());
  struct stat opened {};
  // The path may have been given to another file between lstat and open; device and inode show
  // whether the descriptor holds the file first examined.
  if (::fstat(in->fd(), &opened) != 0 || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino) {
    return fail(Error::Format("source changed while opening: {}", source));
  }

  auto out = createExclusive(target);
  if (!out) return fail(out.error());
#if defined(VANTLE_TEST_HOOKS) && VANTLE_TEST_HOOKS
  if (beforeSnapshotCopy) beforeSnapshotCopy(source);
#endif
  Outcome<HashedCopy> copy;
  if (int injected = foundation::failPoint(target, "write")) {
    copy = fail(pathError("write", target, injected));
  } else {
    copy = copyHashed(*in, *out);
  }
  const Error copyErr = copy ? Error() : copy.error();
  // Without `flush` the target is closed but not synced, so its content may not survive a crash
  // until flushNWCFiles() has run.
  if (Error err = flush ? syncAndClose(*out, copyErr) : joinErrors({copyErr, out->close()})) {
    return fail(err);
  }

  struct stat after {};
  // Compared with the first lstat: a file renamed into place changes the inode, and an edit in
  // place shows in the size or the modification time.
  if (::lstat(source.c_str(), &after) != 0 || after.st_dev != before.st_dev ||
      after.st_ino != before.st_ino || after.st_size != before.st_size ||
      after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    return fail(Error::Format("source changed during snapshot: {}", source));
  }
  return copy->sha256;
}

Error flushNWCFiles(const std::vector<std::string>& paths) {
  // Each worker writes only its own slot, so no lock is needed, and the error returned is the
  // first in the order of `paths`, not in time.
  std::vector<Error> errors(paths.size());
  std::vector<int> injected(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    injected[i] = foundation::failPoint(paths[i], "sync");
  }
  inParallel(paths.size(), kDiskWorkers, [&](std::size_t i) {
    auto file = openFile(paths[i], O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (!file) {
      errors[i] = file.error();
      return;
    }
    Error synced = injected[i] ? pathError("sync", paths[i], injected[i]) : file->sync();
    errors[i] = joinErrors({synced, file->close()});
  });
  for (Error& err : errors) {
    if (err) return err;
  }
  return {};
}

}  // namespace vantle::nwc
