// Publishing a scanned source into the repository's head: every new or changed file is copied
// into a private spool and all of them go into one svnmucc commit based on the compared
// revision. Publishing only adds or replaces files and creates their parents; it never deletes.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "nwc/bulk_fetch.h"
#include "nwc/digest_cache.h"
#include "nwc/remote.h"
#include "nwc/result.h"
#include "nwc/source.h"

namespace vantle::nwc {

struct nwcChange {
  std::string rel;    // relative path in the repository
  std::string spool;  // absolute path of the spooled copy
  std::string hash;   // SHA-256 of the spooled bytes
};

// The svnmucc action file: "mkdir" and the escaped path for each directory (in the given
// order), then "put", the spool path and the escaped path for each change; one argument a line.
std::string nwcActions(const std::vector<std::string>& dirs, const std::vector<nwcChange>& changes);

// Publishes what differs from the head at `rev` and returns what it did: nothing (clean), a
// commit, or, when the commit's reply was lost but the head holds every change, a confirmed one.
// Files absent from the head that the history deleted (or that sit below a deleted directory) are
// skipped unless `restore` is set. Remote digests come from `cache` where it knows the node, from
// one pass over the head when many are missing (`svnRoot` is the root as svn names it), else from
// svn cat; after a commit the cache keeps the digests of the bytes put to paths whose nodes
// translate nothing, under the new revision, when svnmucc reported it as the next one.
Outcome<nwcResult> publishNWC(const Context& ctx, std::int64_t rev, const nwcListing& head,
                              const nwcLocalMap& local, const std::string& spool,
                              const std::string& message, const nwcRemote& remote, bool restore,
                              nwcDigestCache& cache, const std::string& svnRoot);

// True when the repository's current head holds every change with exactly its content. With a
// cache, it is brought to that head and remote digests come from it, from one pass over the head
// when many are missing (in `place`), else from svn cat; what is fetched is kept in it.
Outcome<bool> nwcChangesAtHead(const Context& ctx, const std::vector<nwcChange>& changes,
                              const nwcRemote& remote, nwcDigestCache* cache = nullptr,
                              const nwcBulkPlace& place = {});

}  // namespace vantle::nwc
