// Downloads: quote, then after the user's confirmation windows into a partial file, a digest
// check, the rename into place and the release.
//
// The record never claims bytes that are not on stable storage: each window is flushed before
// bytes_have is saved, and a new run cuts the partial file back to bytes_have, since whatever a
// killed run wrote beyond it was never vouched for. The destination is only ever created by the
// rename of a verified partial file, and never replaces a file that someone else put there.
#include "zarar/get.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <vector>

#include "base/file.h"
#include "base/fs.h"
#include "base/join_errors.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "base/uuid.h"
#include "foundation/durable.h"
#include "foundation/portable_path.h"
#include "foundation/private_file.h"
#include "zarar/spool.h"

namespace vantle::zarar {
namespace {

// Whether something (of any kind, a dangling link included) is at the path.
Outcome<bool> present(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return vantle::fail(pathError("lstat", path, errno));
}

bool holdsContent(const PathDigest& d, const Identity& id) {
  return !d.err && d.bytes == id.ExpectedSize && d.sha256 == id.SHA256;
}

Request newRequest(std::string_view operation, const Operation& op) {
  Request r{
      .Schema = std::string(Schema),
      .RequestID = Uuid::random().str(),
      .Operation = std::string(operation),
      .Revision = op.Revision,
  };
  if (op.Identity) r.Identity = *op.Identity;
  return r;
}

// A request of the confirmed transfer: the operation is its own transfer.
Request transferRequest(std::string_view operation, const Operation& op) {
  Request r = newRequest(operation, op);
  r.TransferID = op.OperationID;
  r.ConfirmationToken = op.ConfirmationToken;
  return r;
}

// What a discovery answer must name before the record takes it: a valid identity of the very
// file the download asked for. A record cannot hold any other (the store refuses it), and a
// download must never fetch another file into the destination.
Error checkDiscovered(const Identity& found, const Operation& op) {
  if (Error err = found.Validate()) {
    return Error::Wrap("Zarar discovery returned an invalid identity", err);
  }
  if (found.LogicalRepoID != op.LogicalRepoID || found.LogicalPath != op.LogicalPath) {
    return Error::Format(
        "Zarar discovery returned the identity of another file: repository {} path {}",
        quote(found.LogicalRepoID), quote(found.LogicalPath));
  }
  return {};
}

// Moves the verified partial file to the destination unless something is there by now: a
// destination that appears between the check and the rename is not replaced either. File
// systems that cannot refuse a replacement have only the check before.
Error moveIntoPlace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int errnum = errno;
  if (errnum == EEXIST) return Error::New("Zarar destination appeared during download");
  if (errnum != EINVAL && errnum != ENOSYS) return pathError("rename", from, errnum);
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return pathError("rename", from, errno);
}

// The partial file becomes the destination, so it is only ever one that a run of this program
// made: created here, or left by an earlier run as this one creates it. The destination's
// directory may be shared (sticky and world-writable), and a file that someone else put under
// the partial's name there must not become the user's download, with that someone's owner and
// mode, nor take its bytes elsewhere through a second name.
Outcome<File> createOrAdoptPartial(const std::string& path) {
  Outcome<File> created = openRegularFile(path, O_RDWR | O_CREAT | O_EXCL, Links::Refuse, 0600);
  if (created) {
    // The umask may have taken bits that a later run insists on.
    if (::fchmod(created->fd(), 0600) != 0) return vantle::fail(pathError("chmod", path, errno));
    return created;
  }
  if (errnoOf(created.error()) != EEXIST) return created;
  Outcome<File> existing = openRegularFile(path, O_RDWR, Links::Refuse);
  if (!existing) return existing;
  struct stat st {};
  if (::fstat(existing->fd(), &st) != 0) return vantle::fail(pathError("stat", path, errno));
  if (st.st_uid != ::geteuid()) {
    return vantle::fail(
        foundation::NotPrivate(fmt::format("{} is owned by uid {}", path, st.st_uid)));
  }
  if ((st.st_mode & 07777) != 0600) {
    return vantle::fail(
        foundation::NotPrivate(fmt::format("{} has mode {}", path, octalMode(st.st_mode & 07777))));
  }
  if (st.st_nlink != 1) {
    return vantle::fail(foundation::NotPrivate(fmt::format("{} has {} links", path, st.st_nlink)));
  }
  return existing;
}

// The partial file of a run, created when missing, holding exactly the bytes the record vouches
// for: bytes beyond bytes_have were written by a run that never saved them and are not trusted.
Outcome<File> openPartial(const Operation& op) {
  const std::string directory = foundation::parentDir(op.DestinationPath);
  if (Error err = mkdirAll(directory, 0700)) return vantle::fail(err);
  Outcome<File> partial = createOrAdoptPartial(op.PartialPath);
  if (!partial) return vantle::fail(partial.error());
  // The flushes of the windows keep their bytes; this keeps the file's name, so that a crash
  // cannot lose a partial file whose length the record already vouches for.
  if (Error err = foundation::SyncDirectory(directory)) return vantle::fail(err);
  struct stat st {};
  if (::fstat(partial->fd(), &st) != 0 || st.st_size < op.BytesHave) {
    return vantle::fail(Error::New("Zarar GET partial is shorter than durable state"));
  }
  if (st.st_size > op.BytesHave && ::ftruncate(partial->fd(), op.BytesHave) != 0) {
    return vantle::fail(pathError("truncate", op.PartialPath, errno));
  }
  return partial;
}

// Moves the verified partial file into place and makes the move durable.
Error placeVerified(const Operation& op) {
  Outcome<bool> taken = present(op.DestinationPath);
  if (!taken) return taken.error();
  if (*taken) return Error::New("Zarar destination appeared during download");
  if (Error err = moveIntoPlace(op.PartialPath, op.DestinationPath)) return err;
  if (Error err = foundation::SyncDirectory(foundation::parentDir(op.DestinationPath))) {
    return err;
  }
  foundation::crashPoint(op.DestinationPath, "after-rename");
  return {};
}

// The partial file as a window's receiver, telling the window's progress after every piece.
// Starting the disk's write-back while a window arrives was tried and measured no faster (the
// benchmark's two-build comparison), so the flush after the window does all the writing.
class PartialWriter final : public Writer {
 public:
  PartialWriter(const File& file, std::int64_t offset, std::function<void(std::int64_t)> reached)
      : file_(file), offset_(offset), reached_(std::move(reached)) {}
  Error write(std::string_view bytes) override {
    if (Error err = file_.write(bytes)) return err;
    offset_ += static_cast<std::int64_t>(bytes.size());
    if (reached_) reached_(offset_);
    return {};
  }

