/*
 * Decides where a new upload's spool goes and whether a volume has room. A selection takes the
 * candidates' free bytes, subtracts what unfinished uploads have reserved but not yet written,
 * drops those that cannot hold the size plus the margin, and ranks the rest. Reservations are not
 * kept in memory: they are recomputed from the stored records and the files on disk, so they
 * outlast a restart. That is why the record must be saved before the next selection begins.
 */
#include "zarar/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/text.h"
#include "foundation/portable_path.h"
#include "foundation/private_file.h"
#include "zarar/store.h"

namespace vantle::zarar {
namespace {

constexpr std::int64_t kMinimumMargin = 67108864;  // 64 MiB

// A candidate that has room: remaining is what the upload would leave free, margin included;
// distinct means its device is known to differ from the source's.
struct ranked {
  spoolCandidate candidate;
  std::int64_t remaining = 0;
  bool distinct = false;
};

// The system's identification of a source's volume: this program knows none, so the selection
// never prefers another device over the source's own.
Outcome<std::array<std::string, 3>> systemSourceIdentity(const std::string&) {
  return std::array<std::string, 3>{};
}

}  // namespace

// The two limits meet at 1280 MiB: 1 GiB keeps 64 MiB free, 10 GiB keeps 512 MiB.
std::int64_t safetyMargin(std::int64_t n) { return std::max(kMinimumMargin, n / 20); }

Outcome<std::int64_t> filesystemAvailable(const std::string& path) {
  struct statvfs st {};
  std::string cleaned = foundation::cleanPath(path);
  if (::statvfs(cleaned.c_str(), &st) != 0) return fail(pathError("statfs", cleaned, errno));
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
  unsigned long long size = st.f_bsize;
  unsigned long long blocks = st.f_bavail;
  // Dividing first keeps the product from wrapping: with 4096-byte blocks, 2^51 of them would
  // already be one byte past the largest int64.
  if (size != 0 && blocks > kMax / size) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(size * blocks);
}

Error ensureSpace(const std::string& path, std::int64_t bytes) {
  if (bytes < 0) return Error::New("Zarar space requirement is invalid");
  std::string at = foundation::cleanPath(path);
  // A capture asks before its directory exists, so missing levels are climbed: for /a/b/c with
  // only /a present, /a is measured. Errors other than ENOENT end the walk, and a path that is its
  // own parent stops it at the top.
  for (;;) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) break;
    if (errno != ENOENT) return pathError("stat", at, errno);
    std::string parent = foundation::parentDir(at);
    if (parent == at) return Error::New("Zarar filesystem root is unavailable");
    at = parent;
  }
  Outcome<std::int64_t> available = filesystemAvailable(at);
  if (!available) return available.error();
  std::int64_t margin = safetyMargin(bytes);
  if (*available - margin >= bytes) return {};
  return Error::Format("insufficient space for Zarar: available={} required={} safety={}",
                       *available, bytes, margin);
}

std::int64_t spoolAllocatedBytes(const std::string& spoolDir) {
  DIR* dir = ::opendir(spoolDir.c_str());
  if (dir == nullptr) return 0;
  std::int64_t total = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    // The spool directory may also be the record's directory, so state files there must not count
    // as payload.
    if (name != "payload.ready" && !name.starts_with(".capture-")) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) total += st.st_size;
  }
  ::closedir(dir);
  return total;
}

std::string effectiveSpoolRoot(const Operation& op, const std::string& root) {
  return foundation::cleanPath(op.SpoolRoot.empty() ? root : op.SpoolRoot);
}

Spool::Spool(const Store& store, CandidatesFn candidates, SourceIdentityFn sourceIdentity)
    : store_(store),
      candidates_(std::move(candidates)),
      sourceIdentity_(std::move(sourceIdentity)) {}

Error Spool::reserve(const std::string& sourcePath, std::int64_t size,
                     const std::function<Error(const spoolSelection&)>& create) {
  // Held while create runs, so create must not call reserve again: the mutex is not recursive.
  std::lock_guard lock(mu_);
  Outcome<spoolSelection> selected = selectSpool(sourcePath, size);
  if (!selected) return selected.error();
  return create(*selected);
}

