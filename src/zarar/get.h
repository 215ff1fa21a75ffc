// Downloads: quote, then after the user's confirmation windows into a partial file, a digest check,
// the rename into place and the release.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "zarar/operation.h"
#include "zarar/servers.h"
#include "zarar/store.h"
#include "zarar/transport.h"
#include "zarar/window.h"
#include "zarar/workers.h"

namespace vantle::zarar {

class Download {
 public:
  Download(Store& store, const Servers& servers, Workers& workers, Windows windows);

  // Saves a record in "quoting" and starts the quote run.
  Outcome<Operation> BeginGetTarget(const Context& ctx, const std::string& serverID,
                                    const std::string& logicalRepoID,
                                    const std::string& logicalPath, std::int64_t revision,
                                    const std::string& destinationPath);
  // Moves an "awaiting_confirmation" download to "materializing" and starts the download run.
  Outcome<Operation> ConfirmGet(const Context& ctx, const std::string& operationID);

  // The quote run and the download run of a worker.
  void runQuote(const Context& ctx, const std::string& operationID);
  void runGet(const Context& ctx, const std::string& operationID);

 private:
  // A download whose bytes were all received but whose run ended before its last save: when the
  // partial file is gone and the destination holds the expected content, the release is sent again
  // and the record saved "local". True when this completed the operation.
  Outcome<bool> recoverCompletedGet(const Context& ctx, const Exchanger& exchanger, Operation& op);
  // Tells the server that the download has arrived; only an answer of state "local" counts.
  Error releaseGet(const Context& ctx, const Exchanger& exchanger, const Operation& op);

  Store& store_;
  const Servers& servers_;
  Workers& workers_;
  const Windows windows_;
};

// The SHA-256 of a file's whole content in lower-case hexadecimal, the bytes read, and the error
// that ended the reading (then the digest is empty).
struct PathDigest {
  std::string sha256;
  std::int64_t bytes = 0;
  Error err;
};
PathDigest digestPath(const std::string& path);

}  // namespace vantle::zarar
