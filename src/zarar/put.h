// Uploads: capture the source once into the spool, send it in acknowledged windows, commit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "zarar/operation.h"
#include "zarar/servers.h"
#include "zarar/spool.h"
#include "zarar/store.h"
#include "zarar/transport.h"
#include "zarar/window.h"
#include "zarar/workers.h"

namespace vantle::zarar {

class Upload {
 public:
  // Hears, on the worker's thread, how many bytes a capture has copied after every block.
  using CaptureProgressFn = std::function<void(const Operation&, std::int64_t copied)>;

  Upload(Store& store, const Servers& servers, Spool& spool, Workers& workers, Windows windows,
         CaptureProgressFn captureProgress);

  // Checks its arguments in order, reserves spool space, saves the record in "preparing" and starts
  // the upload run.
  Outcome<Operation> BeginPut(const Context& ctx, const std::string& serverID,
                              const std::string& logicalRepoID, const std::string& logicalPath,
                              const std::string& sourcePath);
  // The upload run of a worker.
  void runPut(const Context& ctx, const std::string& operationID);

 private:
  // capture copies the source once into the spool while hashing it and, on success, saves the
  // record in "ready" with its identity; ensurePutSpool checks that what the record's state needs
  // of the spool is there; reconcilePutOffset takes the server's durable offset after an offset
  // conflict when it lies within the acknowledged range.
  Error capture(const Context& ctx, Operation& op);
  Error ensurePutSpool(const Operation& op);
  Error reconcilePutOffset(const Context& ctx, const Exchanger& t, Operation& op);

  Store& store_;
  const Servers& servers_;
  Spool& spool_;
  Workers& workers_;
  const Windows windows_;
  const CaptureProgressFn captureProgress_;
};

}  // namespace vantle::zarar
