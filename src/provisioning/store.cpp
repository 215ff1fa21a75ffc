/*
 * Keeps each operation as one JSON file named by its identifier and moves it through the state
 * machine. Later changes go through mutate, which loads the record under the mutex, applies a
 * callback and saves only when the encoded form differs; creation loads and saves by itself.
 * Transition rows tell registerRequest and applyResult where a step may start and where it leads.
 * Repeating a call with the same identifiers and data returns the stored operation, while
 * conflicting data is an error. The ticket methods only read, turning the record into the message
 * to send.
 */
#include "provisioning/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/file.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/uuid.h"
#include "control/records.h"
#include "foundation/durable.h"
#include "foundation/portable_path.h"
#include "foundation/private_file.h"

namespace vantle::provisioning {

// One row of the state machine: the request type a step concerns, the states it may start
// from, and where it leads on success and on a server refusal.
struct Transition {
  std::string_view type;
  std::vector<std::string_view> sources;
  std::string_view success;
  // Empty in the rows that register a request, because only applyResult reads it.
  std::string_view failure;
};

namespace {

// An operation holds its requests' digests and the error bodies of three answers, each of which
// the control channel bounded to at most 16 MiB.
constexpr std::size_t kMaxOperationBytes = 64 << 20;

// A type's register row ends in the state its apply row starts from, except for the commit: there
// MarkInitialSnapshotPublished makes the move from initial_commit_in_progress to
// initial_snapshot_published. Each failed state is a source of its register row, which is what
// allows a retry.
const Transition kRequestPreflight{control::StoragePreflight,
                                   {state::LocalValidated, state::StoragePreflightFailed},
                                   state::StoragePreflightRequested,
                                   {}};
const Transition kApplyPreflight{control::StoragePreflight,
                                 {state::StoragePreflightRequested},
                                 state::StorageApproved,
                                 state::StoragePreflightFailed};
// LocalValidated is a source too, so the store accepts a repository request without a preflight,
// though RunCreate asks for the preflight first.
const Transition kRequestRepository{
    control::CreateRepository,
    {state::StorageApproved, state::LocalValidated, state::RepositoryRequestFailed},
    state::ProvisioningRequested,
    {}};
const Transition kApplyRepository{control::CreateRepository,
                                  {state::ProvisioningRequested},
                                  state::RepositoryReady,
                                  state::RepositoryRequestFailed};
const Transition kStartInitialCommit{control::InitialCommit,
                                     {state::RepositoryReady, state::InitialCommitFailed},
                                     state::InitialCommitInProgress,
                                     {}};
// A server refusal leads to the same state as a failed import, so a retry passes through the
// import again under a new request.
const Transition kApplyInitialCommit{control::InitialCommit,
                                     {state::InitialSnapshotPublished},
                                     state::Active,
                                     state::InitialCommitFailed};

bool allowed(const Transition& step, std::string_view current) {
  return std::find(step.sources.begin(), step.sources.end(), current) != step.sources.end();
}

Error transitionError(std::string_view from, std::string_view to) {
  return Error::New(fmt::format("invalid provisioning transition {} -> {}", from, to));
}

}  // namespace

// An absolute root keeps the file locations independent of the working directory. The directory is
// ensured before the store is built, so a failure there yields no store.
vantle::Outcome<std::unique_ptr<Store>> NewStore(const std::string& root, SystemClock clock) {
  if (!root.starts_with('/')) return fail(Error::New("provisioning store root must be absolute"));
  std::string clean = foundation::cleanPath(root);
  if (Error err = foundation::EnsureDir(clean)) return fail(wrap("create provisioning store", err));
  return std::make_unique<Store>(std::move(clean), std::move(clock));
}

// Covers the whole encoded result, not just its status, so applyResult can tell a repeated
// delivery from a different answer to the same request.
std::string resultDigest(const control::Result& result) {
  return sha256Hex(encodeJson(result, JsonLayout::Compact));
}

// Expects an identifier already parsed as a UUID, which load and validateOperation see to; text
// such as "../x" would otherwise name a file outside the root.
std::string Store::pathOf(const std::string& operationID) const {
  return root_ + "/" + operationID + ".json";
}

// The caller must hold mu_. The read error is returned as it is because CreateValidatedSnapshot
// looks for ENOENT in it to recognise a new operation.
vantle::Outcome<Operation> Store::load(const std::string& operationID) {
  if (auto id = parseUuid(operationID); !id) {
    return fail(wrap("operation_id must be UUID", id.error()));
  }
  auto data = readRegularFile(pathOf(operationID), kMaxOperationBytes, Links::Refuse);
  if (!data) return fail(data.error());
  // Members unknown to Operation are dropped here, so the next save writes the record without
  // them.
  auto op = decodeJson<Operation>(*data, UnknownMembers::Ignore);
  if (!op) return fail(wrap("decode provisioning operation", op.error()));
  if (Error err = validateOperation(*op)) return fail(err);
  return op;
}

// The caller must hold mu_. Validation precedes the write, so a change that breaks an invariant
// leaves the earlier file in place; moving to repository_ready with an empty RepoID, for instance,
// stops here.
Error Store::save(const Operation& op) {
  if (Error err = validateOperation(op)) return err;
  foundation::WriteOptions options;
  // Each write gets its own temporary name, the record's name followed by a random UUID and
  // ".tmp". load opens only the plain ".json" name, so a leftover temporary file is not taken for
  // a record.
  options.tempPrefix = op.OperationID + ".json.";
  options.tempSuffix = ".tmp";
  options.randomPart = [] { return Uuid::random().str(); };
  // With a single attempt, a failed rename is reported at once instead of holding mu_ through
  // retries.
  options.renameAttempts = 1;
  options.retryDelay = Duration::zero();
  options.ignoreDirectorySyncError = true;
  return foundation::writeBytesAtomic(pathOf(op.OperationID), encodeOperation(op), 0600, options);
}

// One read-modify-write cycle under mu_. The callback edits a loaded copy, so when it fails its
// partial edits are discarded and the file is untouched. It must not call Get or another locking
// method of the store, which would lock mu_ a second time.
vantle::Outcome<Operation> Store::mutate(const std::string& operationID, const Change& change) {
  std::lock_guard lock(mu_);
  auto op = load(operationID);
  if (!op) return op;
  std::string before = encodeOperation(*op);
  if (Error err = change(*op)) return fail(err);
  // A callback that succeeds without editing, as on a repeated call, causes no write. UpdatedAt
  // has to be set after this comparison, or the new time alone would make the record look changed.
  if (encodeOperation(*op) == before) return op;
  op->UpdatedAt = clock_();
  if (Error err = save(*op)) return fail(err);
  return op;
}

vantle::Outcome<Operation> Store::Get(const std::string& operationID) {
  std::lock_guard lock(mu_);
  return load(operationID);
}

// Creates the record, or returns the existing one when the parameters agree, so a caller can
// repeat the call. It locks and uses load and save directly because mutate fails when there is no
// file yet.
vantle::Outcome<Operation> Store::CreateValidatedSnapshot(
    const std::string& operationID, const std::string& clientID, const std::string& localPath,
    const std::string& name, std::int64_t snapshotBytes, std::int64_t snapshotPaths) {
  std::lock_guard lock(mu_);
  if (auto id = parseUuid(operationID); !id) {
    return fail(wrap("operation_id must be UUID", id.error()));
  }
  // The trimmed and cleaned values are what gets stored, so the comparison below must use them as
  // well: a repeat with " demo " matches the stored "demo".
  std::string client(trimSpace(clientID));
  std::string repoName(trimSpace(name));
  if (client.empty() || repoName.empty())
    return fail(Error::New("client_id and name are required"));
  if (!localPath.starts_with('/')) return fail(Error::New("local_path must be absolute"));
  std::string local = foundation::cleanPath(localPath);
  if (snapshotBytes < 0 || snapshotPaths < 0) {
    return fail(Error::New("snapshot size cannot be negative"));
  }
  auto stored = load(operationID);
  if (stored) {
    if (stored->ClientID != client || stored->LocalPath != local || stored->Name != repoName ||
        stored->SnapshotBytes != snapshotBytes || stored->SnapshotPaths != snapshotPaths) {
      return fail(Error::New("operation_id already exists with different parameters"));
    }
    // The stored operation may be well past local_validated by now; it is returned as it stands,
    // not reset.
    return stored;
  }
  // Only a missing file means a new operation. Other failures, such as a record that does not
  // decode, are returned so that the existing file is not overwritten.
  if (errnoOf(stored.error()) != ENOENT) return stored;
  SystemTime now = clock_();
  Operation op{.Schema = std::string(OperationSchema),
               .OperationID = operationID,
               .ClientID = client,
               .LocalPath = local,
               .Name = repoName,
               .State = std::string(state::LocalValidated),
               .SnapshotBytes = snapshotBytes,
               .SnapshotPaths = snapshotPaths,
               .CreatedAt = now,
               .UpdatedAt = now};
  if (Error err = save(op)) return fail(err);
  return op;
}

// Adds the pending request and moves the state in one save, so a stored record does not show one
// without the other. RunCreate depends on this when it looks up the pending request for the
// current state.
vantle::Outcome<Operation> Store::registerRequest(const std::string& operationID,
                                                  const std::string& requestID,
                                                  const Transition& step) {
  return mutate(operationID, [&](Operation& op) -> Error {
    // Looked up before the state is checked, because the first registration has already moved the
    // state and a repeat would otherwise fail as an invalid transition. The request's status is
    // not considered, so reusing a failed request's identifier succeeds but starts nothing; a
    // retry needs a new one.
    if (auto it = op.Requests.find(requestID); it != op.Requests.end()) {
      if (it->second.Type == step.type) return {};
      return Error::New("request_id already used for another ticket type");
    }
    if (auto id = parseUuid(requestID); !id) return wrap("request_id must be UUID", id.error());
    if (!allowed(step, op.State)) return transitionError(op.State, step.success);
    op.Requests[requestID] = {std::string(step.type), std::string(request::Pending), "", {}};
    op.State = step.success;
    return {};
  });
}

vantle::Outcome<Operation> Store::RequestStoragePreflight(const std::string& operationID,
                                                          const std::string& requestID) {
  return registerRequest(operationID, requestID, kRequestPreflight);
}

vantle::Outcome<Operation> Store::RequestRepository(const std::string& operationID,
                                                    const std::string& requestID) {
  return registerRequest(operationID, requestID, kRequestRepository);
}

vantle::Outcome<Operation> Store::StartInitialCommit(const std::string& operationID,
                                                     const std::string& requestID) {
  return registerRequest(operationID, requestID, kStartInitialCommit);
}

// The clock is read for each ticket, so one built again for the same request keeps its identifiers
// but can carry a later time.
vantle::Outcome<control::Ticket> Store::ticket(const Operation& op, const std::string& requestID,
                                               std::string_view type, RawJson payload) {
  auto [ticket, err] = control::NewTicket(op.OperationID, requestID, type, op.ClientID,
                                          std::move(payload), clock_());
  if (err) return fail(err);
  return ticket;
}

namespace {

// The registered request of this type, or null; `pendingOnly` also requires it to be pending.
const RequestRecord* registered(const Operation& op, const std::string& requestID,
                                std::string_view type, bool pendingOnly) {
  auto it = op.Requests.find(requestID);
  if (it == op.Requests.end() || it->second.Type != type) return nullptr;
  if (pendingOnly && it->second.Status != request::Pending) return nullptr;
  // Points into op.Requests, so the result must not outlive the operation passed in.
  return &it->second;
}

}  // namespace

vantle::Outcome<control::Ticket> Store::StoragePreflightTicket(const std::string& operationID,
                                                               const std::string& requestID) {
  // Get releases the lock before the ticket is built, so the ticket reflects the record as it was
  // at this read.
  auto op = Get(operationID);
  if (!op) return fail(op.error());
  if (!registered(*op, requestID, control::StoragePreflight, true)) {
    return fail(Error::New("pending STORAGE_PREFLIGHT request is not registered"));
  }
  control::StoragePreflightPayload payload{.ContentBytes = op->SnapshotBytes,
                                           .Paths = op->SnapshotPaths};
  return ticket(*op, requestID, control::StoragePreflight, RawJson(toJson(payload)));
}

vantle::Outcome<control::Ticket> Store::CreateRepositoryTicket(const std::string& operationID,
                                                               const std::string& requestID) {
  auto op = Get(operationID);
  if (!op) return fail(op.error());
  // A pending status is not required, so the ticket can also be built again for a completed
  // request; the other two ticket methods insist on pending.
  if (!registered(*op, requestID, control::CreateRepository, false)) {
    return fail(Error::New("CREATE_REPOSITORY request is not registered"));
  }
  control::CreateRepositoryPayload payload{.Name = op->Name};
  return ticket(*op, requestID, control::CreateRepository, RawJson(toJson(payload)));
}

vantle::Outcome<control::Ticket> Store::InitialCommitTicket(const std::string& operationID,
                                                            const std::string& requestID) {
  auto op = Get(operationID);
  if (!op) return fail(op.error());
  // The payload reports Revision and Paths, which MarkInitialSnapshotPublished records on entering
  // this state. Any earlier, it would announce an import that has not finished.
  if (op->State != state::InitialSnapshotPublished) {
    return fail(transitionError(op->State, state::InitialSnapshotPublished));
  }
  if (!registered(*op, requestID, control::InitialCommit, true)) {
    return fail(Error::New("pending INITIAL_COMMIT request is not registered"));
  }
  control::InitialCommitPayload payload{
      .RepoID = op->RepoID, .Revision = op->Revision, .Paths = op->Paths};
  return ticket(*op, requestID, control::InitialCommit, RawJson(toJson(payload)));
}

// Checks the result by itself, then against the ledger, then records it. A server refusal counts
// as a successful apply and returns the operation in step.failure, while an error from this method
// means that no change was recorded.
vantle::Outcome<Operation> Store::applyResult(const control::Result& result,
                                              const Transition& step) {
  if (Error err = result.Validate()) return fail(err);
  if (result.Type != step.type) {
    return fail(Error::New(fmt::format("expected {} result", step.type)));
  }
  std::string digest = resultDigest(result);
  return mutate(result.OperationID, [&](Operation& op) -> Error {
    auto it = op.Requests.find(result.RequestID);
    if (it == op.Requests.end() || it->second.Type != step.type) {
      return Error::New("result does not match a registered request");
    }
    RequestRecord& rec = it->second;
    // Must precede the state check, since completing the request took the state out of
    // step.sources. The same digest is a repeated delivery and changes nothing; a different one is
    // a conflict.
    if (rec.Status != request::Pending) {
      if (rec.ResultDigest == digest) return {};
      return Error::New("conflicting result for an already completed request");
    }
    if (!allowed(step, op.State)) return transitionError(op.State, step.success);
    // Kept for refusals too, so a repeated error answer is recognised just like a repeated
    // success.
    rec.ResultDigest = digest;
    if (result.Status == control::StatusError) {
      rec.Status = request::Failed;
      rec.Error = result.Error;
      op.State = step.failure;
      return {};
    }
    // The repository identity must be in place before mutate saves, because validateOperation
    // refuses repository_ready without it. If decoding fails, the digest set above is discarded
    // with the copy and the request stays pending on disk.
    if (step.type == control::CreateRepository) {
      auto created = control::decodeStrict<control::CreateRepositoryResult>(result.Record);
      if (!created) return created.error();
      op.RepoID = created->RepoID;
      op.RepoURL = created->RepoURL;
    }
    rec.Status = request::OK;
    op.State = step.success;
    return {};
  });
}

vantle::Outcome<Operation> Store::ApplyStoragePreflightResult(const control::Result& result) {
  return applyResult(result, kApplyPreflight);
}

vantle::Outcome<Operation> Store::ApplyRepositoryResult(const control::Result& result) {
  return applyResult(result, kApplyRepository);
}

vantle::Outcome<Operation> Store::ApplyInitialCommitResult(const control::Result& result) {
  return applyResult(result, kApplyInitialCommit);
}

// Records what the import published but leaves the request pending: InitialCommitTicket still has
// to send it, and the server's answer completes it.
vantle::Outcome<Operation> Store::MarkInitialSnapshotPublished(const std::string& operationID,
                                                               const std::string& requestID,
                                                               std::int64_t revision,
                                                               std::int64_t paths) {
  return mutate(operationID, [&](Operation& op) -> Error {
    const RequestRecord* rec = registered(op, requestID, control::InitialCommit, false);
    if (rec == nullptr) return Error::New("INITIAL_COMMIT request is not registered");
    // A repeat with the same figures is accepted. Different figures fall through to the transition
    // error, so a published revision is not replaced.
    if (op.State == state::InitialSnapshotPublished && op.Revision == revision &&
        op.Paths == paths) {
      return {};
    }
    if (op.State != state::InitialCommitInProgress || rec->Status != request::Pending) {
      return transitionError(op.State, state::InitialSnapshotPublished);
    }
    if (revision < 0 || paths < 0) return Error::New("revision and paths cannot be negative");
    if (revision == 0 && paths != 0) {
      return Error::New("revision zero is valid only for an empty snapshot");
    }
    op.Revision = revision;
    op.Paths = paths;
    op.State = state::InitialSnapshotPublished;
    return {};
  });
}

// Closes the request with a local failure, stored in the same error body that a server refusal
// uses, so requestFailure reads both alike.
vantle::Outcome<Operation> Store::FailInitialCommit(const std::string& operationID,
                                                    const std::string& requestID,
                                                    const std::string& code,
                                                    const std::string& message) {
  return mutate(operationID, [&](Operation& op) -> Error {
    auto it = op.Requests.find(requestID);
    if (it == op.Requests.end() || it->second.Type != control::InitialCommit) {
      return Error::New("INITIAL_COMMIT request is not registered");
    }
    RequestRecord& rec = it->second;
    // The stored values are trimmed, so these must be trimmed before the comparison; otherwise a
    // repeat whose message ends in a line feed would look like a conflict.
    std::string trimmedCode(trimSpace(code));
    std::string trimmedMessage(trimSpace(message));
    // A server refusal leaves the same status and state, so a local failure reported after one is
    // compared with the server's code and message and conflicts if they differ.
    if (rec.Status == request::Failed && op.State == state::InitialCommitFailed) {
      if (rec.Error && rec.Error->Code == trimmedCode && rec.Error->Message == trimmedMessage) {
        return {};
      }
      return Error::New("conflicting failure for an already completed request");
    }
    // Once the snapshot is published, a local failure is no longer accepted; from there only the
    // server's answer leads to initial_commit_failed.
    if (rec.Status != request::Pending || op.State != state::InitialCommitInProgress) {
      return transitionError(op.State, state::InitialCommitFailed);
    }
    if (trimmedCode.empty() || trimmedMessage.empty()) {
      return Error::New("failure code and message are required");
    }
    rec.Status = request::Failed;
    rec.Error = control::ErrorBody{.Code = trimmedCode, .Message = trimmedMessage};
    op.State = state::InitialCommitFailed;
    return {};
  });
}

}  // namespace vantle::provisioning
