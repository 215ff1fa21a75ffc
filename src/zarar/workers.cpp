// Workers: one thread per running operation, started so that an operation never has two, and
// the restart rules for operations that stopped or that a previous process left behind.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/lifetime.h"
#include "zarar/manager.h"

namespace vantle::zarar {
namespace {

bool isCancellation(const Error& err) { return err.is(ErrCanceled); }

}  // namespace

Manager::RunFn Manager::runOf(void (Manager::*fn)(const Context&, const std::string&)) {
  return [this, fn](const Context& ctx, const std::string& id) { (this->*fn)(ctx, id); };
}

Manager::~Manager() {
  std::map<std::string, std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, ctx] : cancels_) ctx.cancel();
    threads.swap(threads_);
  }
  for (auto& [id, thread] : threads) thread.join();
}

std::int64_t Manager::windowSize() const {
  if (WindowSize >= 1 && WindowSize <= 1073741824) return WindowSize;
  return DefaultWindowSize;
}

bool Manager::running(const std::string& operationID) const {
  std::lock_guard lock(mu_);
  return cancels_.contains(operationID);
}

Error Manager::stalled(const std::string& operationID) const {
  std::lock_guard lock(mu_);
  if (cancels_.contains(operationID)) return {};
  if (auto it = unsaved_.find(operationID); it != unsaved_.end()) return it->second;
  return Error::Format("Zarar operation {} is not running", operationID);
}

bool Manager::stopWorkers(Duration bound) {
  const auto deadline = SteadyClock::now() + bound;
  std::map<std::string, std::thread> threads;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      for (auto& [id, ctx] : cancels_) ctx.cancel();
      if (cancels_.empty()) {
        threads.swap(threads_);
        break;
      }
    }
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Every run has returned; what is left of each thread is its own end.
  for (auto& [id, thread] : threads) thread.join();
  return true;
}

void Manager::keepUnsaved(const std::string& operationID, const Error& err) {
  std::lock_guard lock(mu_);
  unsaved_.insert_or_assign(operationID, err);
}

void Manager::launch(const Context& parent, const std::string& operationID, RunFn run) {
  Context worker = parent.withCancel();
  std::lock_guard lock(mu_);
  if (cancels_.contains(operationID)) return;
  // A previous worker of the operation has left cancels_ under this lock, so all that remains
  // of it is its thread's end, which needs nothing of the manager: joined here under the lock.
  if (auto it = threads_.find(operationID); it != threads_.end()) {
    it->second.join();
    threads_.erase(it);
  }
  cancels_.emplace(operationID, worker);
  unsaved_.erase(operationID);
  threads_.emplace(
      operationID, spawnJoinable(worker, [this, worker, operationID, run = std::move(run)] {
        if (Outcome<Admission::Release> release = Admission::EnterContext(Admission, worker)) {
          run(worker, operationID);
          (*release)();
        }
        worker.cancel();
        std::lock_guard lock(mu_);
        cancels_.erase(operationID);
      }));
}

void Manager::fail(const Error& err, Operation op) {
  if (!err || isCancellation(err)) return;
  if (Outcome<Operation> stored = Get(op.operationID);
      stored && stored->state == state::Cancelled) {
    return;
  }
  op.state = state::Failed;
  op.lastError = err.message();
  // The record keeps its last progress state; the waiting command learns the stop from here.
  if (save(op)) keepUnsaved(op.operationID, err);
}

void Manager::pause(const Error& err, Operation op) {
  if (!err || isCancellation(err)) return;
  op.state = state::Paused;
  op.lastError = err.message();
  if (save(op)) keepUnsaved(op.operationID, err);
}

Error Manager::waitIdle(const Context& ctx, const std::string& operationID) {
  const auto deadline = SteadyClock::now() + std::chrono::seconds(1);
  for (;;) {
    if (!running(operationID)) return {};
    if (SteadyClock::now() >= deadline) {
      return Error::New("previous Zarar attempt is still stopping");
    }
    if (Error err = ctx.sleep(std::chrono::milliseconds(5))) return err;
  }
}

Outcome<Operation> Manager::Retry(const Context& ctx, const std::string& operationID) {
  Outcome<Operation> op = Get(operationID);
  if (!op) return vantle::fail(op.error());
  if (op->state != state::Failed && op->state != state::Paused) {
    return vantle::fail(Error::New("Zarar operation is not retryable"));
  }
  if (Error err = waitIdle(ctx, operationID)) return vantle::fail(err);
  op->lastError.clear();
  RunFn run;
  if (op->direction == "put") {
    run = runOf(&Manager::runPut);
    if (!op->identity) {
      op->state = state::Preparing;
    } else if (op->bytesHave == op->identity->expectedSize) {
      op->state = state::Committing;
    } else {
      op->state = state::Ready;
    }
  } else if (!op->confirmationToken.empty()) {
    op->state = state::Materializing;
    run = runOf(&Manager::runGet);
  } else {
    op->state = state::Quoting;
    run = runOf(&Manager::runQuote);
  }
  if (Error err = save(*op)) return vantle::fail(err);
  launch(ctx, operationID, run);
  return op;
}

Error Manager::Resume(const Context& ctx) {
  Outcome<std::vector<Operation>> ops = List();
  if (!ops) return ops.error();
  removeAbandonedSaves();
  for (const Operation& op : *ops) {
    const std::string& s = op.state;
    if (s == state::Preparing || s == state::Ready || s == state::Transferring ||
        s == state::Committing) {
      launch(ctx, op.operationID, runOf(&Manager::runPut));
    } else if (s == state::Quoting) {
      launch(ctx, op.operationID, runOf(&Manager::runQuote));
    } else if (s == state::Materializing || s == state::Verifying) {
      launch(ctx, op.operationID, runOf(&Manager::runGet));
    } else if (s == state::Published) {
      ::unlink(spoolPath(op).c_str());
      removeExternalSpoolDir(op);
    } else if (s == state::Local) {
      if (!op.partialPath.empty()) ::unlink(op.partialPath.c_str());
    }
  }
  return {};
}

}  // namespace vantle::zarar
