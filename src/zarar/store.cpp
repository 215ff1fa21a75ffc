#include "zarar/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/file.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/unique_fd.h"
#include "base/uuid.h"
#include "base/walk.h"
#include "foundation/durable.h"
#include "foundation/logger.h"
#include "foundation/portable_path.h"
#include "foundation/private_file.h"
#include "zarar/spool.h"

namespace vantle::zarar {

const Error ErrOperationHeld = Error::New("Zarar operation is held by another process");

namespace {

constexpr const char* kStateFile = "state.json";
constexpr const char* kSpoolFile = "payload.ready";
// A record is a few paths and identifiers; this is far above any that the program writes.
constexpr std::size_t kMaxRecordBytes = 1 << 20;
// A record save takes milliseconds; a temporary this old was left by a process that ended.
constexpr auto kAbandonedSaveAge = std::chrono::minutes(10);

// One record as readers take it: the first JSON value, strictly decoded; what follows it is not
// examined.
Outcome<Operation> decodeRecord(std::string_view text) {
  Outcome<JsonPrefix> prefix = parseJsonPrefix(text);
  if (!prefix) return fail(prefix.error());
  return fromJson<Operation>(prefix->value);
}

foundation::WriteOptions stateWriteOptions() {
  foundation::WriteOptions options;
  options.tempPrefix = ".state-";
  options.tempSuffix = ".tmp";
  options.renameAttempts = 20;
  options.retryDelay = std::chrono::milliseconds(5);
  return options;
}

std::string cleanJoin(const std::string& dir, const std::string& name) {
  return foundation::cleanPath(joinPath(dir, name));
}

// An identifier names a directory under the root only in its canonical form.
Error checkOperationID(const std::string& operationID) {
  if (isCanonicalUUID(operationID)) return {};
  return Error::New("Zarar operation ID must be a canonical UUID");
}

// Unlinks a file whose absence is as good as its removal.
Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return wrap("remove " + path, systemError(errno));
  }
  return {};
}

SystemTime modifiedAt(const struct stat& st) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

Store::Store(std::string root, SystemClock now, ChangeFn onChange)
    : root_(std::move(root)), now_(std::move(now)), onChange_(std::move(onChange)) {}

std::string Store::statePath(const std::string& operationID) const {
  return cleanJoin(root_, operationID + "/" + kStateFile);
}

std::string Store::spoolDir(const Operation& op) const {
  return cleanJoin(effectiveSpoolRoot(op, root_), op.OperationID);
}

std::string Store::spoolPath(const Operation& op) const {
  return cleanJoin(spoolDir(op), kSpoolFile);
}

Outcome<Operation> Store::Get(const std::string& operationID) const {
  if (Error err = checkOperationID(operationID)) return fail(err);
  Outcome<std::string> data =
      readRegularFile(statePath(operationID), kMaxRecordBytes, Links::Refuse);
  if (!data) return fail(data.error());
  Outcome<Operation> op = decodeRecord(*data);
  if (!op) return fail(op.error());
  if (Error err = validateOperation(*op)) return fail(err);
  // A record copied into another operation's directory would be resumed, and its files
  // touched, under a name that is not its own.
  if (op->OperationID != operationID) {
    return fail(Error::WithCause(op->Direction == DirectionPut ? "invalid Zarar operation identity"
                                                               : "invalid Zarar partial path",
                                 ErrForeignRecord));
  }
  return op;
}