 private:
  const File& file_;
  std::int64_t offset_;
  const std::function<void(std::int64_t)> reached_;
};

}  // namespace

PathDigest digestPath(const std::string& path) {
  PathDigest d;
  // Only files that the program wrote by this name are digested (the partial file, the
  // destination it renamed into place): never through a link, and never a FIFO or a device
  // that someone put in their place.
  Outcome<File> file = openRegularFile(path, O_RDONLY, Links::Refuse);
  if (!file) {
    d.err = file.error();
    return d;
  }
  Outcome<FileDigest> digest = sha256File(*file);
  if (!digest) {
    d.err = digest.error();
    return d;
  }
  d.sha256 = std::move(digest->hex);
  d.bytes = static_cast<std::int64_t>(digest->size);
  return d;
}

Download::Download(Store& store, const Servers& servers, Workers& workers, Windows windows)
    : store_(store), servers_(servers), workers_(workers), windows_(std::move(windows)) {}

Outcome<Operation> Download::BeginGetTarget(const Context& ctx, const std::string& serverID,
                                            const std::string& logicalRepoID,
                                            const std::string& logicalPath, std::int64_t revision,
                                            const std::string& destinationPath) {
  if (!isCanonicalUUID(logicalRepoID) || ValidateLogicalPath(logicalPath).failed() ||
      revision < 1 || !destinationPath.starts_with('/')) {
    return fail(Error::New("Zarar GET target is invalid"));
  }
  const std::string destination = foundation::cleanPath(destinationPath);
  Outcome<bool> exists = present(destination);
  if (!exists) return fail(exists.error());
  if (*exists) return fail(Error::New("Zarar destination already exists"));
  if (Outcome<foundation::Profile> p = servers_.profile(serverID); !p) return fail(p.error());

  Operation op = store_.newRecord(DirectionGet, serverID, logicalRepoID, logicalPath);
  op.Revision = revision;
  op.DestinationPath = destination;
  op.State = std::string(state::Quoting);
  op.PartialPath = partialPathFor(destination, op.OperationID);
  if (Error err = store_.save(op)) return fail(err);
  workers_.start(ctx, op.OperationID, Workers::Step::Quote);
  return op;
}

