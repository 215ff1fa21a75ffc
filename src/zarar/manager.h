// The Zarar manager: owns a private operation root with one directory per operation, writes
// each operation's record atomically after every step, refuses to overwrite a finished
// operation, reads and lists records, and chooses the spool volume of new uploads.
//
// Saves are serialised by one mutex, held through the writes and flushes. Reads take no lock:
// a record is replaced whole by a rename, so a reader sees the old or the new one. Nothing locks
// the root across processes; the terminal-state check keeps a finished operation finished.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/lifetime.h"
#include "base/timestamp.h"
#include "foundation/client_profile.h"
#include "zarar/operation.h"
#include "zarar/spool.h"
#include "zarar/transport.h"

namespace vantle::zarar {

inline constexpr std::int64_t DefaultWindowSize = 67108864;  // 64 MiB

class Manager {
 public:
  // Gate that every worker passes before its run; null (admit all) in the command-line program.
  std::shared_ptr<vantle::Admission> Admission;
  // Absolute, cleaned operation root (mode 0700).
  std::string Root;
  std::int64_t WindowSize = DefaultWindowSize;
  // Called with each record after it has been saved, with the manager's mutex held; it must not
  // call back into the manager.
  std::function<void(const Operation&)> OnChange;
  // Builds the exchanger for a client profile instead of a Transport.
  std::function<Outcome<std::shared_ptr<Exchanger>>(const foundation::Profile&)> TransportFor;
  // Lists the spool candidates for a source path instead of the operation root alone.
  std::function<Outcome<std::vector<spoolCandidate>>(const std::string& sourcePath)>
      SpoolCandidates;
  // Identifies the volume of a source path; the selection uses the third text, the device.
  std::function<Outcome<std::array<std::string, 3>>(const std::string& sourcePath)>
      SpoolSourceIdentity;
  // Where save reads the time; tests pin it.
  SystemClock now = systemNow;
  // Hears, on the worker's thread, how many bytes a capture has copied after every block; the
  // commands show it on their progress line, since the record learns it only at the end.
  std::function<void(const Operation&, std::int64_t copied)> captureProgress;

  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Cancels every running worker and waits for each to end, so that no worker outlives the
  // records and profiles it reads.
  ~Manager();

  // The record of a canonical operation identifier, read whole, decoded strictly and
  // validated; it must be the record of that identifier (ErrForeignRecord otherwise). A
  // missing record is the file system's "does not exist".
  Outcome<Operation> Get(const std::string& operationID) const;
  // Every record under the root, by creation time (as text). An operation directory without a
  // record yet (its first save was interrupted) is skipped, and so, with a warning, is a record
  // that names files other than its own; any other directory that holds no valid record fails
  // the listing. Plain files are skipped.
  Outcome<std::vector<Operation>> List() const;

  // Validates and durably writes the record, setting its updated_at. A stored terminal state is
  // never replaced by another state. A failed save leaves the previous record in place.
  Error save(Operation& op);

  // Path helpers.
  std::string statePath(const std::string& operationID) const;
  std::string spoolDir(const Operation& op) const;
  std::string spoolPath(const Operation& op) const;

  // The registered profile of a server: "Zarar server profile %q is unavailable" otherwise.
  Outcome<foundation::Profile> profile(const std::string& serverID) const;
  // A new exchanger for the operation's server: the TransportFor hook, or a Transport built from
  // the profile. Nothing is cached.
  Outcome<std::shared_ptr<Exchanger>> transport(const Operation& op) const;

  // Chooses and creates the spool root of a new upload of `size` bytes; the caller holds
  // spoolMu until the new record is saved, so the next selection counts its reservation.
  Outcome<spoolSelection> selectSpool(const std::string& sourcePath, std::int64_t size);
  // Bytes that unfinished uploads on the volume have reserved but not yet written.
  Outcome<std::int64_t> outstandingReservations(const std::string& volumeID) const;
  // Removes the operation's spool directory when it lies outside its record directory and is
  // empty; errors are ignored.
  void removeExternalSpoolDir(const Operation& op) const;

  // Uploads. BeginPut checks its arguments in order, reserves spool space, saves the record in
  // "preparing" and starts the upload run.
  Outcome<Operation> BeginPut(const Context& ctx, const std::string& serverID,
                              const std::string& logicalRepoID, const std::string& logicalPath,
                              const std::string& sourcePath);
  // Downloads. BeginGetTarget saves a record in "quoting" and starts the quote run; ConfirmGet
  // moves an "awaiting_confirmation" download to "materializing" and starts the download run.
  Outcome<Operation> BeginGetTarget(const Context& ctx, const std::string& serverID,
                                    const std::string& logicalRepoID,
                                    const std::string& logicalPath, std::int64_t revision,
                                    const std::string& destinationPath);
  Outcome<Operation> ConfirmGet(const Context& ctx, const std::string& operationID);

