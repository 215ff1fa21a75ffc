// The provisioning store: one durable file per repository-creation operation under a private
// root, changed only through idempotent steps. Registering a request twice, or applying the
// same result twice, changes nothing; a different result for a completed request is refused.
// Every refused step leaves the file untouched, and the file is always whole, old or new.
//
// One lock serialises every call within the process. The store takes no file lock: callers that
// may run in several processes over one root exclude each other themselves. It never talks to
// the network; tickets it builds are sent by the caller, whose results come back through the
// Apply steps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timestamp.h"
#include "control/envelope.h"
#include "provisioning/operation.h"

namespace vantle::provisioning {

// One row of the state machine; the table lives with the store's steps.
struct Transition;

class Store {
 public:
  Store(std::string root, SystemClock clock) : root_(std::move(root)), clock_(std::move(clock)) {}

  const std::string& root() const { return root_; }

  // A copy of the stored operation. A missing file is the file system's read error (ENOENT).
  vantle::Outcome<Operation> Get(const std::string& operationID);

  // Creates the operation in "local_validated", or returns the stored one when it was created
  // with exactly these parameters before.
  vantle::Outcome<Operation> CreateValidatedSnapshot(
      const std::string& operationID, const std::string& clientID, const std::string& localPath,
      const std::string& name, std::int64_t snapshotBytes, std::int64_t snapshotPaths);

  // Register a new pending request and move the state machine on.
  vantle::Outcome<Operation> RequestStoragePreflight(const std::string& operationID,
                                                    const std::string& requestID);
  vantle::Outcome<Operation> RequestRepository(const std::string& operationID,
                                              const std::string& requestID);
  vantle::Outcome<Operation> StartInitialCommit(const std::string& operationID,
                                               const std::string& requestID);

  // The ticket of a registered request. Rebuilding it gives the same identifiers and payload;
  // only the creation time is new.
  vantle::Outcome<control::Ticket> StoragePreflightTicket(const std::string& operationID,
                                                         const std::string& requestID);
  vantle::Outcome<control::Ticket> CreateRepositoryTicket(const std::string& operationID,
                                                         const std::string& requestID);
  vantle::Outcome<control::Ticket> InitialCommitTicket(const std::string& operationID,
                                                      const std::string& requestID);

  // Records the server's answer to a registered request, in the operation the result names.
  vantle::Outcome<Operation> ApplyStoragePreflightResult(const control::Result& result);
  vantle::Outcome<Operation> ApplyRepositoryResult(const control::Result& result);
  vantle::Outcome<Operation> ApplyInitialCommitResult(const control::Result& result);

  // Local outcomes of the initial import. The request stays pending after publication: it
  // completes when the server acknowledges the commit.
  vantle::Outcome<Operation> MarkInitialSnapshotPublished(const std::string& operationID,
                                                         const std::string& requestID,
                                                         std::int64_t revision, std::int64_t paths);
  vantle::Outcome<Operation> FailInitialCommit(const std::string& operationID,
                                              const std::string& requestID, const std::string& code,
                                              const std::string& message);

 private:
  using Change = std::function<Error(Operation&)>;

  std::string pathOf(const std::string& operationID) const;
  vantle::Outcome<Operation> load(const std::string& operationID);
  Error save(const Operation& op);
  vantle::Outcome<Operation> mutate(const std::string& operationID, const Change& change);
  vantle::Outcome<Operation> registerRequest(const std::string& operationID,
                                            const std::string& requestID, const Transition& step);
  vantle::Outcome<Operation> applyResult(const control::Result& result, const Transition& step);
  vantle::Outcome<control::Ticket> ticket(const Operation& op, const std::string& requestID,
                                         std::string_view type, RawJson payload);

  std::string root_;
  SystemClock clock_;
  std::mutex mu_;
};

// Opens (creating with mode 0700 and missing parents) the store at an absolute root.
vantle::Outcome<std::unique_ptr<Store>> NewStore(const std::string& root,
                                                SystemClock clock = systemNow);

// SHA-256 of the result re-encoded compactly: how a replayed answer is told from a new one.
std::string resultDigest(const control::Result& result);

}  // namespace vantle::provisioning
