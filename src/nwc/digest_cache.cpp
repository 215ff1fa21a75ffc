/*
 * Keeps SHA-256 digests of remote files between runs, so that content already hashed needs no new
 * svn cat. load reads the stored file or starts empty; catchUp and followOwnCommit move validAt_
 * to a newer head and drop the paths that were replaced, and save writes the result. A digest
 * answers only for the exact changed revision it was stored with. Content holding a '$' may have
 * expanded keywords, so its digest waits in pending_ until knowKeywords settles it; save leaves
 * waiting digests out.
 */
#include "nwc/digest_cache.h"

#include <fcntl.h>

#include <cerrno>

#include "base/json.h"
#include "base/sha256.h"
#include "foundation/durable.h"
#include "nwc/file_io.h"
#include "nwc/paths.h"

namespace vantle::nwc {
namespace {

constexpr int kFormat = 2;
// Written before files with svn:keywords were kept out; its digests are not trusted.
constexpr int kEarlierFormat = 1;
// A cache larger than this is not one this program wrote for any plausible tree.
constexpr std::size_t kMaxCacheBytes = 256u << 20;

bool lowerHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The character after `top` must be a slash: "a/b" is below "a", "ab" is not.
bool atOrBelow(std::string_view rel, std::string_view top) {
  return rel == top || (rel.size() > top.size() && rel.starts_with(top) && rel[top.size()] == '/');
}

Outcome<std::string> readCapped(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO at this name, and O_NOFOLLOW refuses a
  // symbolic link there.
  auto file = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return fail(file.error());
  // One byte past the limit tells a file that is too large from one that just fits.
  Outcome<std::string> text = file->readUpTo(kMaxCacheBytes + 1);
  if (text && text->size() > kMaxCacheBytes) return fail(Error::New("file too large"));
  return text;
}

}  // namespace

std::string nwcDigestCache::pathFor(const std::string& journalDir, const std::string& id) {
  return journalDir + "/" + id + ".nwc-digests";
}

nwcDigestCache nwcDigestCache::load(const std::string& path, const std::string& uuid,
                                    const std::string& root, std::int64_t head,
                                    const nwcWarn& warn) {
  nwcDigestCache fresh;
  fresh.path_ = path;
  fresh.uuid_ = uuid;
  fresh.root_ = root;
  // An empty cache has no entry that could be stale, so it may count as valid at the head right
  // away.
  fresh.validAt_ = head;
  auto discard = [&](std::string_view why) {
    if (warn) warn(fmt::format("discarding digest cache {}: {}", path, why));
    return fresh;
  };

  auto text = readCapped(path);
  if (!text) {
    // A missing file is the normal first run and gives no warning.
    if (errnoOf(text.error()) == ENOENT) return fresh;
    return discard(text.error().message());
  }
  auto doc = parseJson(*text);
  if (!doc) return discard(doc.error().message());
  const OrderedJson& j = *doc;
  if (j.is_object() && j.contains("format") && j["format"] == kEarlierFormat) return fresh;
  // The order of the tests matters: operator[] on a const object needs an existing key, so each
  // contains comes before the access it guards.
  if (!j.is_object() || !j.contains("format") || j["format"] != kFormat || !j.contains("uuid") ||
      !j["uuid"].is_string() || !j.contains("root") || !j["root"].is_string() ||
      !j.contains("revision") || !j["revision"].is_number_integer() || !j.contains("digests") ||
      !j["digests"].is_object()) {
    return discard("not a digest cache");
  }
  if (j["uuid"].get<std::string>() != uuid || j["root"].get<std::string>() != root) {
    return discard("written for another repository");
  }
  const auto validAt = j["revision"].get<std::int64_t>();
  if (validAt < 0 || validAt > head)
    return discard("written for a later head than the repository's");

  // Entries go into a copy, so that a damaged one found halfway makes discard return the still
  // empty `fresh` and not a half-filled cache.
  nwcDigestCache cache = fresh;
  cache.validAt_ = validAt;
  for (const auto& [rel, d] : j["digests"].items()) {
    if (!safeNWCRel(rel) || !d.is_object() || !d.contains("changed") ||
        !d["changed"].is_number_integer() || !d.contains("sha256") || !d["sha256"].is_string()) {
      return discard("damaged entry");
    }
    const auto changed = d["changed"].get<std::int64_t>();
    const auto sha = d["sha256"].get<std::string>();
    // No file can have changed after the revision the cache is valid at.
    if (changed < 0 || changed > validAt || !lowerHexDigest(sha)) return discard("damaged entry");
    bool plain = false;
    // save writes this key only when it is true, so its absence means false.
    if (d.contains("plain")) {
      if (!d["plain"].is_boolean()) return discard("damaged entry");
      plain = d["plain"].get<bool>();
    }
    cache.digests_[rel] = Digest{changed, sha, plain};
  }
  return cache;
}

void nwcDigestCache::dropAtOrBelow(const std::set<std::string>& paths) {
  if (paths.empty()) return;
  auto below = [&](const auto& entry) {
    for (const auto& top : paths) {
      if (atOrBelow(entry.first, top)) return true;
    }
    return false;
  };
  std::erase_if(digests_, below);
  // A waiting digest of a replaced path would otherwise enter digests_ later through knowKeywords.
  std::erase_if(pending_, below);
}

void nwcDigestCache::advance(const std::set<std::string>& paths, std::int64_t head) {
  dropAtOrBelow(paths);
  // The keyword set describes one head only. Once the head moves, rememberCat must go back to
  // judging by '$'.
  if (head != validAt_) {
    keywordsKnown_ = false;
    keywordPaths_.clear();
  }
  validAt_ = head;
}

// Unlike advance, this keeps the keyword knowledge although the head moves.
void nwcDigestCache::followOwnCommit(const std::set<std::string>& published, std::int64_t head) {
  dropAtOrBelow(published);
  validAt_ = head;
}

Error nwcDigestCache::catchUp(const Context& ctx, const nwcRemote& remote, std::int64_t head) {
  if (head == validAt_) return {};
  if (head < validAt_) return Error::New("written for a later head than the repository's");
  // With nothing stored or waiting there is nothing to drop, and the remote query is saved.
  if (empty() && pending_.empty()) {
    advance({}, head);
    return {};
  }
  // Revision validAt_ is already accounted for: a cache at 10 with the head at 15 asks for 11 to
  // 15. If the query fails, entries and validAt_ stay as they were.
  auto replaced = remote.replacedPaths(ctx, validAt_ + 1, head);
  if (!replaced) return replaced.error();
  advance(*replaced, head);
  return {};
}

std::optional<std::string> nwcDigestCache::lookup(const std::string& rel,
                                                  std::int64_t changed) const {
  auto it = digests_.find(rel);
  if (it == digests_.end() || changed < 0 || it->second.changed != changed) return std::nullopt;
  return it->second.sha256;
}

bool nwcDigestCache::plain(const std::string& rel, std::int64_t changed) const {
  auto it = digests_.find(rel);
  return it != digests_.end() && changed >= 0 && it->second.changed == changed && it->second.plain;
}

void nwcDigestCache::remember(const std::string& rel, std::int64_t changed,
                              const std::string& digest, bool plain) {
  // The same bounds that load checks. An entry outside them would make the next load discard the
  // whole file as damaged.
  if (changed < 0 || changed > validAt_) return;
  // Replaces the whole entry, so an earlier plain mark survives only if the caller passes it
  // again.
  digests_[rel] = Digest{changed, digest, plain};
}

// Only marks an entry that exists for this very revision; it never adds one, since no digest is at
// hand.
void nwcDigestCache::knowPlain(const std::string& rel, std::int64_t changed) {
  auto it = digests_.find(rel);
  if (it != digests_.end() && it->second.changed == changed) it->second.plain = true;
}

// Once the keyword paths are known they decide alone, and `dollar` is ignored. Before that,
// content without a '$' cannot hold an expanded keyword and is stored at once, while the rest
// waits.
void nwcDigestCache::rememberCat(const std::string& rel, std::int64_t changed,
                                 const std::string& digest, bool dollar) {
  if (keywordsKnown_) {
    if (!keywordPaths_.contains(rel)) remember(rel, changed, digest);
    return;
  }
  if (!dollar) {
    remember(rel, changed, digest);
  } else if (changed >= 0 && changed <= validAt_) {
    pending_[rel] = Digest{changed, digest};
  }
}

void nwcDigestCache::knowKeywords(const std::set<std::string>& keywordPaths) {
  keywordsKnown_ = true;
  keywordPaths_ = keywordPaths;
  // With "a" and "b" waiting and "b" in the set, "a" moves to digests_ and "b" is dropped by the
  // clear below.
  for (const auto& [rel, d] : pending_) {
    if (!keywordPaths_.contains(rel)) remember(rel, d.changed, d.sha256);
  }
  pending_.clear();
  // Whatever an earlier run learnt of these paths came from other nodes; drop it all the same.
  for (const auto& rel : keywordPaths_) digests_.erase(rel);
}

Error nwcDigestCache::save() const {
  OrderedJson j = OrderedJson::object();
  j["format"] = kFormat;
  j["uuid"] = uuid_;
  j["root"] = root_;
  j["revision"] = validAt_;
  OrderedJson digests = OrderedJson::object();
  for (const auto& [rel, d] : digests_) {
    digests[rel] = OrderedJson{{"changed", d.changed}, {"sha256", d.sha256}};
    if (d.plain) digests[rel]["plain"] = true;
  }
  j["digests"] = std::move(digests);
  foundation::WriteOptions options;
  options.tempPrefix = ".nwc-digests-";
  return foundation::writeBytesAtomic(path_, dumpJson(j, JsonLayout::Compact) + "\n", 0600,
                                      options);
}

// `entry` must come from the listing at `rev`, because its changed revision becomes the key for
// content read at `rev`. A failed cat returns before rememberCat, so the digest of partial content
// is never stored.
Outcome<std::string> cachedRemoteHash(const Context& ctx, const nwcRemote& remote,
                                      nwcDigestCache& cache, const std::string& rel,
                                      const nwcEntry& entry, std::int64_t rev) {
  if (auto known = cache.lookup(rel, entry.changed)) return *known;
  Sha256 digest;
  bool dollar = false;
  Error err = remote.cat(ctx, rel, rev, [&](std::string_view chunk) -> Error {
    digest.update(chunk);
    // A single byte cannot be split between two chunks, so testing each chunk alone misses no '$'.
    dollar = dollar || chunk.find('$') != std::string_view::npos;
    return {};
  });
  if (err) return fail(err);
  std::string hex = digest.finishHex();
  cache.rememberCat(rel, entry.changed, hex, dollar);
  return hex;
}

}  // namespace vantle::nwc