  // Restarts a "failed" or "paused" operation at the point its record allows.
  Outcome<Operation> Retry(const Context& ctx, const std::string& operationID);
  // Starts a worker for every operation a previous process left in progress, and finishes the
  // clean-up of published uploads and local downloads.
  Error Resume(const Context& ctx);

  // The worker run functions: each reads its record itself and reports only through it.
  using RunFn = std::function<void(const Context& ctx, const std::string& operationID)>;
  void runPut(const Context& ctx, const std::string& operationID);
  void runQuote(const Context& ctx, const std::string& operationID);
  void runGet(const Context& ctx, const std::string& operationID);
  // A download whose bytes were all received but whose run ended before its last save: when
  // the partial file is gone and the destination holds the expected content, the release is
  // sent again and the record saved "local". True when this completed the operation.
  Outcome<bool> recoverCompletedGet(const Context& ctx, const Exchanger& exchanger, Operation& op);
  // Tells the server that the download has arrived; only an answer of state "local" counts.
  Error releaseGet(const Context& ctx, const Exchanger& exchanger, const Operation& op);

  // One of the run functions above as a RunFn.
  RunFn runOf(void (Manager::*fn)(const Context&, const std::string&));
  // Starts a worker for the operation unless one is running.
  void launch(const Context& parent, const std::string& operationID, RunFn run);
  // Record a worker's stop: nothing for a cancellation or an operation cancelled meanwhile;
  // otherwise "failed" (or "paused") with the error's text. When that save fails, the error is
  // kept for stalled() instead.
  void fail(const Error& err, Operation op);
  // The one-argument form is the project's failed Outcome, so member code reads as elsewhere.
  static std::unexpected<Error> fail(Error err) { return vantle::fail(std::move(err)); }
  void pause(const Error& err, Operation op);
  // Waits up to a second for a previous worker of the operation to end; never cancels it.
  Error waitIdle(const Context& ctx, const std::string& operationID);
  // Whether a worker of the operation is running now.
  bool running(const std::string& operationID) const;
  // Why nothing moves the operation on: no error while a worker runs it; otherwise the error
  // that its last worker could not record (the state volume was full), or "Zarar operation %s
  // is not running". A caller that then reads the record sees whatever the last worker saved.
  Error stalled(const std::string& operationID) const;
  // Cancels every running worker and waits up to `bound` for all of them to end. False when
  // one still runs: it is blocked where its cancellation cannot reach, and the destructor would
  // wait for it without end.
  bool stopWorkers(Duration bound);

  // The window size in force: WindowSize within 1..1 GiB, else the default.
  std::int64_t windowSize() const;

  std::mutex spoolMu;

 private:
  friend Outcome<std::unique_ptr<Manager>> NewManager(const std::string&,
                                                      const std::vector<foundation::Profile>&);
  // The upload's steps (put.cpp). capture copies the source once into the spool while hashing
  // it and, on success, saves the record in "ready" with its identity; ensurePutSpool checks
  // that what the record's state needs of the spool is there; reconcilePutOffset takes the
  // server's durable offset after an offset conflict when it lies within the acknowledged range.
  Error capture(const Context& ctx, Operation& op);
  Error ensurePutSpool(const Operation& op);
  Error reconcilePutOffset(const Context& ctx, const Exchanger& t, Operation& op);
  // Removes the temporaries of record saves that a kill interrupted, in every operation
  // directory; only those older than ten minutes, since another process sharing the root may
  // be saving right now.
  void removeAbandonedSaves() const;
  // A worker's stop that its record could not take is kept for stalled().
  void keepUnsaved(const std::string& operationID, const Error& err);

  mutable std::mutex mu_;
  std::map<std::string, foundation::Profile> profiles_;
  // The cancellable context of each running worker, by operation.
  std::map<std::string, Context> cancels_;
  // The stop of the operation's last worker that could not be saved, until a new worker starts.
  std::map<std::string, Error> unsaved_;
  // The thread of each operation's latest worker, joined before the next one starts and when
  // the manager goes, so that no worker thread outlives it, not even while it ends.
  std::map<std::string, std::thread> threads_;
};

// The SHA-256 of a file's whole content in lower-case hexadecimal, the bytes read, and the
// error that ended the reading (then the digest is empty).
struct PathDigest {
  std::string sha256;
  std::int64_t bytes = 0;
  Error err;
};
PathDigest digestPath(const std::string& path);

// Cleans the root (which must be absolute: "Zarar operation root must be absolute"), registers
// each profile under its server_id (a later one replaces an earlier one), and creates the root
// owner-only.
Outcome<std::unique_ptr<Manager>> NewManager(const std::string& root,
                                             const std::vector<foundation::Profile>& profiles);

}  // namespace vantle::zarar