Outcome<std::int64_t> Spool::outstandingReservations(const std::string& volumeID) const {
  Outcome<std::vector<Operation>> ops = store_.List();
  if (!ops) return fail(ops.error());
  std::int64_t sum = 0;
  for (const Operation& op : *ops) {
    if (op.Direction != DirectionPut || op.SpoolVolumeID != volumeID || op.ReservedBytes <= 0 ||
        Terminal(op.State)) {
      continue;
    }
    // Bytes already in the spool are missing from the volume's free space already.
    std::int64_t written = spoolAllocatedBytes(store_.spoolDir(op));
    // 100 MiB reserved with 30 MiB captured adds 70 MiB. An upload that has written its full
    // reservation adds nothing, and never a negative amount that would hide another's claim.
    if (written < op.ReservedBytes) sum += op.ReservedBytes - written;
  }
  return sum;
}

Outcome<spoolSelection> Spool::selectSpool(const std::string& sourcePath, std::int64_t size) const {
  std::vector<spoolCandidate> candidates;
  if (candidates_) {
    Outcome<std::vector<spoolCandidate>> listed = candidates_(sourcePath);
    if (!listed) return fail(listed.error());
    candidates = std::move(*listed);
  } else {
    Outcome<std::int64_t> available = filesystemAvailable(store_.root());
    if (!available) return fail(available.error());
    std::string root = foundation::cleanPath(store_.root());
    // The root path doubles as volume and device ID, so reservations match by that path.
    candidates.push_back({root, root, root, *available});
  }
  if (candidates.empty()) {
    return fail(Error::New("no eligible local volume is available for Zarar spool"));
  }
  Outcome<std::array<std::string, 3>> source =
      sourceIdentity_ ? sourceIdentity_(sourcePath) : systemSourceIdentity(sourcePath);
  if (!source) return fail(wrap("identify Zarar source volume", source.error()));
  const std::string& sourceDevice = (*source)[2];

  std::int64_t margin = safetyMargin(size);
  std::vector<ranked> fitting;
  for (spoolCandidate c : candidates) {
    c.Root = foundation::cleanPath(c.Root);
    // Reservations are matched by VolumeID, so a candidate without one cannot be accounted for.
    if (!c.Root.starts_with('/') || trimSpace(c.VolumeID).empty() ||
        trimSpace(c.DeviceID).empty()) {
      continue;
    }
    Outcome<std::int64_t> reserved = outstandingReservations(c.VolumeID);
    if (!reserved) return fail(wrap("read Zarar spool reservations", reserved.error()));
    std::int64_t free = c.Available - *reserved;
    // With 10 GiB available, 4 GiB reserved and a size of 5 GiB, free is 6 GiB; less the 256 MiB
    // margin it still fits, and 1 GiB remains.
    if (free - margin < size) continue;
    bool distinct = !sourceDevice.empty() && sourceDevice != c.DeviceID;
    fitting.push_back({c, free - size, distinct});
  }
  if (fitting.empty()) {
    return fail(Error::Format(
        "insufficient space for Zarar spool on eligible local volumes: required={} safety={}", size,
        margin));
  }
  // Another device wins even with less room; then the most remaining space, then the smaller
  // VolumeID.
  std::stable_sort(fitting.begin(), fitting.end(), [](const ranked& a, const ranked& b) {
    if (a.distinct != b.distinct) return a.distinct;
    if (a.remaining != b.remaining) return a.remaining > b.remaining;
    return a.candidate.VolumeID < b.candidate.VolumeID;
  });
  for (const ranked& r : fitting) {
    // A root that cannot be created passes the turn to the next in rank.
    if (foundation::EnsureDir(r.candidate.Root).failed()) continue;
    return spoolSelection{r.candidate.Root, r.candidate.VolumeID, r.candidate.DeviceID, size};
  }
  return fail(Error::New("eligible Zarar spool volumes are not writable"));
}

}  // namespace vantle::zarar
