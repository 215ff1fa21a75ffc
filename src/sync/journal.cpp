#include "sync/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/own_file.h"
#include "base/timestamp.h"
#include "foundation/durable.h"
#include "foundation/portable_path.h"
#include "sync/config.h"

namespace vantle::sync {

Error appendRunLog(const std::string& logDir, std::string_view copy, std::string_view operation,
                   std::string_view stage, bool success) {
  if (!safeCopyID(copy)) return Error::New("unsafe working-copy id");
  struct stat st {};
  if (::stat(logDir.c_str(), &st) != 0)
    return wrap("journal directory", pathError("stat", logDir, errno));
  if (!S_ISDIR(st.st_mode)) return Error::New("journal path is not a directory");

  std::string path = foundation::cleanPath(logDir + "/" + std::string(copy) + ".jsonl");
  // lstat: a link planted at the journal's name is never rotated along, and the open refuses it.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode) && st.st_size >= kJournalRotateBytes) {
      std::string old = path + ".1";
      if (::rename(path.c_str(), old.c_str()) != 0) {
        Error cause = systemError(errno);
        return Error::WithCause(fmt::format("rename {} {}: {}", path, old, cause.message()), cause);
      }
    }
  } else if (errno != ENOENT) {
    return pathError("lstat", path, errno);
  }

  int fd = openOwnFile(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd < 0) return ownFileError(path, errno);
  auto fail = [&](std::string_view op) {
    Error err = pathError(op, path, errno);
    ::close(fd);
    return err;
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod");

  nlohmann::ordered_json record;
  record["time"] = formatRFC3339Seconds(std::chrono::system_clock::now());
  record["copy"] = copy;
  record["operation"] = operation;
  record["stage"] = stage;
  record["success"] = success;
  std::string line = record.dump() + "\n";
  // One write call: records of one run never interleave with another writer's bytes.
  off_t before = ::lseek(fd, 0, SEEK_END);
  ssize_t n;
  if (int injected = foundation::failPoint(path, "write")) {
    n = -1;
    errno = injected;
  } else {
    n = ::write(fd, line.data(), line.size());
  }
  if (n < 0) return fail("write");
  if (static_cast<size_t>(n) != line.size()) {
    // A partial record (the disk filled up mid-line) is cut off again, so that the journal
    // keeps ending with a whole line.
    if (before >= 0 && ::ftruncate(fd, before) != 0) {
      // The cut failed too; the short write is still what the caller needs to hear about.
    }
    errno = EIO;
    return fail("write");
  }
  if (::fsync(fd) != 0) return fail("sync");
  ::close(fd);
  return {};
}

namespace {

// The stage of the last record of `operation` among the final bytes of one journal file.
std::string lastStageIn(const std::string& path, std::string_view operation) {
  constexpr off_t kTail = 64 * 1024;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st {};
  std::string tail;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    off_t from = st.st_size > kTail ? st.st_size - kTail : 0;
    tail.resize(static_cast<std::size_t>(st.st_size - from));
    ssize_t n = ::pread(fd, tail.data(), tail.size(), from);
    tail.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ::close(fd);
  std::size_t end = tail.size();
  while (end > 0) {
    std::size_t start = tail.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    auto record = nlohmann::json::parse(tail.substr(start, end - start), nullptr, false);
    if (record.is_object() && record.value("operation", "") == operation) {
      return record.value("stage", "");
    }
    end = start == 0 ? 0 : start - 1;
  }
  return {};
}

}  // namespace

std::string lastRunStage(const std::string& logDir, std::string_view copy,
                         std::string_view operation) {
  if (!safeCopyID(copy)) return {};
  std::string path = foundation::cleanPath(logDir + "/" + std::string(copy) + ".jsonl");
  std::string stage = lastStageIn(path, operation);
  return stage.empty() ? lastStageIn(path + ".1", operation) : stage;
}

Outcome<foundation::FileLock> acquireCopyLock(const std::string& copyPath) {
  return foundation::acquireFileLock(foundation::cleanPath(copyPath + "/.svn/vantle-client.lock"));
}

}  // namespace vantle::sync