void Download::runQuote(const Context& ctx, const std::string& operationID) {
  Outcome<Operation> loaded = store_.Get(operationID);
  if (!loaded || loaded->State == state::Cancelled) return;
  Operation op = std::move(*loaded);
  Outcome<std::shared_ptr<Exchanger>> exchanger = servers_.transport(op);
  if (!exchanger) return workers_.fail(exchanger.error(), op);

  if (op.Identity) {
    // Discovery answered before; only the quote is asked again.
    Outcome<Response> quoted = (*exchanger)->Do(ctx, newRequest(GetQuote, op), nullptr, {});
    if (!quoted) return workers_.fail(quoted.error(), op);
  } else {
    Request discover = newRequest(GetDiscover, op);
    discover.Identity = Identity{.LogicalRepoID = op.LogicalRepoID, .LogicalPath = op.LogicalPath};
    Outcome<Response> found = (*exchanger)->Do(ctx, discover, nullptr, {});
    if (!found) return workers_.fail(found.error(), op);
    if (!found->Result || !found->Result->Identity) {
      return workers_.fail(Error::New("Zarar discovery returned no identity"), op);
    }
    // Every later request names the revision the quote stands at; without one the quote could
    // never be confirmed.
    if (found->Result->Revision < 1) {
      return workers_.fail(Error::New("Zarar discovery returned no revision"), op);
    }
    // Checked before the record takes it, so that the failure can still be recorded.
    if (Error err = checkDiscovered(*found->Result->Identity, op)) return workers_.fail(err, op);
    op.Identity = *found->Result->Identity;
    op.GenerationID = op.Identity->GenerationID;
    op.Revision = found->Result->Revision;
  }
  op.State = state::AwaitingConfirmation;
  op.LastError.clear();
  if (Error err = store_.save(op)) return workers_.fail(err, op);
}

Outcome<Operation> Download::ConfirmGet(const Context& ctx, const std::string& operationID) {
  Outcome<Operation> op = store_.Get(operationID);
  if (!op) return fail(op.error());
  if (op->Direction != DirectionGet || op->State != state::AwaitingConfirmation || !op->Identity) {
    return fail(Error::New("Zarar GET is not awaiting confirmation"));
  }
  if (Error err = ensureSpace(foundation::parentDir(op->DestinationPath),
                              op->Identity->ExpectedSize - op->BytesHave)) {
    return fail(err);
  }
  op->ConfirmationToken = Uuid::random().str();
  op->State = state::Materializing;
  op->LastError.clear();
  if (Error err = store_.save(*op)) return fail(err);
  workers_.start(ctx, operationID, Workers::Step::Get);
  return op;
}

