// Workers: one thread per running operation, started so that an operation never has two, the
// recording of a worker's stop, and the restart rules for operations that stopped or that a
// previous process left behind.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/lifetime.h"
#include "zarar/operation.h"
#include "zarar/store.h"

namespace vantle::zarar {

class Workers {
 public:
  // A worker run function: it reads its record itself and reports only through it.
  using RunFn = std::function<void(const Context& ctx, const std::string& operationID)>;
  // What a restart does with an operation: one of the three runs, or a clean-up of the files that a
  // finished or cancelled operation left.
  enum class Step { Put, Quote, Get, DropFiles };
  // The run functions of the upload and the download.
  struct Runs {
    RunFn put;
    RunFn quote;
    RunFn get;
  };

  // `admission` is the gate that every worker passes before its run; null admits all.
  Workers(Store& store, std::shared_ptr<Admission> admission, Runs runs);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers();

  // Starts a worker for the operation unless one is running. The worker holds the operation's lock
  // (Store::lockOperation) while it runs, waiting for it while another process holds it.
  void launch(const Context& parent, const std::string& operationID, RunFn run);
  // Starts the worker of one of the runs.
  void start(const Context& parent, const std::string& operationID, Step step);

  // Record a worker's stop: nothing for a cancellation or an operation cancelled meanwhile;
  // otherwise "failed" (or "paused") with the error's text. When that save fails, the error is kept
  // for stalled() instead.
  void fail(const Error& err, Operation op);
  void pause(const Error& err, Operation op);

  // Restarts a "failed" or "paused" operation at the point its record allows.
  Outcome<Operation> Retry(const Context& ctx, const std::string& operationID);
  // Starts a worker for every operation a previous process left in progress, and finishes the
  // clean-up of published uploads, local downloads and cancelled operations.
  Error Resume(const Context& ctx);
  // Ends an unfinished operation for good, under its lock and without waiting for it: saves it
  // "cancelled", then removes its spool copy and partial file. Nothing is sent to the server. A
  // cancelled operation is cancelled again (its files removed again); a published or local one is
  // refused.
  Outcome<Operation> Cancel(const std::string& operationID);

  // Waits up to a second for a previous worker of the operation to end; never cancels it.
  Error waitIdle(const Context& ctx, const std::string& operationID);
  // Whether a worker of the operation is running now.
  bool running(const std::string& operationID) const;
  // Why nothing moves the operation on: no error while a worker runs it; otherwise the error that
  // its last worker could not record (the state volume was full), or "Zarar operation %s is not
  // running". A caller that then reads the record sees whatever the last worker saved.
  Error stalled(const std::string& operationID) const;
  // Cancels every running worker and waits up to `bound` for all of them to end. False when one
  // still runs: it is blocked where its cancellation cannot reach, and joinAll would wait for it
  // without end.
  bool stopWorkers(Duration bound);
  // Cancels every running worker and waits for each to end, so that no worker outlives the records
  // and profiles it reads.
  void joinAll();

 private:
  // A worker's stop that its record could not take is kept for stalled().
  void keepUnsaved(const std::string& operationID, const Error& err);
  void perform(const Context& ctx, const Operation& op, Step step);

  Store& store_;
  const std::shared_ptr<Admission> admission_;
  const Runs runs_;
  mutable std::mutex mu_;
  // The cancellable context of each running worker, by operation.
  std::map<std::string, Context> cancels_;
  // The stop of the operation's last worker that could not be saved, until a new worker starts.
  std::map<std::string, Error> unsaved_;
  // The thread of each operation's latest worker, joined before the next one starts and when the
  // workers go, so that no worker thread outlives them, not even while it ends.
  std::map<std::string, std::thread> threads_;
};

}  // namespace vantle::zarar