Outcome<std::vector<Operation>> Store::List() const {
  Outcome<std::vector<std::string>> entries = dirNames(root_);
  if (!entries) return fail(entries.error());
  std::vector<std::string> names;
  for (std::string& name : *entries) {
    struct stat st {};
    if (::lstat(cleanJoin(root_, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      names.push_back(std::move(name));
    }
  }

  std::vector<Operation> ops;
  for (const std::string& name : names) {
    Outcome<Operation> op = Get(name);
    if (!op) {
      // Only a canonical name gets as far as the read: this one is an operation whose first
      // save a kill interrupted, which holds nothing yet.
      if (errnoOf(op.error()) == ENOENT) continue;
      // One such record must not stop every other operation, nor every upload's reservation
      // count.
      if (op.error().is(ErrForeignRecord)) {
        foundation::Logger::With("zarar").Warnf("skipping Zarar operation {}: {}", name,
                                                op.error().message());
        continue;
      }
      return fail(op.error());
    }
    ops.push_back(std::move(*op));
  }
  // As times, not as text: a creation that fell on a whole second has no fraction, and "Z" would
  // sort it after every fraction of that second. Every stored record's time parses.
  auto oldestFirst = [](const Operation& op) {
    return std::pair(parseRFC3339(op.CreatedAt).value_or(SystemTime{}), op.OperationID);
  };
  std::ranges::sort(ops, {}, oldestFirst);
  return ops;
}

Error Store::save(Operation& op) {
  if (Error err = validateOperation(op)) return err;
  std::lock_guard lock(mu_);

  const std::string path = statePath(op.OperationID);
  if (Outcome<std::string> current = readRegularFile(path, kMaxRecordBytes, Links::Refuse)) {
    // A record that does not decode does not protect itself.
    Outcome<Operation> stored = decodeRecord(*current);
    if (stored && Terminal(stored->State) && stored->State != op.State) {
      return Error::New("Zarar terminal state cannot be overwritten");
    }
  } else if (errnoOf(current.error()) != ENOENT) {
    return current.error();
  }

  Operation next = op;
  next.UpdatedAt = formatRFC3339(now_());
  std::string bytes = dumpJson(toJson(next), JsonLayout::Indented);

  if (Error err = foundation::EnsureDir(cleanJoin(root_, op.OperationID))) return err;
  if (Error err = foundation::writeBytesAtomic(path, bytes, 0600, stateWriteOptions())) return err;
  op = std::move(next);
  if (onChange_) onChange_(op);
  return {};
}

Operation Store::newRecord(std::string_view direction, const std::string& serverID,
                           const std::string& logicalRepoID, const std::string& logicalPath) const {
  const std::string created = formatRFC3339(now_());
  return Operation{
      .Schema = std::string(OperationSchema),
      .OperationID = Uuid::random().str(),
      .ServerID = serverID,
      .Direction = std::string(direction),
      .LogicalRepoID = logicalRepoID,
      .LogicalPath = logicalPath,
      .CreatedAt = created,
      .UpdatedAt = created,
  };
}

void Store::removeExternalSpoolDir(const Operation& op) const {
  std::string spool = spoolDir(op);
  std::string record = foundation::cleanPath(root_ + "/" + op.OperationID);
  if (spool != record) ::rmdir(spool.c_str());
}

Error Store::removeCaptures(const Operation& op) const {
  const std::string spool = spoolDir(op);
  Outcome<std::vector<std::string>> names = dirNames(spool);
  if (!names) return errnoOf(names.error()) == ENOENT ? Error() : names.error();
  Error first;
  for (const std::string& name : *names) {
    if (!name.starts_with(".capture-") || !name.ends_with(".tmp")) continue;
    const std::string path = cleanJoin(spool, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (Error err = removeFile(path); err && !first) first = err;
  }
  return first;
}

Error Store::removeFiles(const Operation& op) const {
  Error first = removeCaptures(op);
  auto keep = [&](Error err) {
    if (err && !first) first = std::move(err);
  };
  keep(removeFile(spoolPath(op)));
  removeExternalSpoolDir(op);
  if (!op.DestinationPath.empty()) {
    keep(removeFile(partialPathFor(op.DestinationPath, op.OperationID)));
  }
  return first;
}

Outcome<foundation::FileLock> Store::lockOperation(const std::string& operationID) const {
  if (Error err = checkOperationID(operationID)) return fail(err);
  const std::string dir = cleanJoin(root_, operationID);
  Outcome<foundation::FileLock> held = foundation::lockDirectory(dir);
  if (held) return held;
  switch (errnoOf(held.error())) {
    case ENOENT:
      return foundation::FileLock();
    case EWOULDBLOCK:
      return fail(Error::WithCause(
          fmt::format("Zarar operation {} is held by another process", operationID),
          ErrOperationHeld));
    default:
      return fail(wrap("lock Zarar operation " + operationID, held.error()));
  }
}

void Store::removeAbandonedSaves() const {
  Outcome<std::vector<std::string>> names = dirNames(root_);
  if (!names) return;
  const SystemTime cutoff = now_() - kAbandonedSaveAge;
  for (const std::string& name : *names) {
    if (!isCanonicalUUID(name)) continue;
    const std::string dir = cleanJoin(root_, name);
    // Through the directory itself: a link in its place is not an operation directory.
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd.valid()) continue;
    Outcome<std::vector<std::string>> entries = dirNames(dir);
    if (!entries) continue;
    for (const std::string& entry : *entries) {
      if (!entry.starts_with(".state-") || !entry.ends_with(".tmp")) continue;
      struct stat st {};
      if (::fstatat(dirFd.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode) || modifiedAt(st) > cutoff) {
        continue;
      }
      ::unlinkat(dirFd.get(), entry.c_str(), 0);
    }
  }
}

}  // namespace vantle::zarar
