/*
 * Runs a loop that reads the operation, picks one action by its state and lets the store record
 * the outcome, so that the next pass sees the new state. Registering a request under a fresh
 * identifier and acting on it are separate passes; acting means a ticket exchange with the server
 * or, for the commit, the import followed by an exchange. The loop keeps no progress of its own,
 * which is why it can start from any state it handles. It ends at the active state or at the first
 * error, a finished context included.
 */
#include "provisioning/orchestrator.h"

#include <algorithm>
#include <vector>

#include "base/quote.h"
#include "base/uuid.h"
#include "provisioning/initial_snapshot.h"

namespace vantle::provisioning {
namespace {

std::string freshRequestID() { return Uuid::random().str(); }

std::pair<Operation, Error> failed(Error err) { return {Operation{}, std::move(err)}; }

template <typename T>
Error errorOf(const Outcome<T>& r) {
  return r ? Error() : r.error();
}

}  // namespace

// Recovers the identifier of a request registered on an earlier pass or by a run that stopped.
// Completed attempts remain in the ledger and are skipped: with one failed and one pending
// CREATE_REPOSITORY, the pending one is returned. With none or two pending there is no telling
// which to send, so both cases are errors.
Outcome<std::string> pendingRequest(std::string_view type, const Operation& op) {
  std::vector<std::string> ids;
  for (const auto& [id, rec] : op.Requests) {
    if (rec.Type == type && rec.Status == request::Pending) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  if (ids.size() != 1) {
    return fail(Error::New(fmt::format("state {} requires exactly one pending {} request, got {}",
                                       op.State, type, ids.size())));
  }
  return ids.front();
}

// The generic text covers a record without an error body, so a refusal still reaches the caller as
// an error.
Error requestFailure(const std::string& requestID, const Operation& op) {
  auto it = op.Requests.find(requestID);
  if (it != op.Requests.end() && it->second.Error) {
    return Error::New(fmt::format("{}: {}", it->second.Error->Code, it->second.Error->Message));
  }
  return Error::New("repository control request failed without error details");
}

std::pair<Operation, Error> Orchestrator::RunCreate(const Context& ctx,
                                                    const std::string& operationID) const {
  if (Store == nullptr || Control == nullptr || SVN == nullptr) {
    return failed(Error::New("repository provisioning orchestrator is incomplete"));
  }
  auto persistReady = [&](const Operation& op) -> Error {
    if (!OnRepositoryReady) return {};
    if (Error err = OnRepositoryReady(op)) return wrap("persist repository-created boundary", err);
    return {};
  };
  // One exchange of a registered request: build, send, apply. A refusal recorded by the apply
  // ends the run with the stored operation.
  using Build = Outcome<control::Ticket> (provisioning::Store::*)(const std::string&,
                                                                         const std::string&);
  using Apply = Outcome<Operation> (provisioning::Store::*)(const control::Result&);
  // Sends under the registered identifier and never makes a new one. The member pointers select
  // the store's ticket and apply methods for the type. An error before the apply leaves the record
  // as it was, so the request is still pending for the next run.
  auto exchange = [&](std::string_view type, const Operation& op, Build build, Apply apply,
                      std::string_view failedState) -> std::pair<Operation, Error> {
    auto req = pendingRequest(type, op);
    if (!req) return failed(req.error());
    auto ticket = (Store->*build)(op.OperationID, *req);
    if (!ticket) return failed(ticket.error());
    auto result = Control->Exchange(ctx, *ticket);
    if (!result) return failed(wrap(fmt::format("exchange {}", type), result.error()));
    auto applied = (Store->*apply)(*result);
    if (!applied) return failed(applied.error());
    // A refusal is a successful apply that landed in the failed state, so only the state reveals
    // it. The message is built before the operation is moved out.
    if (applied->State == failedState) {
      Error refusal = requestFailure(*req, *applied);
      return {std::move(*applied), refusal};
    }
    return {std::move(*applied), Error()};
  };

  for (;;) {
    if (Error err = ctx.err()) return failed(err);
    auto op = Store->Get(operationID);
    if (!op) return failed(op.error());
    // RepoID is set by a successful CREATE_REPOSITORY answer. Calling back on later passes covers
    // a run that stopped after the store saved the repository but before the callback finished.
    if (!op->RepoID.empty()) {
      if (Error err = persistReady(*op)) return failed(err);
    }
    const std::string& s = op->State;
    Error err;
    if (s == state::Active) {
      return {std::move(*op), Error()};
    } else if (s == state::LocalValidated || s == state::StoragePreflightFailed) {
      // Content the import would refuse is caught before a request is registered, so the state
      // stays as it is.
      err = CheckInitialContent(op->LocalPath);
      if (!err) err = errorOf(Store->RequestStoragePreflight(operationID, freshRequestID()));
    } else if (s == state::StoragePreflightRequested) {
      auto [next, e] = exchange(
          control::StoragePreflight, *op, &provisioning::Store::StoragePreflightTicket,
          &provisioning::Store::ApplyStoragePreflightResult, state::StoragePreflightFailed);
      if (e) return {std::move(next), e};
    } else if (s == state::StorageApproved || s == state::RepositoryRequestFailed) {
      err = errorOf(Store->RequestRepository(operationID, freshRequestID()));
    } else if (s == state::ProvisioningRequested) {
      // The content may have changed since the preflight, and this is the last look before the
      // server is asked to create a repository for it.
      if (Error e = CheckInitialContent(op->LocalPath)) return failed(e);
      auto [next, e] =
          exchange(control::CreateRepository, *op, &provisioning::Store::CreateRepositoryTicket,
                   &provisioning::Store::ApplyRepositoryResult, state::RepositoryRequestFailed);
      if (e) return {std::move(next), e};
      err = persistReady(next);
    } else if (s == state::RepositoryReady || s == state::InitialCommitFailed) {
      err = errorOf(Store->StartInitialCommit(operationID, freshRequestID()));
    } else if (s == state::InitialCommitInProgress) {
      // A restarted run takes the identifier from the ledger and so continues the import under the
      // request it began with.
      auto req = pendingRequest(control::InitialCommit, *op);
      if (!req) return failed(req.error());
      err = errorOf(PublishInitialSnapshotWithProgress(ctx, *Store, operationID, *req, *SVN, Limits,
                                                       OnImportProgress));
    } else if (s == state::InitialSnapshotPublished) {
      auto [next, e] =
          exchange(control::InitialCommit, *op, &provisioning::Store::InitialCommitTicket,
                   &provisioning::Store::ApplyInitialCommitResult, state::InitialCommitFailed);
      if (e) return {std::move(next), e};
    } else {
      err = Error::New("unsupported create provisioning state " + quote(s));
    }
    if (err) return failed(err);
  }
}

}  // namespace vantle::provisioning
