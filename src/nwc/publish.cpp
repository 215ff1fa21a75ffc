#include "nwc/publish.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "base/text.h"
#include "foundation/durable.h"
#include "nwc/file_io.h"
#include "nwc/paths.h"
#include "nwc/snapshot.h"

namespace vantle::nwc {
namespace {

// Confirming a lost reply gets its own time, since the run's own deadline may be what ended
// the commit.
constexpr auto kConfirmTimeout = std::chrono::seconds(30);

std::string_view parentOf(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// True when the path or a directory above it was deleted in the history and is absent now.
bool belowDeleted(std::string_view rel, const nwcListing& head,
                  const std::set<std::string>& deleted) {
  for (std::string_view p = rel; !p.empty(); p = parentOf(p)) {
    std::string key(p);
    if (deleted.contains(key) && !head.contains(key)) return true;
  }
  return false;
}

// Adds every ancestor of `rel` that the head lacks, up to the first one it has.
Error collectMissingParents(std::string_view rel, const nwcListing& head,
                            std::set<std::string>& dirs) {
  for (std::string_view p = parentOf(rel); !p.empty(); p = parentOf(p)) {
    auto it = head.find(std::string(p));
    if (it == head.end()) {
      dirs.emplace(p);
      continue;
    }
    if (it->second.kind == "file") return Error::Format("repository parent {} is a file", p);
    return {};
  }
  return {};
}

Error writeActions(const std::string& path, const std::string& text) {
  auto file = createExclusive(path);
  if (!file) return file.error();
  if (int injected = foundation::failPoint(path, "write")) {
    return syncAndClose(*file, pathError("write", path, injected));
  }
  return syncAndClose(*file, file->write(text));
}

}  // namespace

std::string nwcActions(const std::vector<std::string>& dirs,
                       const std::vector<nwcChange>& changes) {
  std::string text;
  for (const auto& d : dirs) text += "mkdir\n" + encodedNWCRel(d) + "\n";
  for (const auto& c : changes) text += "put\n" + c.spool + "\n" + encodedNWCRel(c.rel) + "\n";
  return text;
}

Outcome<nwcResult> publishNWC(const Context& ctx, std::int64_t rev, const nwcListing& head,
                              const nwcLocalMap& local, const std::string& spool,
                              const std::string& message, const nwcRemote& remote, bool restore,
                              nwcDigestCache& cache, const std::string& svnRoot) {
  const std::string msg(trimSpace(message));
  if (msg.empty()) return fail(Error::New("commit message is empty"));

  std::vector<std::string> files;
  bool someAbsent = false;
  for (const auto& [rel, entry] : local) {
    if (entry.kind != "file") continue;
    files.push_back(rel);
    someAbsent = someAbsent || !head.contains(rel);
  }
  std::set<std::string> deleted;
  if (someAbsent && !restore) {
    auto found = remote.deletedPaths(ctx, rev);
    if (!found) return fail(found.error());
    deleted = std::move(*found);
  }

  // Many digests missing: learn them in one pass. The export leaves the spool before any
  // snapshot is taken, so the copies to publish have the room it had.
  std::optional<nwcTranslations> headTranslations;
  {
    std::vector<std::string> misses;
    for (const auto& rel : files) {
      auto listed = head.find(rel);
      if (listed != head.end() && listed->second.kind == "file" &&
          !cache.lookup(rel, listed->second.changed)) {
        misses.push_back(rel);
      }
    }
    nwcBulkFetch bulk =
        nwcBulkFetch::fetch(ctx, remote, rev, head, misses, nwcBulkPlace{spool, svnRoot}, cache);
    if (bulk.translations()) headTranslations = *bulk.translations();
  }

  auto publishDir = makeTempDir(spool, ".nwc-publish-");
  if (!publishDir) return fail(publishDir.error());
  RemoveOnExit cleanup(*publishDir);

  std::vector<nwcChange> changes;
  std::set<std::string> dirs;
  // Published paths whose node will carry none of the translating properties after the commit,
  // so that svn cat will give exactly the bytes put there.
  std::set<std::string> plain;
  std::size_t skipped = 0;
  for (const auto& rel : files) {
    const std::string& path = local.at(rel).path;
    auto listed = head.find(rel);
    std::string remoteDigest;
    if (listed != head.end()) {
      if (listed->second.kind != "file") {
        return fail(Error::Format("repository path {} is a directory", rel));
      }
      auto localDigest = hashNWCFile(path);
      if (!localDigest) return fail(localDigest.error());
      auto digest = cachedRemoteHash(ctx, remote, cache, rel, listed->second, rev);
      if (!digest) return fail(digest.error());
      if (*localDigest == *digest) continue;
      remoteDigest = std::move(*digest);
    } else if (!restore && belowDeleted(rel, head, deleted)) {
      ++skipped;
      continue;
    }
    if (Error err = collectMissingParents(rel, head, dirs)) return fail(err);

    std::string target = *publishDir + "/" + std::to_string(changes.size()) + ".bin";
    auto snapshot = snapshotNWCFile(path, target, /*flush=*/false);
    if (!snapshot) return fail(snapshot.error());
    if (listed != head.end() && *snapshot == remoteDigest) {
      ::unlink(target.c_str());
      continue;
    }
    // svnmucc's put gives a new path no properties and keeps those of an existing one.
    if (listed == head.end() || cache.plain(rel, listed->second.changed) ||
        (headTranslations && !headTranslations->contains(rel))) {
      plain.insert(rel);
    }
    changes.push_back(nwcChange{rel, target, std::move(*snapshot)});
  }

  if (changes.empty()) {
    return nwcResult{.kind = nwcResult::Kind::clean, .Revision = rev, .SkippedDeleted = skipped};
  }

  // Every copy is on stable storage before the commit; flushed together they cost one wait of
  // the disk for many files instead of one each.
  std::vector<std::string> spooled;
  for (const auto& c : changes) spooled.push_back(c.spool);
  if (Error err = flushNWCFiles(spooled)) return fail(err);
  // The copies go when the publish ends, whatever the outcome; many at a time, like the flushes.
  struct RemoveCopies {
    const std::vector<std::string>& paths;
    ~RemoveCopies() { removeFilesTogether(paths); }
  } removeCopies{spooled};

  std::vector<std::string> ordered(dirs.begin(), dirs.end());
  std::ranges::sort(ordered, shallowerFirst);
  const std::string actionFile = *publishDir + "/actions.txt";
  if (Error err = writeActions(actionFile, nwcActions(ordered, changes))) return fail(err);

  std::set<std::string> published;
  for (const auto& c : changes) published.insert(c.rel);
  std::int64_t newRev = -1;
  Error committed = remote.commit(ctx, rev, msg, actionFile, &newRev);
  if (!committed) {
    if (newRev == rev + 1) {
      // A commit right after the compared head changed nothing but the published paths, so the
      // remaining digests hold at the new head without asking the history; and the bytes just
      // put are what svn cat gives for those paths whose nodes translate nothing.
      cache.followOwnCommit(published, newRev);
      for (const auto& c : changes) {
        if (plain.contains(c.rel)) cache.remember(c.rel, newRev, c.hash, /*plain=*/true);
      }
    } else {
      for (const auto& rel : published) cache.forget(rel);
    }
    return nwcResult{.kind = nwcResult::Kind::published,
                     .Revision = newRev > 0 ? std::optional(newRev) : std::nullopt,
                     .Published = changes.size(),
                     .SkippedDeleted = skipped};
  }
  // Without the reply, whose commit holds the bytes now is not known: nothing of them is kept
  // but what the confirmation itself fetches.
  const std::int64_t before = cache.validAt();
  auto confirmed = nwcChangesAtHead(Context::Background().withTimeout(kConfirmTimeout), changes,
                                    remote, &cache, nwcBulkPlace{spool, svnRoot});
  if (cache.validAt() == before) {
    for (const auto& rel : published) cache.forget(rel);
  }
  if (confirmed && *confirmed) {
    return nwcResult{
        .kind = nwcResult::Kind::confirmed, .Published = changes.size(), .SkippedDeleted = skipped};
  }
  return fail(committed);
}

Outcome<bool> nwcChangesAtHead(const Context& ctx, const std::vector<nwcChange>& changes,
                               const nwcRemote& remote, nwcDigestCache* cache,
                               const nwcBulkPlace& place) {
  auto head = remote.revision(ctx);
  if (!head) return fail(head.error());
  auto listing = remote.list(ctx, *head);
  if (!listing) return fail(listing.error());
  // The cache vouches for nodes only at a head it was brought to; if that fails, svn cat it is.
  if (cache && cache->catchUp(ctx, remote, *head).failed()) cache = nullptr;
  if (cache) {
    std::vector<std::string> misses;
    for (const auto& change : changes) {
      auto it = listing->find(change.rel);
      if (it != listing->end() && it->second.kind == "file" &&
          !cache->lookup(change.rel, it->second.changed)) {
        misses.push_back(change.rel);
      }
    }
    nwcBulkFetch::fetch(ctx, remote, *head, *listing, misses, place, *cache);
  }
  for (const auto& change : changes) {
    auto it = listing->find(change.rel);
    if (it == listing->end() || it->second.kind != "file") return false;
    auto digest = cache ? cachedRemoteHash(ctx, remote, *cache, change.rel, it->second, *head)
                        : remote.remoteHash(ctx, change.rel, *head);
    if (!digest) return fail(digest.error());
    if (*digest != change.hash) return false;
  }
  return true;
}

}  // namespace vantle::nwc
