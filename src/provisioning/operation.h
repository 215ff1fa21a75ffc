// The durable record of one repository-creation operation: where its state machine stands,
// what the server said it created, what the initial import published, and a ledger of every
// control request sent for it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record.h"
#include "base/timestamp.h"
#include "control/envelope.h"

namespace vantle::provisioning {

inline constexpr std::string_view OperationSchema = "vantle.provisioning/v1";

namespace state {
inline constexpr std::string_view LocalValidated = "local_validated";
inline constexpr std::string_view StoragePreflightRequested = "storage_preflight_requested";
inline constexpr std::string_view StorageApproved = "storage_approved";
inline constexpr std::string_view StoragePreflightFailed = "storage_preflight_failed";
inline constexpr std::string_view ProvisioningRequested = "provisioning_requested";
inline constexpr std::string_view RepositoryRequestFailed = "repository_request_failed";
inline constexpr std::string_view RepositoryReady = "repository_ready";
inline constexpr std::string_view InitialCommitInProgress = "initial_commit_in_progress";
inline constexpr std::string_view InitialCommitFailed = "initial_commit_failed";
inline constexpr std::string_view InitialSnapshotPublished = "initial_snapshot_published";
inline constexpr std::string_view Active = "active";
// Never entered by this program; accepted in a stored record.
inline constexpr std::string_view Abandoned = "abandoned";
}  // namespace state

namespace request {
inline constexpr std::string_view Pending = "pending";
inline constexpr std::string_view OK = "ok";
inline constexpr std::string_view Failed = "error";
}  // namespace request

// One control request of the operation, by request identifier in Operation::Requests.
struct RequestRecord {
  std::string Type;    // STORAGE_PREFLIGHT, CREATE_REPOSITORY or INITIAL_COMMIT
  std::string Status;  // pending, ok or error
  std::string ResultDigest;
  // The server's error, or the local failure of an initial import.
  std::optional<control::ErrorBody> Error;

  static const JsonRecord<RequestRecord>& jsonRecord();
};

struct Operation {
  std::string Schema;
  std::string OperationID;
  std::string ClientID;
  std::string LocalPath;
  std::string Name;
  std::string State;
  std::string RepoID;
  std::string RepoURL;
  std::int64_t Revision = 0;
  std::int64_t Paths = 0;
  std::int64_t SnapshotBytes = 0;
  std::int64_t SnapshotPaths = 0;
  std::map<std::string, RequestRecord> Requests;
  SystemTime CreatedAt;
  SystemTime UpdatedAt;

  static const JsonRecord<Operation>& jsonRecord();
};

// The invariants every stored record meets; the first that fails gives its message.
Error validateOperation(const Operation& op);

// The file form: two-space indentation, requests in key order, one final line feed.
std::string encodeOperation(const Operation& op);

}  // namespace vantle::provisioning
