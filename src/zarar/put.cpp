// Uploads: capture the source once into the spool, send it in acknowledged windows, commit.
//
// Every phase survives a restart: a capture starts over from the source, windows continue at
// the offset the server acknowledged durably, and a commit is repeated (the server answers a
// repeated commit of a published generation with the same revision).
//
// Crash points for tests (see foundation/durable.h), all under the target "payload.ready":
// "after-write" after each captured block, "before-rename" and "after-syncdir" around the
// capture's rename, "after-window" once a window's acknowledgement is saved, "after-commit" when
// the commit is answered but not yet recorded, "after-publish" before the spool clean-up.
#include "zarar/put.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/hashed_copy.h"
#include "base/join_errors.h"
#include "base/uuid.h"
#include "foundation/durable.h"
#include "foundation/portable_path.h"
#include "foundation/private_file.h"

namespace vantle::zarar {
namespace {

constexpr std::size_t kCaptureBlock = 4194304;  // 4 MiB
constexpr std::string_view kOffsetConflict = "zarar.offset_conflict";
// Offset conflicts in a row at one offset before the upload gives up: a server that refused a
// window once (a concurrent session, a stale lock) takes it when it comes again, one that keeps
// refusing it would be asked for ever.
constexpr int kConflictsAtOneOffset = 3;

Error sourceRefused() {
  return Error::New("Zarar source must be a regular file within the size limit");
}

bool acceptableSource(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size >= 1 && st.st_size <= MaxGenerationSize;
}

Error sourceChanged() { return Error::New("Zarar source changed during capture"); }

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A request of the upload about the record's content identity.
Request putRequest(std::string_view operation, const Operation& op) {
  return Request{.Schema = std::string(Schema),
                 .RequestID = Uuid::random().str(),
                 .Operation = std::string(operation),
                 .Identity = *op.Identity};
}

// The result of a successful exchange; a response without one never passes the transport, but
// a fake exchanger might hand one over.
Outcome<Result> resultOf(Outcome<Response> response) {
  if (!response) return fail(response.error());
  if (!response->Result) return fail(Error::New("Zarar response carries no result"));
  return std::move(*response->Result);
}

// Removes the temporary capture file on every way out unless it has become the spool copy.
class CaptureFile {
 public:
  explicit CaptureFile(std::string path) : path_(std::move(path)) {}
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;
  ~CaptureFile() {
    file = File();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  void keep() { path_.clear(); }

  File file;

 private:
  std::string path_;
};

// The spool copy as a window's payload, telling how far the window has gone after every read.
class ProgressReader final : public Reader {
 public:
  ProgressReader(const File& file, std::int64_t offset, std::function<void(std::int64_t)> reached)
      : file_(file), offset_(offset), reached_(std::move(reached)) {}
  Outcome<std::size_t> read(std::span<char> buffer) override {
    Outcome<std::size_t> n = file_.readFull(buffer);
    if (n && *n > 0 && reached_) {
      offset_ += static_cast<std::int64_t>(*n);
      reached_(offset_);
    }
    return n;
  }

