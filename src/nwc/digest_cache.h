// Remote content digests remembered between runs, so that a file whose node did not change is
// not fetched again to learn its digest.
//
// What `svn cat -r REV URL@REV` prints for a path is fixed by the node the path names at REV,
// and the listing names that node by its last-changed revision. A node keeps that revision
// until its content or properties change, so a digest taken once for (repository, path,
// last-changed revision) holds for every later head that lists the path with the same
// last-changed revision, unless the path itself or a directory above it was added, replaced or
// deleted in between (a copy from elsewhere can bring an older last-changed revision along).
// The cache therefore records the head it was valid at, and the paths that were added, replaced
// or deleted since then take their digests with them.
//
// Files with svn:keywords never enter it: $Author$ and $Date$ expand from revision properties,
// which can be edited without giving the node a new last-changed revision. A digest of svn cat's
// output therefore enters only once the run knows the node carries no svn:keywords, from the
// head's properties, or when the output holds no "$" (every expanded keyword is delimited by
// "$", so such output cannot depend on keywords). Digests of other bytes enter only when those
// bytes are the node's untranslated content, which is what svn cat gives for a node without
// svn:keywords, svn:eol-style and svn:special: a file exported from such a node, or the bytes the
// program itself just committed to a path that it knows carries none of the three. An entry
// remembers whether its node is known to carry none of them ("plain"), since a later commit of
// new bytes to the path keeps the node's properties.
//
// One file per working-copy identifier, "<id>.nwc-digests" in the journal directory, written
// whole through the durable writer with mode 0600. Losing it costs time only: a file that cannot
// be read, is damaged, or belongs to another repository is discarded whole, with a warning, and
// never trusted in part; one of the earlier format, which may hold digests of keyword-expanded
// files, is dropped silently.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "nwc/remote.h"

namespace vantle::nwc {

// Receives one line of text for the user when a cache is discarded.
using nwcWarn = std::function<void(std::string_view)>;

class nwcDigestCache {
 public:
  // "<journalDir>/<id>.nwc-digests".
  static std::string pathFor(const std::string& journalDir, const std::string& id);

  // The cache of `path` for the repository with this UUID and root. A missing file gives an
  // empty cache silently; one that cannot be read or decoded, or that was written for another
  // repository or a later head than `head`, gives an empty cache and a warning.
  static nwcDigestCache load(const std::string& path, const std::string& uuid,
                             const std::string& root, std::int64_t head, const nwcWarn& warn);

  // Drops every digest at or below one of `paths` (added, replaced or deleted after the head
  // the cache was valid at) and makes the cache valid at `head`. What the run learnt of the
  // properties of the earlier head no longer holds at another one.
  void advance(const std::set<std::string>& paths, std::int64_t head);
  // The same over the program's own commit, which only put new bytes to `published` and made
  // directories: the properties the run learnt still hold.
  void followOwnCommit(const std::set<std::string>& published, std::int64_t head);
  // Brings the cache to `head` with one history query when paths may have been replaced since
  // the head it is valid at; a failed query leaves it where it was.
  Error catchUp(const Context& ctx, const nwcRemote& remote, std::int64_t head);
  // The head the digests were valid at; -1 for a new cache.
  std::int64_t validAt() const { return validAt_; }
  bool empty() const { return digests_.empty(); }

  // The digest of the path's node with this last-changed revision, when known.
  std::optional<std::string> lookup(const std::string& rel, std::int64_t changed) const;
  // True when the path's node with this last-changed revision is known to carry none of
  // svn:keywords, svn:eol-style and svn:special.
  bool plain(const std::string& rel, std::int64_t changed) const;
  // Keeps the digest of the path's node with this last-changed revision; the caller vouches that
  // it is what svn cat gives and that the node carries no svn:keywords, and with `plain` that
  // it carries none of the three translating properties.
  void remember(const std::string& rel, std::int64_t changed, const std::string& digest,
                bool plain = false);
  // Records that the node is known to carry none of the three, when its digest is kept.
  void knowPlain(const std::string& rel, std::int64_t changed);
  // Keeps the digest of svn cat's own output for the node, once it is known to carry no
  // svn:keywords; `dollar` tells whether the output held a "$". Until the head's properties are
  // known, output with a "$" waits (`unsettled`).
  void rememberCat(const std::string& rel, std::int64_t changed, const std::string& digest,
                   bool dollar);
  // The paths of the head that carry svn:keywords: from now on the others' digests enter at once,
  // and the waiting ones are settled.
  void knowKeywords(const std::set<std::string>& keywordPaths);
  bool keywordsKnown() const { return keywordsKnown_; }
  // Some digest waits for the head's properties.
  bool unsettled() const { return !pending_.empty(); }
  void forget(const std::string& rel) {
    digests_.erase(rel);
    pending_.erase(rel);
  }
  // Drops every digest and makes the cache valid at `head`.
  void clear(std::int64_t head) {
    digests_.clear();
    pending_.clear();
    validAt_ = head;
  }

  // Writes the cache whole, valid at the head given to load or advance.
  Error save() const;

 private:
  struct Digest {
    std::int64_t changed = -1;
    std::string sha256;
    bool plain = false;
  };
  void dropAtOrBelow(const std::set<std::string>& paths);
  std::string path_;
  std::string uuid_;
  std::string root_;
  std::int64_t validAt_ = -1;
  std::map<std::string, Digest> digests_;
  bool keywordsKnown_ = false;
  std::set<std::string> keywordPaths_;
  std::map<std::string, Digest> pending_;  // svn cat output with a "$", properties unknown
};

// The digest of a listed file at `rev`: from the cache when its node is known, else from svn
// cat's output, which the cache then keeps as `rememberCat` allows.
Outcome<std::string> cachedRemoteHash(const Context& ctx, const nwcRemote& remote,
                                     nwcDigestCache& cache, const std::string& rel,
                                     const nwcEntry& entry, std::int64_t rev);

}  // namespace vantle::nwc
