#include "zarar/workers.h"

#include <unistd.h>

#include <chrono>
#include <string_view>
#include <thread>

namespace vantle::zarar {
namespace {

bool isCancellation(const Error& err) { return err.is(ErrCanceled); }

// How often a worker asks again for the lock of an operation that another process works on.
constexpr auto kHeldPoll = std::chrono::milliseconds(100);

// The operation's lock for a worker: it waits while another process holds it (a cancel takes it for
// a moment; a worker of another process, until that one ends), and ends with its context.
Outcome<foundation::FileLock> holdOperation(const Context& ctx, const Store& store,
                                            const std::string& operationID) {
  for (;;) {
    Outcome<foundation::FileLock> held = store.lockOperation(operationID);
    if (held || !held.error().is(ErrOperationHeld)) return held;
    if (Error ended = ctx.sleep(kHeldPoll)) return fail(ended);
  }
}

using Step = Workers::Step;

// Where a retry takes a stopped operation up again: the first row that applies gives the state
// saved before the worker starts, and its run.
struct Restart {
  bool (*applies)(const Operation& op);
  std::string_view state;
  Step step;
};

const Restart kRestarts[] = {
    {[](const Operation& op) { return op.Direction == DirectionPut && !op.Identity; },
     state::Preparing, Step::Put},
    {[](const Operation& op) {
       return op.Direction == DirectionPut && op.BytesHave == op.Identity->ExpectedSize;
     },
     state::Committing, Step::Put},
    {[](const Operation& op) { return op.Direction == DirectionPut; }, state::Ready, Step::Put},
    {[](const Operation& op) { return !op.ConfirmationToken.empty(); }, state::Materializing,
     Step::Get},
    {[](const Operation&) { return true; }, state::Quoting, Step::Quote},
};

// What a new process does with each state that a previous one left; states not listed are left
// alone ("awaiting_confirmation" waits for a person, the stops for a retry). A finished or
// cancelled operation keeps no files: a clean-up that its process did not get to is done here.
struct Resumption {
  std::string_view state;
  Step step;
};

const Resumption kResumptions[] = {
    {state::Preparing, Step::Put},    {state::Ready, Step::Put},
    {state::Transferring, Step::Put}, {state::Committing, Step::Put},
    {state::Quoting, Step::Quote},    {state::Materializing, Step::Get},
    {state::Verifying, Step::Get},    {state::Published, Step::DropFiles},
    {state::Local, Step::DropFiles},  {state::Cancelled, Step::DropFiles},
};

}  // namespace

Workers::Workers(Store& store, std::shared_ptr<Admission> admission, Runs runs)
    : store_(store), admission_(std::move(admission)), runs_(std::move(runs)) {}

Workers::~Workers() { joinAll(); }

void Workers::joinAll() {
  std::map<std::string, std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, ctx] : cancels_) ctx.cancel();
    threads.swap(threads_);
  }
  for (auto& [id, thread] : threads) thread.join();
}

bool Workers::running(const std::string& operationID) const {
  std::lock_guard lock(mu_);
  return cancels_.contains(operationID);
}

Error Workers::stalled(const std::string& operationID) const {
  std::lock_guard lock(mu_);
  if (cancels_.contains(operationID)) return {};
  if (auto it = unsaved_.find(operationID); it != unsaved_.end()) return it->second;
  return Error::Format("Zarar operation {} is not running", operationID);
}

