// The Zarar record store: a private operation root with one directory per operation, each holding
// its record, written atomically after every step. It refuses to overwrite a finished operation,
// reads and lists records, and names the files that belong to an operation.
//
// Saves are serialised by one mutex, held through the writes and flushes. Reads take no lock: a
// record is replaced whole by a rename, so a reader sees the old or the new one. Nothing locks the
// root across processes; the terminal-state check keeps a finished operation finished, and the
// operation's own lock keeps two processes from working on its files at once.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timestamp.h"
#include "foundation/file_lock.h"
#include "zarar/operation.h"

namespace vantle::zarar {

// Carried by the refusal to take an operation that another process works on.
extern const Error ErrOperationHeld;

class Store {
 public:
  // Called with each record after it has been saved, with the store's mutex held; it must not call
  // back into the store.
  using ChangeFn = std::function<void(const Operation&)>;

  // `root` is absolute and cleaned, and exists.
  Store(std::string root, SystemClock now, ChangeFn onChange);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& root() const { return root_; }

  // The record of a canonical operation identifier, read whole, decoded strictly and validated; it
  // must be the record of that identifier (ErrForeignRecord otherwise). A missing record is the
  // file system's "does not exist".
  Outcome<Operation> Get(const std::string& operationID) const;
  // Every record under the root, oldest first: by creation time, then by identifier. An operation
  // directory without a record yet (its first save was interrupted) is skipped, and so, with a
  // warning, is a record that names files other than its own; any other directory that holds no
  // valid record fails the listing. Plain files are skipped.
  Outcome<std::vector<Operation>> List() const;

  // Validates and durably writes the record, setting its updated_at. A stored terminal state is
  // never replaced by another state. A failed save leaves the previous record in place.
  Error save(Operation& op);

  // A record of a new operation in `direction`, under a fresh identifier and created now; the
  // caller fills in what its direction needs and saves it.
  Operation newRecord(std::string_view direction, const std::string& serverID,
                      const std::string& logicalRepoID, const std::string& logicalPath) const;

  std::string statePath(const std::string& operationID) const;
  std::string spoolDir(const Operation& op) const;
  std::string spoolPath(const Operation& op) const;

  // Removes the operation's spool directory when it lies outside its record directory and is empty;
  // errors are ignored.
  void removeExternalSpoolDir(const Operation& op) const;
  // Removes the temporary files of the operation's captures from its spool directory; the first
  // failure other than a directory that is not there is returned.
  Error removeCaptures(const Operation& op) const;
  // Removes what an operation keeps beside its record: the spool copy, the captures that an
  // interrupted run left, the spool directory when it lies outside the record directory and is
  // empty, and a download's partial file. Everything is tried; the first failure other than a file
  // that is not there is returned.
  Error removeFiles(const Operation& op) const;

  // The operation's own lock, on its record directory: a worker holds it while it runs and a
  // cancel takes it, so that one process at a time works on the operation's files. Taken without
  // waiting; "Zarar operation %s is held by another process" (ErrOperationHeld) when another
  // holder has it. An operation whose directory does not exist has no files to guard: the lock
  // returned then holds nothing.
  Outcome<foundation::FileLock> lockOperation(const std::string& operationID) const;
  // Removes the temporaries of record saves that a kill interrupted, in every operation directory;
  // only those older than ten minutes, since another process sharing the root may be saving right
  // now.
  void removeAbandonedSaves() const;

 private:
  const std::string root_;
  const SystemClock now_;
  const ChangeFn onChange_;
  std::mutex mu_;
};

}  // namespace vantle::zarar
