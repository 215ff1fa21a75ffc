// Spool selection and space checks. An upload's source is copied once into a spool on a local
// volume, so before it is created the client reserves the source's size on the volume that fits
// best; before a capture and before a confirmed download it checks that the target file system
// has room for the bytes still to be written plus a safety margin.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace vantle::zarar {

struct Operation;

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

}  // namespace vantle::zarar