 private:
  const File& file_;
  std::int64_t offset_;
  const std::function<void(std::int64_t)> reached_;
};

}  // namespace

Upload::Upload(Store& store, const Servers& servers, Spool& spool, Workers& workers,
               Windows windows, CaptureProgressFn captureProgress)
    : store_(store),
      servers_(servers),
      spool_(spool),
      workers_(workers),
      windows_(std::move(windows)),
      captureProgress_(std::move(captureProgress)) {}

Outcome<Operation> Upload::BeginPut(const Context& ctx, const std::string& serverID,
                                    const std::string& logicalRepoID,
                                    const std::string& logicalPath, const std::string& sourcePath) {
  if (!parseUuid(logicalRepoID)) return fail(Error::New("logical repository ID must be UUID"));
  if (Error err = ValidateLogicalPath(logicalPath)) return fail(err);
  if (!sourcePath.starts_with('/')) return fail(Error::New("Zarar source path must be absolute"));
  if (Outcome<foundation::Profile> p = servers_.profile(serverID); !p) return fail(p.error());
  struct stat st {};
  if (::stat(sourcePath.c_str(), &st) != 0 || !acceptableSource(st)) return fail(sourceRefused());
  const std::string source = foundation::cleanPath(sourcePath);

  Operation op = store_.newRecord(DirectionPut, serverID, logicalRepoID, logicalPath);
  op.GenerationID = Uuid::random().str();
  op.SourcePath = source;
  op.State = std::string(state::Preparing);
  op.BytesHave = 0;
  Error err = spool_.reserve(source, st.st_size, [&](const spoolSelection& spool) {
    op.SpoolRoot = spool.Root;
    op.SpoolVolumeID = spool.VolumeID;
    op.SpoolDeviceID = spool.DeviceID;
    op.ReservedBytes = spool.ReservedBytes;
    return store_.save(op);
  });
  if (err) return fail(err);
  workers_.start(ctx, op.OperationID, Workers::Step::Put);
  return op;
}

Error Upload::ensurePutSpool(const Operation& op) {
  if (op.State == state::Preparing) {
    if (Error err = foundation::EnsureDir(effectiveSpoolRoot(op, store_.root()))) {
      return wrap("Zarar spool volume unavailable", err);
    }
    return {};
  }
  // The copy is the program's own: a link or a FIFO in its place is no copy at all.
  const std::string copy = store_.spoolPath(op);
  struct stat st {};
  if (::lstat(copy.c_str(), &st) != 0) {
    return wrap("Zarar spool payload unavailable", pathError("stat", copy, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return wrap("Zarar spool payload unavailable", Error::Format("{} is not a regular file", copy));
  }
  return {};
}

Error Upload::capture(const Context& ctx, Operation& op) {
  // The user named the source: a link to a regular file is taken, but what stands there now may
  // have become a FIFO since the upload began, and must not hang the worker.
  Outcome<File> source = openRegularFile(op.SourcePath, O_RDONLY, Links::Follow);
  if (!source) return source.error();
  struct stat before {};
  if (::fstat(source->fd(), &before) != 0 || !acceptableSource(before)) return sourceRefused();
  if (op.ReservedBytes > 0 && before.st_size != op.ReservedBytes) {
    return Error::New("Zarar source size changed after spool reservation");
  }
  const std::string dir = store_.spoolDir(op);
  // What an interrupted capture left holds room that this one is about to measure, so it goes
  // first: its temporary file, and a spool copy that no record vouches for yet (the capture ended
  // between its rename and its save; a record still "preparing" without an identity means nobody
  // uses that copy). The worker holds the operation's lock, so no capture of it runs anywhere
  // else and whatever is found was left by one that ended.
  (void)store_.removeCaptures(op);  // one that stays only costs room, which ensureSpace measures
  if (Outcome<Operation> stored = store_.Get(op.OperationID);
      stored && stored->State == state::Preparing && !stored->Identity) {
    ::unlink(store_.spoolPath(op).c_str());
  }
  if (Error err = ensureSpace(effectiveSpoolRoot(op, store_.root()), before.st_size)) return err;
  if (Error err = foundation::EnsureDir(dir)) return err;

  const std::string target = store_.spoolPath(op);
  CaptureFile temp(foundation::cleanPath(dir + "/.capture-" + Uuid::random().str() + ".tmp"));
  Outcome<File> created = openFile(temp.path(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!created) {
    temp.keep();  // not ours: the name was taken or never made
    return created.error();
  }
  temp.file = std::move(*created);
  if (::fchmod(temp.file.fd(), 0600) != 0) return pathError("chmod", temp.path(), errno);

  // The one read of the source: into the spool and the digest together, the worker's context
  // asked before every block so that a stop is taken within one block. One byte beyond the size
  // seen at open tells that the source grows, and a growing source takes no more of the spool
  // than was reserved for it.
  HashedCopyOptions options{.chunk = kCaptureBlock, .limit = before.st_size + 1};
  options.beforeRead = [&] { return ctx.err(); };
  options.progress = [&](std::int64_t copied) {
    foundation::crashPoint(target, "after-write");
    if (captureProgress_) captureProgress_(op, copied);
  };
  Outcome<HashedCopy> copy = copyHashed(*source, temp.file, options);
  if (copy && copy->bytes != before.st_size) copy = fail(sourceChanged());
  // A copy that failed is removed, so it is not worth a flush.
  std::vector<Error> errs;
  if (!copy) {
    errs.push_back(copy.error());
  } else if (Error err = temp.file.sync()) {
    errs.push_back(err);
  }
  if (Error err = temp.file.close()) errs.push_back(err);
  if (!errs.empty()) return joinErrors(errs);

  struct stat after {};
  if (::stat(op.SourcePath.c_str(), &after) != 0 || after.st_size != before.st_size ||
      !sameTime(after.st_mtim, before.st_mtim)) {
    return sourceChanged();
  }
  Identity identity{
      .LogicalRepoID = op.LogicalRepoID,
      .LogicalPath = op.LogicalPath,
      .GenerationID = op.GenerationID,
      .ExpectedSize = copy->bytes,
      .SHA256 = copy->sha256,
  };
  if (Error err = identity.Validate()) return err;

  foundation::crashPoint(target, "before-rename");
  if (::rename(temp.path().c_str(), target.c_str()) != 0) {
    return pathError("rename", temp.path(), errno);
  }
  temp.keep();
  if (Error err = foundation::SyncDirectory(dir)) return err;
  foundation::crashPoint(target, "after-syncdir");

  op.Identity = std::move(identity);
  op.State = std::string(state::Ready);
  op.BytesHave = 0;
  op.LastError.clear();
  return store_.save(op);
}

Error Upload::reconcilePutOffset(const Context& ctx, const Exchanger& t, Operation& op) {
  Outcome<Result> status = resultOf(t.Do(ctx, putRequest(PutStatus, op), nullptr, {}));
  if (!status) return status.error();
  // An offset below bytes_have would un-acknowledge bytes already held as durable.
  if (status->Offset < op.BytesHave || status->Offset > op.Identity->ExpectedSize) {
    return Error::New("server Zarar offset conflicts with acknowledged local state");
  }
  op.BytesHave = status->Offset;
  return store_.save(op);
}

void Upload::runPut(const Context& ctx, const std::string& operationID) {
  Outcome<Operation> stored = store_.Get(operationID);
  if (!stored || Terminal(stored->State)) return;
  Operation op = std::move(*stored);

  if (Error err = ensurePutSpool(op)) return workers_.pause(err, op);
  if (op.State == state::Preparing) {
    // When only the final save failed, the spool copy is in place and the record carries its
    // identity, so that a retry sends it instead of capturing again.
    if (Error err = capture(ctx, op)) return workers_.fail(err, op);
  }
  if (!op.Identity) return workers_.fail(Error::New("Zarar upload has no content identity"), op);
  const std::int64_t expected = op.Identity->ExpectedSize;

  Outcome<std::shared_ptr<Exchanger>> exchanger = servers_.transport(op);
  if (!exchanger) return workers_.fail(exchanger.error(), op);
  const Exchanger& t = **exchanger;
  Outcome<foundation::Profile> profile = servers_.profile(op.ServerID);
  if (!profile) return workers_.fail(profile.error(), op);
  WindowSizer sizer(windows_.policy, exchangeTimeout(profile->SessionTimeout));

  std::int64_t conflictAt = -1;
  int conflicts = 0;
  while (op.BytesHave < expected) {
    if (ctx.done()) return;
    op.State = std::string(state::Transferring);
    if (Error err = store_.save(op)) return workers_.fail(err, op);

    const std::string copy = store_.spoolPath(op);
    Outcome<File> payload = openRegularFile(copy, O_RDONLY, Links::Refuse);
    if (!payload) return workers_.fail(payload.error(), op);
    if (::lseek(payload->fd(), op.BytesHave, SEEK_SET) != op.BytesHave) {
      return workers_.fail(pathError("seek", copy, errno), op);
    }
    Request window = putRequest(PutWindow, op);
    window.Offset = op.BytesHave;
    window.PayloadSize = std::min(windows_.next(sizer), expected - op.BytesHave);
    ProgressReader reader(*payload, op.BytesHave, [&](std::int64_t reached) {
      if (windows_.progress) windows_.progress(op, reached);
    });
    const SteadyClock::time_point started = windows_.policy.now();
    Outcome<Result> acked = resultOf(t.Do(ctx, window, &reader, {}));
    const Duration took = windows_.policy.now() - started;
    (void)payload->close();

    if (!acked) {
      // The same bytes again in a smaller window, where the size may be what failed.
      if (windows_.sendAgainSmaller(ctx, acked.error(), sizer)) continue;
      const RemoteError* remote = asRemoteError(acked.error());
      if (remote != nullptr && remote->Body.Key == kOffsetConflict) {
        conflicts = op.BytesHave == conflictAt ? conflicts + 1 : 1;
        conflictAt = op.BytesHave;
        if (conflicts < kConflictsAtOneOffset && reconcilePutOffset(ctx, t, op).ok()) continue;
      }
      return workers_.fail(acked.error(), op);
    }
    // The server cannot hold bytes it was never sent; recording them would send every later
    // window from beyond what the server has.
    if (acked->Offset > window.Offset + window.PayloadSize) {
      return workers_.fail(Error::New("Zarar window acknowledged beyond the bytes sent"), op);
    }
    // The acknowledged offset moves forward, or the loop could never end and acknowledged bytes
    // could be taken back.
    if (acked->Offset <= op.BytesHave) {
      return workers_.fail(
          Error::New("server Zarar offset conflicts with acknowledged local state"), op);
    }
    op.BytesHave = acked->Offset;
    if (Error err = store_.save(op)) return workers_.fail(err, op);
    foundation::crashPoint(store_.spoolPath(op), "after-window");
    sizer.succeeded(window.PayloadSize, took);
  }

  op.State = std::string(state::Committing);
  if (Error err = store_.save(op)) return workers_.fail(err, op);
  Outcome<Result> committed = resultOf(t.Do(ctx, putRequest(PutCommit, op), nullptr, {}));
  if (!committed) return workers_.fail(committed.error(), op);
  // "published" is terminal and never retried, so only the server's own word that it published,
  // with the revision that did, is recorded as such.
  if (committed->State != state::Published || committed->Revision < 1) {
    return workers_.fail(Error::New("Zarar commit was not published"), op);
  }
  foundation::crashPoint(store_.spoolPath(op), "after-commit");
  op.State = std::string(state::Published);
  op.PublishedRevision = committed->Revision;
  op.LastError.clear();
  if (Error err = store_.save(op)) return workers_.fail(err, op);
  foundation::crashPoint(store_.spoolPath(op), "after-publish");

  (void)store_.removeFiles(op);  // what stays is removed by the next zarar-resume
}

}  // namespace vantle::zarar
