// Spool selection and space checks. An upload's source is copied once into a spool on a local
// volume, so before it is created the client reserves the source's size on the volume that fits
// best; before a capture and before a confirmed download it checks that the target file system
// has room for the bytes still to be written plus a safety margin.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace vantle::zarar {

struct Operation;
class Store;

struct spoolCandidate {
  std::string Root;
  std::string VolumeID;
  std::string DeviceID;
  std::int64_t Available = 0;  // free bytes
};

// What an upload records as its spool binding.
struct spoolSelection {
  std::string Root;
  std::string VolumeID;
  std::string DeviceID;
  std::int64_t ReservedBytes = 0;
};

// The room kept free beside content of n bytes: the larger of 64 MiB and 5 % of n.
std::int64_t safetyMargin(std::int64_t n);

// Passes when the file system of `path` (or of its nearest existing ancestor) has `bytes`
// plus the safety margin free.
Error ensureSpace(const std::string& path, std::int64_t bytes);

// Bytes available to unprivileged users on the file system of the path; the largest int64 when
// the product overflows.
Outcome<std::int64_t> filesystemAvailable(const std::string& path);

// What an upload's spool directory already holds: its spool copy and any capture in progress.
// 0 when the directory cannot be listed.
std::int64_t spoolAllocatedBytes(const std::string& spoolDir);

// The record's spool root when set, else the operation root; cleaned.
std::string effectiveSpoolRoot(const Operation& op, const std::string& root);

// The spool volumes of new uploads: which one takes the next upload, given what the unfinished
// uploads on each have reserved.
class Spool {
 public:
  // Lists the spool candidates for a source path instead of the operation root alone.
  using CandidatesFn =
      std::function<Outcome<std::vector<spoolCandidate>>(const std::string& sourcePath)>;
  // Identifies the volume of a source path; the selection uses the third text, the device.
  using SourceIdentityFn =
      std::function<Outcome<std::array<std::string, 3>>(const std::string& sourcePath)>;

  Spool(const Store& store, CandidatesFn candidates, SourceIdentityFn sourceIdentity);

  // Chooses and creates the spool root of a new upload of `size` bytes and hands it to `create`,
  // which saves the upload's record: selections take turns until that save is done, so that the
  // next one counts this reservation. `create`'s error is returned.
  Error reserve(const std::string& sourcePath, std::int64_t size,
                const std::function<Error(const spoolSelection&)>& create);
  // The selection alone, without the turn-taking of reserve.
  Outcome<spoolSelection> selectSpool(const std::string& sourcePath, std::int64_t size) const;
  // Bytes that unfinished uploads on the volume have reserved but not yet written.
  Outcome<std::int64_t> outstandingReservations(const std::string& volumeID) const;

 private:
  const Store& store_;
  const CandidatesFn candidates_;
  const SourceIdentityFn sourceIdentity_;
  std::mutex mu_;
};

}  // namespace vantle::zarar
