#include "cli/zarar.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/fs.h"
#include "base/integer.h"
#include "base/quote.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/progress_line.h"
#include "cli/run_flags.h"
#include "foundation/client_profile.h"

namespace vantle::cli {
namespace {

constexpr Duration kDefaultZararTimeout = std::chrono::hours(24);
constexpr Duration kPollInterval = std::chrono::milliseconds(300);

bool waitedFor(std::string_view s) {
  return s == zarar::state::Local || s == zarar::state::Published ||
         s == zarar::state::AwaitingConfirmation;
}

bool stopped(std::string_view s) {
  return s == zarar::state::Failed || s == zarar::state::Paused || s == zarar::state::Cancelled;
}

// Cancels the command's context however the action ends, so that no worker goes on after it.
struct CancelOnExit {
  Context ctx;
  ~CancelOnExit() { ctx.cancel(); }
};

// How long a command, once it has printed its result, waits for its cancelled workers.
constexpr Duration kWorkerStopBound = std::chrono::seconds(1);

#if defined(VANTLE_TEST_HOOKS) && VANTLE_TEST_HOOKS
// Tests move files of a few hundred kilobytes in many windows instead of one. A size outside the
// allowed window sizes leaves the default in force; text that is no number is refused, so a test
// never runs with a window it did not ask for.
Error applyTestWindowSize(zarar::Manager& manager) {
  if (const char* v = std::getenv("VANTLE_TEST_ZARAR_WINDOW"); v != nullptr && *v != '\0') {
    ParsedInteger size = parseInteger(v);
    if (!size) {
      return Error::Format("VANTLE_TEST_ZARAR_WINDOW: {}",
                           numberError("strconv.ParseInt", v, size.fault).message());
    }
    manager.WindowSize = size.value;
  }
  return {};
}
#else
Error applyTestWindowSize(zarar::Manager&) { return {}; }
#endif

}  // namespace

void addZararFlags(FlagSet& fs, zararFlags& f) {
  fs.stringVar(&f.profile, "profile", "", "absolute activated client-profile.json");
  fs.stringVar(&f.state, "state", "", "absolute private Zarar operation directory");
  fs.stringVar(&f.id, "id", "", "Zarar operation ID for confirm/status/retry/resume");
  fs.stringVar(&f.repo, "repo", "", "logical repository UUID");
  fs.stringVar(&f.path, "path", "", "logical path inside repository");
  fs.stringVar(&f.source, "source", "", "absolute source file for put");
  fs.stringVar(&f.dest, "dest", "", "absolute new destination for get");
  fs.intVar(&f.revision, "revision", 0, "snapshot revision for get quote");
  fs.durationVar(&f.timeout, "timeout", kDefaultZararTimeout, "maximum one-shot transfer time");
  addProgressFlag(fs, &f.progress);
}

std::string zararOperationText(const zarar::Operation& op) {
  std::string text = fmt::format("operation_id={} state={} bytes={} revision={}\n", op.OperationID,
                                 op.State, op.BytesHave, op.PublishedRevision);
  if (op.State == zarar::state::AwaitingConfirmation && op.Identity) {
    text += fmt::format("quote_bytes={}; run zarar-get-confirm --id {} after review\n",
                        op.Identity->ExpectedSize, op.OperationID);
  }
  return text;
}

OrderedJson zararOperationObject(const zarar::Operation& op) {
  auto unlessZero = [](std::int64_t n) { return n != 0 ? OrderedJson(n) : OrderedJson(nullptr); };
  return {
      {"operation_id", op.OperationID},
      {"server_id", op.ServerID},
      {"direction", op.Direction},
      {"state", op.State},
      {"logical_repo_id", op.LogicalRepoID},
      {"logical_path", op.LogicalPath},
      {"revision", unlessZero(op.Revision)},
      {"bytes_have", op.BytesHave},
      {"expected_size",
       op.Identity ? OrderedJson(op.Identity->ExpectedSize) : OrderedJson(nullptr)},
      {"published_revision", unlessZero(op.PublishedRevision)},
      {"last_error", op.LastError.empty() ? OrderedJson(nullptr) : OrderedJson(op.LastError)},
      {"created_at", op.CreatedAt},
      {"updated_at", op.UpdatedAt},
  };
}

Error printZararOperation(const ResultSink& out, const zarar::Operation& op) {
  return out.result(zararOperationText(op), zararOperationObject(op));
}

std::string zararRecordText(const zarar::Operation& op) {
  std::string text = zararOperationText(op);
  // The waiting commands end on the state line, their error following; an inspection has no
  // error of its own to say why the operation stopped.
  if (op.State == zarar::state::Failed || op.State == zarar::state::Paused) {
    text += "last_error=" + quote(op.LastError) + "\n";
  }
  return text;
}

Error printZararRecord(const ResultSink& out, const zarar::Operation& op) {
  return out.result(zararRecordText(op), zararOperationObject(op));
}

Progress zararProgress(const zarar::Operation& op, std::int64_t captured, std::int64_t reached) {
  Progress p{.phase = op.State, .done = op.BytesHave};
  if (op.Identity) {
    p.total = op.Identity->ExpectedSize;
  } else if (op.Direction == zarar::DirectionPut) {
    p.total = op.ReservedBytes;
  }
  if (op.State == zarar::state::Preparing) {
    p.done = captured;
  } else if (op.State == zarar::state::Transferring || op.State == zarar::state::Materializing) {
    p.done = std::max(p.done, reached);
  } else {
    // Quoting, committing, verifying: the server or the disk works, no window moves.
    p.moving = false;
  }
  return p;
}

Error waitZarar(const Context& ctx, const zarar::Manager& manager, const std::string& operationID,
                const ZararPollFn& onPoll, const ResultSink& out) {
  for (;;) {
    // Asked before the record is read: a worker that saves its last state and ends in between
    // is then seen through that state, never taken for one that stopped without saving.
    Error stall = manager.stalled(operationID);
    Outcome<zarar::Operation> op = manager.Get(operationID);
    if (!op) return op.error();
    if (onPoll) onPoll(*op);
    if (waitedFor(op->State)) return printZararOperation(out, *op);
    if (stopped(op->State)) {
      // The stop is what the caller must hear of, whether or not its record could be shown.
      (void)printZararOperation(out, *op);
      return Error::Format(
          "Zarar operation stopped in state {}; inspect status and retry deliberately", op->State);
    }
    if (stall) {
      (void)printZararOperation(out, *op);
      return stall;
    }
    if (Error err = ctx.sleep(kPollInterval)) return err;
  }
}

namespace {

// A command's manager over the private state directory, with what every command shares: its flags,
// the client profile, and the context of its workers.
struct ZararCommand {
  std::string_view word;
  zararFlags f;
  ResultSink out;
  foundation::Profile profile;
  // What the capture of an upload has copied so far: the record only learns it at the end. Shared,
  // since a worker may still report while the command's own frame is being left.
  std::shared_ptr<std::atomic<std::int64_t>> captured =
      std::make_shared<std::atomic<std::int64_t>>(0);
  // The offset the window on its way has reached: the record moves once per window, which may be
  // a GiB. Shared for the same reason.
  std::shared_ptr<std::atomic<std::int64_t>> reached =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::unique_ptr<zarar::Manager> manager;
  // The workers' context is only ever cancelled, never expired: the timeout ends the command,
  // and its workers then stop as cancelled, which is not recorded, so the record stays where
  // they left it for zarar-resume. An expiry seen by a worker would be saved as a failure, which
  // zarar-resume does not continue.
  CancelOnExit scope{Context::Background().withCancel()};
  // Where waiting for the operation ends: the timeout, counted from before the action.
  Context deadline = Context::Background();
};

using ZararAction = std::function<int(ZararCommand&)>;

// Parses the flags, opens the manager and runs the action on it; the exit status.
int runZarar(std::string_view word, std::span<const std::string> args, const ZararAction& action) {
  FlagSet fs{std::string(word)};
  ZararCommand cmd{.word = word};
  zararFlags& f = cmd.f;
  addZararFlags(fs, f);
  const ResultSink& out = cmd.out;
  cmd.out.addFlag(fs);
  if (auto status = parseCommandFlags(fs, args)) return *status;

  if (!isAbsolute(f.profile) || !isAbsolute(f.state) || f.timeout <= Duration::zero()) {
    return out.fail(
        word, Error::New("absolute --profile, --state and positive --timeout are required"), 2);
  }
  Outcome<foundation::Profile> profile = foundation::Profile::Load(f.profile);
  if (!profile) return out.fail(word, profile.error(), 1);
  cmd.profile = std::move(*profile);
  if (Error err = mkdirAll(f.state, 0700)) return out.fail(word, err, 1);
  zarar::Dependencies deps;
  deps.captureProgress = [captured = cmd.captured](const zarar::Operation&, std::int64_t copied) {
    captured->store(copied);
  };
  deps.windowProgress = [reached = cmd.reached](const zarar::Operation&, std::int64_t offset) {
    reached->store(offset);
  };
  Outcome<std::unique_ptr<zarar::Manager>> built =
      zarar::NewManager(f.state, {cmd.profile}, std::move(deps));
  if (!built) return out.fail(word, built.error(), 1);
  cmd.manager = std::move(*built);
  zarar::Manager& manager = *cmd.manager;
  if (Error err = applyTestWindowSize(manager)) return out.fail(word, err, 2);

  cmd.deadline = cmd.scope.ctx.withTimeout(f.timeout);
  const int status = action(cmd);
  cmd.scope.ctx.cancel();
  // The result is printed. A worker that has not ended a second after its cancellation is
  // blocked where cancelling cannot reach it, and the manager would wait for it without end:
  // the process ends with the command's status instead, which ends that worker too.
  if (!manager.stopWorkers(kWorkerStopBound)) {
    std::fflush(nullptr);
    ::_exit(status);
  }
  return status;
}

// Prints the operation's identifier, then waits for it as waitZarar does, with a progress line on a
// terminal; the exit status.
int waitAndPrint(ZararCommand& cmd, const Outcome<zarar::Operation>& op) {
  const std::string_view word = cmd.word;
  if (!op) return cmd.out.fail(word, op.error(), 1);
  if (Error err = cmd.out.result(fmt::format("operation_id={}\n", op->OperationID),
                                 {{"operation_id", op->OperationID}})) {
    return cmd.out.fail(word, err, 1);
  }

  ProgressLine line(std::string(word), cmd.f.progress);
  ZararPollFn onPoll;
  if (line.active()) {
    onPoll = [&](const zarar::Operation& current) {
      // The record's lines that follow share standard error with the progress line.
      if (waitedFor(current.State) || stopped(current.State)) return line.clear();
      line.report(zararProgress(current, cmd.captured->load(), cmd.reached->load()));
    };
  }
  Error err = waitZarar(cmd.deadline, *cmd.manager, op->OperationID, onPoll, cmd.out);
  line.clear();
  if (err) return cmd.out.fail(word, err, 1);
  return 0;
}

}  // namespace

int cmdZararPut(std::span<const std::string> args) {
  return runZarar("zarar-put", args, [](ZararCommand& cmd) {
    if (!isAbsolute(cmd.f.source)) {
      return cmd.out.fail(cmd.word, Error::New("--source must be absolute"), 2);
    }
    return waitAndPrint(cmd, cmd.manager->BeginPut(cmd.scope.ctx, cmd.profile.ServerID, cmd.f.repo,
                                                   cmd.f.path, cmd.f.source));
  });
}

int cmdZararGetQuote(std::span<const std::string> args) {
  return runZarar("zarar-get-quote", args, [](ZararCommand& cmd) {
    if (!isAbsolute(cmd.f.dest)) {
      return cmd.out.fail(cmd.word, Error::New("--dest must be absolute"), 2);
    }
    return waitAndPrint(cmd,
                        cmd.manager->BeginGetTarget(cmd.scope.ctx, cmd.profile.ServerID, cmd.f.repo,
                                                    cmd.f.path, cmd.f.revision, cmd.f.dest));
  });
}

int cmdZararGetConfirm(std::span<const std::string> args) {
  return runZarar("zarar-get-confirm", args, [](ZararCommand& cmd) {
    return waitAndPrint(cmd, cmd.manager->ConfirmGet(cmd.scope.ctx, cmd.f.id));
  });
}

int cmdZararStatus(std::span<const std::string> args) {
  return runZarar("zarar-status", args, [](ZararCommand& cmd) {
    Outcome<zarar::Operation> op = cmd.manager->Get(cmd.f.id);
    if (!op) return cmd.out.fail(cmd.word, op.error(), 1);
    if (Error err = printZararRecord(cmd.out, *op)) return cmd.out.fail(cmd.word, err, 1);
    return 0;
  });
}

int cmdZararList(std::span<const std::string> args) {
  return runZarar("zarar-list", args, [](ZararCommand& cmd) {
    Outcome<std::vector<zarar::Operation>> ops = cmd.manager->List();
    if (!ops) return cmd.out.fail(cmd.word, ops.error(), 1);
    for (const zarar::Operation& op : *ops) {
      if (Error err = printZararRecord(cmd.out, op)) return cmd.out.fail(cmd.word, err, 1);
    }
    return 0;
  });
}

int cmdZararRetry(std::span<const std::string> args) {
  return runZarar("zarar-retry", args, [](ZararCommand& cmd) {
    return waitAndPrint(cmd, cmd.manager->Retry(cmd.scope.ctx, cmd.f.id));
  });
}

int cmdZararResume(std::span<const std::string> args) {
  return runZarar("zarar-resume", args, [](ZararCommand& cmd) {
    if (cmd.f.id.empty()) return cmd.out.fail(cmd.word, Error::New("--id is required"), 2);
    if (Error err = cmd.manager->Resume(cmd.scope.ctx)) return cmd.out.fail(cmd.word, err, 1);
    return waitAndPrint(cmd, cmd.manager->Get(cmd.f.id));
  });
}

int cmdZararCancel(std::span<const std::string> args) {
  return runZarar("zarar-cancel", args, [](ZararCommand& cmd) {
    if (cmd.f.id.empty()) return cmd.out.fail(cmd.word, Error::New("--id is required"), 2);
    Outcome<zarar::Operation> op = cmd.manager->Cancel(cmd.f.id);
    if (!op) return cmd.out.fail(cmd.word, op.error(), 1);
    if (Error err = printZararRecord(cmd.out, *op)) return cmd.out.fail(cmd.word, err, 1);
    return 0;
  });
}

}  // namespace vantle::cli
