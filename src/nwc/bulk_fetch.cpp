#include "nwc/bulk_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <utility>

#include "base/sha256.h"
#include "nwc/file_io.h"

namespace vantle::nwc {
namespace {

// Room kept beyond the listed sizes, for svn's own small files and a few expanded keywords. An
// export that still runs out of room fails and leaves the files to svn cat.
constexpr std::int64_t kSpaceReserve = std::int64_t{16} << 20;

std::int64_t roundUp(std::int64_t n, std::int64_t block) {
  return block <= 0 ? n : (n + block - 1) / block * block;
}

// The exported copy's digest, when it is a regular file where the listing has one.
Outcome<std::string> hashExported(const std::string& path) {
  auto file = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return fail(file.error());
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return fail(pathError("fstat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(pathError("open", path, EINVAL));
  Sha256 digest;
  Error err = file->readAll([&](std::string_view chunk) -> Error {
    digest.update(chunk);
    return {};
  });
  if (err) return fail(err);
  return digest.finishHex();
}

void removeTree(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

Outcome<std::int64_t> freeBytes(const std::string& dir, std::int64_t* blockSize) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return fail(pathError("statfs", dir, errno));
  if (blockSize) *blockSize = static_cast<std::int64_t>(st.f_frsize);
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

nwcBulkFetch::nwcBulkFetch(nwcBulkFetch&& other) noexcept
    : dir_(std::exchange(other.dir_, {})),
      copies_(std::move(other.copies_)),
      translations_(std::move(other.translations_)) {}

nwcBulkFetch& nwcBulkFetch::operator=(nwcBulkFetch&& other) noexcept {
  if (this != &other) {
    release();
    dir_ = std::exchange(other.dir_, {});
    copies_ = std::move(other.copies_);
    translations_ = std::move(other.translations_);
  }
  return *this;
}

nwcBulkFetch::~nwcBulkFetch() { release(); }

void nwcBulkFetch::release() {
  removeTree(dir_);
  dir_.clear();
  copies_.clear();
}

const nwcBulkFetch::Copy* nwcBulkFetch::copyOf(const std::string& rel) const {
  auto it = copies_.find(rel);
  return it == copies_.end() ? nullptr : &it->second;
}

nwcBulkFetch nwcBulkFetch::fetch(const Context& ctx, const nwcRemote& remote, std::int64_t rev,
                                 const nwcListing& head, const std::vector<std::string>& wanted,
                                 const nwcBulkPlace& place, nwcDigestCache& cache) {
  nwcBulkFetch none;
  if (wanted.size() <= kFewMisses || place.svnRoot.empty()) return none;

  // The export brings the whole head: worth it only when the bytes beyond the wanted files'
  // own are few next to the svn runs it saves.
  std::int64_t block = 0;
  auto available = freeBytes(place.spool, &block);
  if (!available) return none;
  std::int64_t headBytes = 0, headSpace = 0, wantedBytes = 0;
  for (const auto& [rel, entry] : head) {
    headSpace +=
        roundUp(entry.kind == "file" ? entry.size : 0, block) + (entry.kind == "dir" ? block : 0);
    if (entry.kind == "file") headBytes += entry.size;
  }
  for (const auto& rel : wanted) {
    if (auto it = head.find(rel); it != head.end()) wantedBytes += it->second.size;
  }
  if (headBytes - wantedBytes > static_cast<std::int64_t>(wanted.size()) * kBytesPerSavedCat) {
    return none;
  }
  if (*available < headSpace + block + kSpaceReserve) return none;

  auto translated = remote.translatingProperties(ctx, rev, place.svnRoot);
  if (!translated) return none;
  std::set<std::string> keywordPaths;
  for (const auto& [rel, t] : *translated) {
    if (t.keywords) keywordPaths.insert(rel);
  }
  cache.knowKeywords(keywordPaths);
  // What the cache already knew of the other files' nodes now comes with their properties.
  for (const auto& [rel, entry] : head) {
    if (entry.kind == "file" && !translated->contains(rel)) cache.knowPlain(rel, entry.changed);
  }
  nwcBulkFetch bulk;
  bulk.translations_ = std::move(*translated);
  const nwcTranslations& translations = *bulk.translations_;

  auto dir = makeTempDir(place.spool, ".nwc-export-");
  if (!dir) return bulk;
  bulk.dir_ = *dir;
  const std::string tree = *dir + "/head";
  if (remote.exportTree(ctx, rev, tree).failed()) {
    bulk.release();  // what the export left
    return bulk;
  }

  for (const auto& rel : wanted) {
    auto listed = head.find(rel);
    if (listed == head.end() || listed->second.kind != "file" || translations.contains(rel)) {
      continue;
    }
    std::string path = tree + "/" + rel;
    auto digest = hashExported(path);
    if (!digest) continue;
    cache.remember(rel, listed->second.changed, *digest, /*plain=*/true);
    bulk.copies_.emplace(rel, Copy{std::move(path), std::move(*digest)});
  }
  return bulk;
}

}  // namespace vantle::nwc
