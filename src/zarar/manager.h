// The Zarar manager: the face of the Zarar operations to the commands. It wires the record store,
// the servers, the spool, the workers, the upload and the download together from one root, the
// registered profiles and one set of dependencies, and passes each call to the piece that does it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/lifetime.h"
#include "base/timestamp.h"
#include "foundation/client_profile.h"
#include "zarar/get.h"
#include "zarar/operation.h"
#include "zarar/put.h"
#include "zarar/servers.h"
#include "zarar/spool.h"
#include "zarar/store.h"
#include "zarar/transport.h"
#include "zarar/window.h"
#include "zarar/workers.h"

namespace vantle::zarar {

// What the manager is given rather than makes itself; every member may stay empty, and the
// command-line program fills none but captureProgress.
struct Dependencies {
  // Gate that every worker passes before its run; null admits all.
  std::shared_ptr<vantle::Admission> Admission;
  // Called with each record after it has been saved, with the store's mutex held; it must not call
  // back into the manager.
  Store::ChangeFn OnChange;
  // Builds the exchanger for a client profile instead of a Transport.
  Servers::TransportFn TransportFor;
  // Lists the spool candidates for a source path instead of the operation root alone.
  Spool::CandidatesFn SpoolCandidates;
  // Identifies the volume of a source path; the selection uses the third text, the device.
  Spool::SourceIdentityFn SpoolSourceIdentity;
  // Where saves read the time; tests pin it.
  SystemClock now = systemNow;
  // Hears, on the worker's thread, how many bytes a capture has copied after every block; the
  // commands show it on their progress line, since the record learns it only at the end.
  Upload::CaptureProgressFn captureProgress;
  // Hears, on the worker's thread, the offset each window has reached after every piece it moved;
  // the commands show it, since the record moves only once per window, up to 1 GiB at a time.
  WindowProgressFn windowProgress;
  // The adaptive window's schedule and clock, in force while WindowSize is the default.
  WindowPolicy windows;
};

class Manager {
 public:
  // Absolute, cleaned operation root (mode 0700).
  const std::string Root;
  // Bytes per window; windowSize() says which size is in force. The default adapts from window to
  // window (see WindowSizer); any other value is a fixed window.
  std::int64_t WindowSize = DefaultWindowSize;

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Cancels every running worker and waits for each to end, so that no worker outlives the records
  // and profiles it reads.
  ~Manager();

  Outcome<Operation> Get(const std::string& operationID) const { return store_.Get(operationID); }
  Outcome<std::vector<Operation>> List() const { return store_.List(); }

  Outcome<Operation> BeginPut(const Context& ctx, const std::string& serverID,
                              const std::string& logicalRepoID, const std::string& logicalPath,
                              const std::string& sourcePath) {
    return upload_.BeginPut(ctx, serverID, logicalRepoID, logicalPath, sourcePath);
  }
  Outcome<Operation> BeginGetTarget(const Context& ctx, const std::string& serverID,
                                    const std::string& logicalRepoID,
                                    const std::string& logicalPath, std::int64_t revision,
                                    const std::string& destinationPath) {
    return download_.BeginGetTarget(ctx, serverID, logicalRepoID, logicalPath, revision,
                                    destinationPath);
  }
  Outcome<Operation> ConfirmGet(const Context& ctx, const std::string& operationID) {
    return download_.ConfirmGet(ctx, operationID);
  }
  Outcome<Operation> Retry(const Context& ctx, const std::string& operationID) {
    return workers_.Retry(ctx, operationID);
  }
  Error Resume(const Context& ctx) { return workers_.Resume(ctx); }
  Outcome<Operation> Cancel(const std::string& operationID) { return workers_.Cancel(operationID); }

  bool running(const std::string& operationID) const { return workers_.running(operationID); }
  Error stalled(const std::string& operationID) const { return workers_.stalled(operationID); }
  bool stopWorkers(Duration bound) { return workers_.stopWorkers(bound); }

  // The fixed window size in force: WindowSize within 1..1 GiB, else the default; the default is
  // where an adaptive run starts.
  std::int64_t windowSize() const { return windowSizeOf(WindowSize); }

  // The pieces, for what needs one of them alone.
  Store& store() { return store_; }
  Spool& spool() { return spool_; }
  Workers& workers() { return workers_; }

 private:
  friend Outcome<std::unique_ptr<Manager>> NewManager(const std::string&,
                                                      const std::vector<foundation::Profile>&,
                                                      Dependencies);
  Manager(std::string root, const std::vector<foundation::Profile>& profiles, Dependencies deps);

  Store store_;
  Servers servers_;
  Spool spool_;
  Workers workers_;
  Upload upload_;
  Download download_;
};

// Cleans the root (which must be absolute: "Zarar operation root must be absolute"), registers each
// profile under its server_id (a later one replaces an earlier one), and creates the root
// owner-only.
Outcome<std::unique_ptr<Manager>> NewManager(const std::string& root,
                                             const std::vector<foundation::Profile>& profiles,
                                             Dependencies deps = {});

}  // namespace vantle::zarar
