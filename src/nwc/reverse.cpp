/*
 * Makes a local directory match a listed head in three phases: fetch what differs, remove what
 * does not belong, then create directories and write files. The first phase only reads the local
 * files and notes for each head file either that it is equal or which spool file holds its
 * content, so a failed download ends the run before the local tree is touched. Removal precedes
 * creation because a path whose kind changed must be vacated first. The temporary directory and
 * the bulk fetch both have to outlive the write phase, which reads their copies.
 */
#include "nwc/reverse.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "base/fs.h"
#include "base/sha256.h"
#include "foundation/durable.h"
#include "nwc/file_io.h"
#include "nwc/paths.h"
#include "nwc/snapshot.h"

namespace vantle::nwc {
namespace {

// `spool` is empty when the cached digest already matched, since nothing was fetched; it is read
// only while `equal` is false.
struct Download {
  std::string spool;
  bool equal = false;  // the local file already has this content
};

// The digest of what was downloaded, and whether it held a "$" (see nwcDigestCache).
struct Fetched {
  std::string digest;
  bool dollar = false;
};

// Hashes, scans and writes the same chunks, so the digest describes the bytes handed to the file.
// The "$" is a single byte and cannot be split between two chunks.
Outcome<Fetched> download(const Context& ctx, const nwcRemote& remote, std::string_view rel,
                          std::int64_t rev, const std::string& target) {
  auto file = createExclusive(target);
  if (!file) return fail(file.error());
  Sha256 digest;
  bool dollar = false;
  Error copyErr = remote.cat(ctx, rel, rev, [&](std::string_view chunk) {
    digest.update(chunk);
    dollar = dollar || chunk.find('$') != std::string_view::npos;
    return file->write(chunk);
  });
  if (Error err = syncAndClose(*file, copyErr)) return fail(err);
  return Fetched{digest.finishHex(), dollar};
}

}  // namespace

Outcome<nwcResult> reverseReconcileNWC(const Context& ctx, std::int64_t rev, const nwcListing& head,
                                       const nwcLocalMap& local, const std::string& source,
                                       const std::string& spool, const nwcRemote& remote,
                                       nwcDigestCache& cache, const std::string& svnRoot) {
  auto workDir = makeTempDir(spool, ".nwc-reverse-");
  if (!workDir) return fail(workDir.error());
  RemoveOnExit cleanup(*workDir);

  // Files the cache cannot vouch for must be fetched; when they are many, in one pass whose
  // copies stay in the spool until the files are written.
  std::vector<std::string> wanted;
  for (const auto& [rel, entry] : head) {
    if (entry.kind != "file") continue;
    auto it = local.find(rel);
    // This asks only whether a digest is cached, not whether it matches. A file with a known
    // digest but edited local content is not in `wanted`; the loop below downloads it singly
    // unless the bulk fetch has a copy.
    if (it == local.end() || it->second.kind != "file" || !cache.lookup(rel, entry.changed)) {
      wanted.push_back(rel);
    }
  }
  nwcBulkFetch bulk =
      nwcBulkFetch::fetch(ctx, remote, rev, head, wanted, nwcBulkPlace{spool, svnRoot}, cache);

  std::map<std::string, Download> downloads;
  int fetched = 0;
  for (const auto& [rel, entry] : head) {
    if (entry.kind != "file") continue;
    auto it = local.find(rel);
    const bool localFile = it != local.end() && it->second.kind == "file";
    std::optional<std::string> localDigest;
    if (localFile) {
      auto hashed = hashNWCFile(it->second.path);
      if (!hashed) return fail(hashed.error());
      localDigest = std::move(*hashed);
      // `localDigest` is set at this point, so a digest missing from the cache cannot compare
      // equal and the file goes on to be fetched.
      if (cache.lookup(rel, entry.changed) == localDigest) {
        downloads.emplace(rel, Download{"", true});
        continue;
      }
    }
    if (const auto* copy = bulk.copyOf(rel)) {
      // Without a local file `localDigest` holds no value and differs from any digest, so a
      // missing file is always written.
      downloads.emplace(rel, Download{copy->path, localDigest == copy->digest});
      continue;
    }
    // Running numbers ("0.bin", "1.bin") keep the spool flat; a relative path with slashes would
    // need its directories made first.
    std::string target = *workDir + "/" + std::to_string(fetched++) + ".bin";
    auto got = download(ctx, remote, rel, rev, target);
    if (!got) return fail(wrap(fmt::format("download {}", rel), got.error()));
    cache.rememberCat(rel, entry.changed, got->digest, got->dollar);
    downloads.emplace(rel, Download{target, localDigest == got->digest});
  }

  std::vector<std::string> localPaths;
  for (const auto& [rel, entry] : local) localPaths.push_back(rel);
  // The swapped arguments reverse the order to deepest first, since remove() takes a directory
  // only when it is empty: "a/b/c" must go before "a/b", and that before "a".
  std::ranges::sort(
      localPaths, [](const std::string& a, const std::string& b) { return shallowerFirst(b, a); });
  std::size_t removed = 0;
  for (const auto& rel : localPaths) {
    auto listed = head.find(rel);
    // The kind must match too: a local file where the head has a directory is removed here and
    // made anew below.
    if (listed != head.end() && listed->second.kind == local.at(rel).kind) continue;
    const std::string& path = local.at(rel).path;
    // A path that is already gone does not stop the run. A directory that still holds something
    // the local map did not list does, because remove() refuses it.
    if (::remove(path.c_str()) != 0 && errno != ENOENT) {
      return fail(wrap(fmt::format("remove local {}", rel), pathError("remove", path, errno)));
    }
    // A leftover of an interrupted replacement was ours, never the user's: not counted.
    if (local.at(rel).kind != "leftover") ++removed;
  }

  std::vector<std::string> headPaths;
  for (const auto& [rel, entry] : head) headPaths.push_back(rel);
  std::ranges::sort(headPaths, shallowerFirst);
  for (const auto& rel : headPaths) {
    if (head.at(rel).kind != "dir") continue;
    if (Error err = mkdirAll(source + "/" + rel, 0700, BlockedName::Below)) return fail(err);
  }
  std::size_t written = 0;
  for (const auto& rel : headPaths) {
    auto d = downloads.find(rel);
    // Directories have no entry in `downloads`, and equal files are passed over, which keeps their
    // mode and times as they are.
    if (d == downloads.end() || d->second.equal) continue;
    if (Error err = replaceNWCFile(d->second.spool, source + "/" + rel)) {
      return fail(wrap(fmt::format("write local {}", rel), err));
    }
    ++written;
  }
  return nwcResult{
      .kind = nwcResult::Kind::reconciled, .Revision = rev, .Written = written, .Removed = removed};
}

// Copies the spool file instead of renaming it, so the two may lie on different file systems; only
// the temporary file beside the target is renamed.
Error replaceNWCFile(const std::string& spool, const std::string& target) {
  const std::string dir = std::filesystem::path(target).parent_path().string();
  if (Error err = mkdirAll(dir, 0700, BlockedName::Below)) return err;
  auto in = openForReading(spool);
  if (!in) return in.error();

  foundation::WriteOptions options;
  options.tempPrefix = std::string(kNWCTempPrefix);
  options.tempSuffix = "";
  // One attempt without delay: a refused rename is reported at once.
  options.renameAttempts = 1;
  options.retryDelay = Duration::zero();
  // A rename refused while the target is there (a directory in its place, say) means this
  // file system cannot replace it atomically.
  options.renameFailure = [&target](const Error& renameError) {
    struct stat st {};
    // With no target in the way the refusal has some other cause, so the original error is passed
    // on.
    if (::lstat(target.c_str(), &st) != 0) return renameError;
    return Error::Format("atomic replace unavailable for {}", target);
  };
  return foundation::writeStreamAtomic(
      target,
      [&](File& out) { return in->readAll([&](std::string_view c) { return out.write(c); }); },
      0600, options);
}

}  // namespace vantle::nwc