bool Workers::stopWorkers(Duration bound) {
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

void Workers::keepUnsaved(const std::string& operationID, const Error& err) {
  std::lock_guard lock(mu_);
  unsaved_.insert_or_assign(operationID, err);
}

void Workers::launch(const Context& parent, const std::string& operationID, RunFn run) {
  Context worker = parent.withCancel();
  std::lock_guard lock(mu_);
  if (cancels_.contains(operationID)) return;
  // A previous worker of the operation has left cancels_ under this lock, so all that remains of it
  // is its thread's end, which needs nothing of these workers: joined here under the lock.
  if (auto it = threads_.find(operationID); it != threads_.end()) {
    it->second.join();
    threads_.erase(it);
  }
  cancels_.emplace(operationID, worker);
  unsaved_.erase(operationID);
  threads_.emplace(
      operationID, spawnJoinable(worker, [this, worker, operationID, run = std::move(run)] {
        if (Outcome<Admission::Release> release = Admission::EnterContext(admission_, worker)) {
          if (Outcome<foundation::FileLock> held = holdOperation(worker, store_, operationID)) {
            run(worker, operationID);
          } else if (worker.err().ok()) {
            keepUnsaved(operationID, held.error());
          }
          (*release)();
        }
        worker.cancel();
        std::lock_guard lock(mu_);
        cancels_.erase(operationID);
      }));
}

void Workers::start(const Context& parent, const std::string& operationID, Step step) {
  switch (step) {
    case Step::Put:
      return launch(parent, operationID, runs_.put);
    case Step::Quote:
      return launch(parent, operationID, runs_.quote);
    case Step::Get:
      return launch(parent, operationID, runs_.get);
    case Step::DropFiles:
      return;
  }
}

void Workers::fail(const Error& err, Operation op) {
  if (!err || isCancellation(err)) return;
  if (Outcome<Operation> stored = store_.Get(op.OperationID);
      stored && stored->State == state::Cancelled) {
    return;
  }
  op.State = state::Failed;
  op.LastError = err.message();
  // The record keeps its last progress state; the waiting command learns the stop from here.
  if (store_.save(op).failed()) keepUnsaved(op.OperationID, err);
}

void Workers::pause(const Error& err, Operation op) {
  if (!err || isCancellation(err)) return;
  op.State = state::Paused;
  op.LastError = err.message();
  if (store_.save(op).failed()) keepUnsaved(op.OperationID, err);
}

Error Workers::waitIdle(const Context& ctx, const std::string& operationID) {
  const auto deadline = SteadyClock::now() + std::chrono::seconds(1);
  for (;;) {
    if (!running(operationID)) return {};
    if (SteadyClock::now() >= deadline) {
      return Error::New("previous Zarar attempt is still stopping");
    }
    if (Error err = ctx.sleep(std::chrono::milliseconds(5))) return err;
  }
}

Outcome<Operation> Workers::Retry(const Context& ctx, const std::string& operationID) {
  Outcome<Operation> op = store_.Get(operationID);
  if (!op) return vantle::fail(op.error());
  if (op->State == state::Cancelled) {
    return vantle::fail(Error::New("Zarar operation was cancelled and cannot be retried"));
  }
  if (op->State != state::Failed && op->State != state::Paused) {
    return vantle::fail(Error::New("Zarar operation is not retryable"));
  }
  if (Error err = waitIdle(ctx, operationID)) return vantle::fail(err);
  op->LastError.clear();
  const Restart* restart = nullptr;
  for (const Restart& r : kRestarts) {
    if (r.applies(*op)) {
      restart = &r;
      break;
    }
  }
  op->State = std::string(restart->state);
  if (Error err = store_.save(*op)) return vantle::fail(err);
  start(ctx, operationID, restart->step);
  return op;
}

void Workers::perform(const Context& ctx, const Operation& op, Step step) {
  switch (step) {
    case Step::DropFiles:
      // Errors are left for the next resume, or for a cancel that reports them.
      (void)store_.removeFiles(op);
      return;
    default:
      return start(ctx, op.OperationID, step);
  }
}

Error Workers::Resume(const Context& ctx) {
  Outcome<std::vector<Operation>> ops = store_.List();
  if (!ops) return ops.error();
  store_.removeAbandonedSaves();
  for (const Operation& op : *ops) {
    for (const Resumption& r : kResumptions) {
      if (op.State == r.state) perform(ctx, op, r.step);
    }
  }
  return {};
}

Outcome<Operation> Workers::Cancel(const std::string& operationID) {
  Outcome<foundation::FileLock> held = store_.lockOperation(operationID);
  if (!held) return vantle::fail(held.error());
  // Read under the lock: its last holder may have moved the operation on, even to its end.
  Outcome<Operation> op = store_.Get(operationID);
  if (!op) return vantle::fail(op.error());
  if (op->State != state::Cancelled) {
    if (Terminal(op->State)) {
      return vantle::fail(
          Error::Format("Zarar operation in state {} cannot be cancelled", op->State));
    }
    op->State = std::string(state::Cancelled);
    op->LastError.clear();
    // Saved before the files go: a cancel cut short then leaves a record that no run takes up
    // again and whose files Resume removes, rather than an operation in progress without them
    // that a resume would fetch or pause again.
    if (Error err = store_.save(*op)) return vantle::fail(err);
  }
  if (Error err = store_.removeFiles(*op)) return vantle::fail(err);
  return op;
}

}  // namespace vantle::zarar