void Download::runGet(const Context& ctx, const std::string& operationID) {
  Outcome<Operation> loaded = store_.Get(operationID);
  if (!loaded || !loaded->Identity || loaded->State == state::Cancelled) return;
  Operation op = std::move(*loaded);
  const Identity id = *op.Identity;
  Outcome<std::shared_ptr<Exchanger>> exchanger = servers_.transport(op);
  if (!exchanger) return workers_.fail(exchanger.error(), op);
  const Exchanger& server = **exchanger;

  Outcome<bool> recovered = recoverCompletedGet(ctx, server, op);
  if (!recovered) return workers_.fail(recovered.error(), op);
  if (*recovered) return;

  Outcome<File> partial = openPartial(op);
  if (!partial) return workers_.fail(partial.error(), op);
  Outcome<foundation::Profile> profile = servers_.profile(op.ServerID);
  if (!profile) return workers_.fail(profile.error(), op);
  WindowSizer sizer(windows_.policy, exchangeTimeout(profile->SessionTimeout));

  while (op.BytesHave < id.ExpectedSize) {
    if (ctx.done()) return;
    if (::lseek(partial->fd(), op.BytesHave, SEEK_SET) < 0) {
      return workers_.fail(pathError("seek", op.PartialPath, errno), op);
    }
    Request window = transferRequest(GetWindow, op);
    window.Offset = op.BytesHave;
    window.PayloadSize = std::min(windows_.next(sizer), id.ExpectedSize - op.BytesHave);
    PartialWriter sink(*partial, op.BytesHave, [&](std::int64_t reached) {
      if (windows_.progress) windows_.progress(op, reached);
    });
    const SteadyClock::time_point started = windows_.policy.now();
    Outcome<Response> answer = server.Do(ctx, window, nullptr, {&sink});
    const Duration took = windows_.policy.now() - started;
    if (!answer) {
      // The same bytes again in a smaller window, where the size may be what failed; what the
      // failed one wrote lies beyond bytes_have and is written over.
      if (windows_.sendAgainSmaller(ctx, answer.error(), sizer)) continue;
      return workers_.fail(answer.error(), op);
    }
    if (!answer->Result) {
      return workers_.fail(Error::New("Zarar GET window does not match requested offset and size"),
                           op);
    }
    if (Error err = partial->sync()) return workers_.fail(err, op);
    op.BytesHave = answer->Result->Offset + answer->Result->PayloadSize;
    op.State = state::Materializing;
    if (Error err = store_.save(op)) return workers_.fail(err, op);
    sizer.succeeded(window.PayloadSize, took);
  }

  op.State = state::Verifying;
  if (Error err = store_.save(op)) return workers_.fail(err, op);
  if (Error err = partial->close()) return workers_.fail(err, op);
  PathDigest digest = digestPath(op.PartialPath);
  if (!holdsContent(digest, id)) {
    return workers_.fail(joinErrors({digest.err, Error::New("Zarar GET digest mismatch")}), op);
  }
  if (Error err = placeVerified(op)) return workers_.fail(err, op);
  if (Error err = releaseGet(ctx, server, op)) return workers_.fail(err, op);
  op.State = state::Local;
  op.LastError.clear();
  if (Error err = store_.save(op)) return workers_.fail(err, op);
}

Outcome<bool> Download::recoverCompletedGet(const Context& ctx, const Exchanger& exchanger,
                                            Operation& op) {
  if (!op.Identity || op.BytesHave != op.Identity->ExpectedSize) return false;
  Outcome<bool> partial = present(op.PartialPath);
  if (!partial) return fail(partial.error());
  if (*partial) return false;  // the run verifies and finishes it
  Outcome<bool> destination = present(op.DestinationPath);
  if (!destination) return fail(destination.error());
  if (!*destination) return false;

  PathDigest digest = digestPath(op.DestinationPath);
  if (!holdsContent(digest, *op.Identity)) {
    return fail(joinErrors(
        {digest.err, Error::New("Zarar destination conflicts with completed transfer")}));
  }
  // The rename happened; the release or the last save may not have.
  if (Error err = releaseGet(ctx, exchanger, op)) return fail(err);
  op.State = state::Local;
  op.LastError.clear();
  if (Error err = store_.save(op)) return fail(err);
  return true;
}

Error Download::releaseGet(const Context& ctx, const Exchanger& exchanger, const Operation& op) {
  Outcome<Response> answer = exchanger.Do(ctx, transferRequest(GetRelease, op), nullptr, {});
  if (!answer) return Error::Wrap("Zarar GET release not confirmed", answer.error());
  if (answer->Status != StatusOK || !answer->Result || answer->Result->State != state::Local) {
    return Error::New("Zarar GET release not confirmed");
  }
  return {};
}

}  // namespace vantle::zarar
