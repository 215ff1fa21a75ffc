// Drives one repository-creation operation from wherever it stands to "active": storage
// preflight, repository creation, the initial import, and the server's acknowledgement. Each
// pass reads the stored operation afresh and takes exactly one step, so a run stopped anywhere
// resumes when run again; a ticket whose answer was lost is sent again with the same
// identifiers, which the server answers idempotently. A server refusal ends the run; the next
// run retries from the failed state with a new request.
//
// Single-threaded; it assumes no other process drives the same operation meanwhile.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "control/control_client.h"
#include "provisioning/initial_import.h"
#include "provisioning/initial_svn.h"
#include "provisioning/operation.h"
#include "provisioning/store.h"

namespace vantle::provisioning {

struct Orchestrator {
  provisioning::Store* Store = nullptr;
  const control::ControlExchange* Control = nullptr;
  InitialSVN* SVN = nullptr;
  ImportLimits Limits;
  // Lets the caller persist that a repository exists; called on every pass once it does, so it
  // must be idempotent.
  std::function<Error(const Operation&)> OnRepositoryReady;
  ImportProgressFunc OnImportProgress;

  // The operation must exist in the store. On success it is "active". When a server refusal
  // ended the run, the stored operation in its failed state comes with the error; on any other
  // error the operation is empty.
  std::pair<Operation, Error> RunCreate(const Context& ctx, const std::string& operationID) const;
};

// The single pending request of this type in the operation.
vantle::Outcome<std::string> pendingRequest(std::string_view type, const Operation& op);

// The server's refusal recorded for the request, as "code: message".
Error requestFailure(const std::string& requestID, const Operation& op);

}  // namespace vantle::provisioning
