// The dump-load job: what one resumable import was started with and how far it got, kept as
// "job.json" in the import's private state directory, and the carrier, the copy of the dump
// that becomes the new repository's first commit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record.h"

namespace vantle::provisioning {

inline constexpr std::string_view DumpJobSchema = "vantle.cli-dump-load/v1";

struct dumpJob {
  std::string Schema;
  std::string OperationID;  // also the provisioning operation's identifier
  std::string Profile;
  std::string Source;
  std::string Target;
  std::string Name;
  std::string SHA256;  // of the carrier copy, once complete
  std::string RepoURL;
  std::string NewUUID;
  bool Complete = false;

  static const JsonRecord<dumpJob>& jsonRecord();
};

// The flags a job is bound to; a state directory serves one import only.
struct dumpJobKey {
  std::string profile, source, target, name;
};

// Where the import keeps its files inside the state directory.
std::string dumpJobPath(const std::string& state);
std::string dumpCarrierDir(const std::string& state);
std::string dumpCarrierFile(const std::string& state);

// The stored job of this import, or a new one when the state directory holds nothing but its
// lock and the target does not exist yet.
Outcome<dumpJob> loadOrCreateDumpJob(const std::string& state, const dumpJobKey& key);

// Replaces "job.json" whole.
Error saveDumpJob(const std::string& state, const dumpJob& job);

// Bytes copied so far and the dump's size, reported as the carrier copy goes on.
using CopyProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// Copies the dump into the carrier with its digest (recorded in the job), or re-checks a copy
// made by an earlier run against the recorded digest. Returns the carrier's size.
Outcome<std::int64_t> prepareDumpCarrier(const std::string& state, dumpJob& job,
                                         const CopyProgress& progress = {});

}  // namespace vantle::provisioning
