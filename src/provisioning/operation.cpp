/*
 * Defines the stored JSON form of an operation and the rules a record must meet. The jsonRecord
 * tables map members to keys, and validateOperation compares a record with the constant lists of
 * states, request types and statuses, stopping at the first mismatch. The store runs that check
 * after decoding a file and again before writing one, so a rule tightened here also makes older
 * records that break it impossible to load.
 */
#include "provisioning/operation.h"

#include <algorithm>
#include <array>

#include "base/quote.h"
#include "base/uuid.h"

namespace vantle::provisioning {
namespace {

// The full set of states a record may hold. A state added to the header but not here is refused by
// validateOperation, so an operation could be neither saved nor loaded in it.
constexpr std::array<std::string_view, 12> kStates = {
    state::LocalValidated,
    state::StoragePreflightRequested,
    state::StorageApproved,
    state::StoragePreflightFailed,
    state::ProvisioningRequested,
    state::RepositoryRequestFailed,
    state::RepositoryReady,
    state::InitialCommitInProgress,
    state::InitialCommitFailed,
    state::InitialSnapshotPublished,
    state::Active,
    state::Abandoned,
};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// In these states the record must carry both RepoID and RepoURL. A failed import is among them
// because its retry goes to the repository already created.
constexpr std::array<std::string_view, 6> kNeedRepository = {
    state::RepositoryReady,
    state::InitialCommitInProgress,
    state::InitialCommitFailed,
    state::InitialSnapshotPublished,
    state::Active,
    state::Abandoned,
};
// A failed import is absent here, since it can fail before any revision has been recorded.
constexpr std::array<std::string_view, 2> kNeedRevision = {state::InitialSnapshotPublished,
                                                           state::Active};
constexpr std::array<std::string_view, 3> kRequestTypes = {
    control::StoragePreflight, control::CreateRepository, control::InitialCommit};
constexpr std::array<std::string_view, 3> kRequestStatuses = {request::Pending, request::OK,
                                                              request::Failed};

}  // namespace

const JsonRecord<RequestRecord>& RequestRecord::jsonRecord() {
  static const JsonRecord<RequestRecord> record{
      member("type", &RequestRecord::Type),
      member("status", &RequestRecord::Status),
      member("result_digest", &RequestRecord::ResultDigest, JsonPresence::OmitEmpty),
      member("error", &RequestRecord::Error, JsonPresence::OmitEmpty),
  };
  return record;
}

// The key strings are the on-disk format: after renaming one, the value in an existing file would
// no longer be found under the new key.
const JsonRecord<Operation>& Operation::jsonRecord() {
  static const JsonRecord<Operation> record{
      member("schema", &Operation::Schema),
      member("operation_id", &Operation::OperationID),
      member("client_id", &Operation::ClientID),
      member("local_path", &Operation::LocalPath),
      member("name", &Operation::Name),
      member("state", &Operation::State),
      member("repo_id", &Operation::RepoID, JsonPresence::OmitEmpty),
      member("repo_url", &Operation::RepoURL, JsonPresence::OmitEmpty),
      member("revision", &Operation::Revision, JsonPresence::OmitEmpty),
      member("paths", &Operation::Paths, JsonPresence::OmitEmpty),
      member("snapshot_bytes", &Operation::SnapshotBytes, JsonPresence::OmitEmpty),
      member("snapshot_paths", &Operation::SnapshotPaths, JsonPresence::OmitEmpty),
      member("requests", &Operation::Requests, JsonPresence::OmitEmpty),
      member("created_at", &Operation::CreatedAt),
      member("updated_at", &Operation::UpdatedAt),
  };
  return record;
}

Error validateOperation(const Operation& op) {
  if (op.Schema != OperationSchema) {
    return Error::New("unsupported provisioning schema " + quote(op.Schema));
  }
  if (auto id = parseUuid(op.OperationID); !id) return wrap("invalid operation_id", id.error());
  if (op.ClientID.empty() || op.Name.empty() || !op.LocalPath.starts_with('/')) {
    return Error::New("invalid provisioning identity or path");
  }
  if (!oneOf(kStates, op.State)) {
    return Error::New("unsupported provisioning state " + quote(op.State));
  }
  if (oneOf(kNeedRepository, op.State) && (op.RepoID.empty() || op.RepoURL.empty())) {
    return Error::New(fmt::format("state {} requires repository identity", op.State));
  }
  // Zero counts as a published revision, but only for an empty import, since revision 0 of a
  // Subversion repository holds no content: Revision 0 with Paths 0 passes, Revision 0 with Paths
  // 3 is refused.
  if (oneOf(kNeedRevision, op.State)) {
    if (op.Revision < 0) {
      return Error::New(fmt::format("state {} requires published revision", op.State));
    }
    if (op.Revision == 0 && op.Paths != 0) {
      return Error::New(fmt::format("state {} has non-empty revision-zero snapshot", op.State));
    }
  }
  // Completed requests stay in the map and are checked too, so one malformed old entry makes the
  // whole record invalid.
  for (const auto& [id, rec] : op.Requests) {
    if (!parseUuid(id)) return Error::New("invalid stored request_id " + quote(id));
    if (!oneOf(kRequestTypes, rec.Type)) {
      return Error::New("invalid stored request type " + quote(rec.Type));
    }
    if (!oneOf(kRequestStatuses, rec.Status)) {
      return Error::New("invalid stored request status " + quote(rec.Status));
    }
  }
  return {};
}

std::string encodeOperation(const Operation& op) { return encodeJson(op, JsonLayout::Indented); }

}  // namespace vantle::provisioning
