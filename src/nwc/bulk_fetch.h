// Many remote contents in one pass instead of one svn cat each. When many listed files miss the
// digest cache (a first run against a repository that others filled, a lost cache), the head is
// exported once into the spool and its translating properties are read once. A file that carries
// none of svn:keywords, svn:eol-style and svn:special comes out of the export as its untranslated
// content, which is exactly what svn cat gives for it: its digest enters the cache and its
// exported copy may stand in for a download. A file that carries one of them keeps svn cat.
//
// Nothing here can fail a run: too little free space in the spool, a failed property query or a
// failed export leave every file to svn cat, as if the pass had not been tried.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "nwc/digest_cache.h"
#include "nwc/remote.h"

namespace vantle::nwc {

// Where a pass may put the head and how svn names the root in its reports.
struct nwcBulkPlace {
  std::string spool;
  std::string svnRoot;  // `nwcHead::url`
};

// At most this many files to fetch keep svn cat: a pass costs two svn runs and the whole head.
inline constexpr std::size_t kFewMisses = 8;
// A pass is worth fetching this many bytes beyond the wanted files' own for each svn cat saved.
inline constexpr std::int64_t kBytesPerSavedCat = std::int64_t{8} << 20;

class nwcBulkFetch {
 public:
  struct Copy {
    std::string path;    // the exported file, in the spool
    std::string digest;  // SHA-256 of its bytes
  };

  nwcBulkFetch() = default;
  nwcBulkFetch(nwcBulkFetch&& other) noexcept;
  nwcBulkFetch& operator=(nwcBulkFetch&& other) noexcept;
  nwcBulkFetch(const nwcBulkFetch&) = delete;
  nwcBulkFetch& operator=(const nwcBulkFetch&) = delete;
  // Removes the export from the spool.
  ~nwcBulkFetch();

  // Fetches the listed files `wanted` of the head at `rev` in one pass when they are many enough
  // and the spool has room for the head as the listing sizes it; their digests enter `cache`,
  // which also learns which files of the head carry svn:keywords.
  static nwcBulkFetch fetch(const Context& ctx, const nwcRemote& remote, std::int64_t rev,
                            const nwcListing& head, const std::vector<std::string>& wanted,
                            const nwcBulkPlace& place, nwcDigestCache& cache);

  // The exported copy of `rel` when its bytes are what svn cat gives; null otherwise.
  const Copy* copyOf(const std::string& rel) const;
  // The head's files that carry a translating property, when the pass read them.
  const nwcTranslations* translations() const {
    return translations_ ? &*translations_ : nullptr;
  }
  // Removes the export now.
  void release();

 private:
  std::string dir_;  // empty when nothing was exported
  std::map<std::string, Copy> copies_;
  std::optional<nwcTranslations> translations_;  // kept when the export is released
};

// Bytes free for this user on the file system that holds `dir`.
Outcome<std::int64_t> freeBytes(const std::string& dir, std::int64_t* blockSize = nullptr);

}  // namespace vantle::nwc
