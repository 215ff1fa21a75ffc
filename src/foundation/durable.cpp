/*
 * Puts a file's content on disk through a temporary file that takes the target's name only once it
 * is complete. The byte and JSON writers reduce to the two stream writers, which share prepare for
 * everything up to a finished temporary file and part ways at the last move, link or rename. A
 * TempFile on the stack owns the descriptor and the temporary name, so an early return cleans up
 * by itself. With test hooks built in, step wraps each stage so that a test can kill the process
 * around it or make it fail; the hook count is shared across the process under a mutex.
 */
#include "foundation/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "base/integer.h"
#include "base/quote.h"
#include "foundation/portable_path.h"
#include "foundation/private_file.h"

namespace vantle::foundation {

#if defined(VANTLE_TEST_HOOKS) && VANTLE_TEST_HOOKS
namespace {

// The setting of VANTLE_TEST_CRASH split into its parts, when it names `target`.
struct HookSetting {
  std::string_view spec;   // the whole setting, which the count belongs to
  std::string_view point;  // "before-write", or "fail-write=ENOSPC"
  int nth = 1;
};

// For "job.json:fail-write=ENOSPC:2" the first colon ends the file name "job.json", the next one
// splits off the count, and the result has point "fail-write=ENOSPC" and nth 2. The views point
// into the environment's own memory, so they hold only while the variable is left unchanged.
std::optional<HookSetting> hookFor(std::string_view target) {
  const char* env = std::getenv("VANTLE_TEST_CRASH");
  if (env == nullptr || *env == '\0') return std::nullopt;
  HookSetting h{.spec = env};
  size_t colon = h.spec.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view file = h.spec.substr(0, colon);
  h.point = h.spec.substr(colon + 1);
  if (size_t c = h.point.find(':'); c != std::string_view::npos) {
    // A count that cannot be read would leave the hook silently unarmed (or armed from the
    // first step), so the test that set it is told.
    std::string_view count = h.point.substr(c + 1);
    // Parsed before the file name is compared, so a bad count is reported whichever file is being
    // written.
    ParsedInteger nth =
        parseInteger(count, {.sign = false, .min = 1, .max = std::numeric_limits<int>::max()});
    if (!nth) {
      std::fputs(fmt::format("VANTLE_TEST_CRASH: count {} is not a whole number from 1\n",
                             quote(count))
                     .c_str(),
                 stderr);
      return std::nullopt;
    }
    h.nth = static_cast<int>(nth.value);
    h.point = h.point.substr(0, c);
  }
  size_t slash = target.rfind('/');
  // The setting names files without their directory: a target "/a/job.json" is compared as
  // "job.json".
  std::string_view base = slash == std::string_view::npos ? target : target.substr(slash + 1);
  if (file != "*" && file != base) return std::nullopt;
  return h;
}

// Counts the times the armed point is reached; a new setting starts the count again.
int reachedArmedPoint(std::string_view spec) {
  // Callers come here only after file and point have matched, so other steps do not use up the
  // count. The setting is kept as a copy because the view passed in refers to environment memory.
  static std::mutex mu;
  static std::string armed;
  static int reached = 0;
  std::lock_guard lock(mu);
  if (armed != spec) {
    armed = spec;
    reached = 0;
  }
  return ++reached;
}

// Zero marks a name that is not in the table; failPoint then lets the step run.
int errnoNamed(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EIO", EIO}, {"EROFS", EROFS}, {"EFBIG", EFBIG},
  };
  for (const auto& [n, e] : kNames) {
    if (n == name) return e;
  }
  return 0;
}

}  // namespace

void crashPoint(std::string_view target, std::string_view point) {
  auto h = hookFor(target);
  if (!h || h->point != point) return;
  if (reachedArmedPoint(h->spec) == h->nth) ::kill(::getpid(), SIGKILL);
}

int failPoint(std::string_view target, std::string_view step) {
  auto h = hookFor(target);
  if (!h || !h->point.starts_with("fail-")) return 0;
  std::string_view rest = h->point.substr(5);
  size_t eq = rest.find('=');
  if (eq == std::string_view::npos || rest.substr(0, eq) != step) return 0;
  int err = errnoNamed(rest.substr(eq + 1));
  if (err == 0) return 0;
  // A full disk stays full: every attempt from the nth on fails.
  return reachedArmedPoint(h->spec) >= h->nth ? err : 0;
}
#endif

namespace {

// Runs one step of a write between its two crash points.
template <typename F>
Error step(std::string_view target, std::string_view name, F&& run) {
#if defined(VANTLE_TEST_HOOKS) && VANTLE_TEST_HOOKS
  crashPoint(target, fmt::format("before-{}", name));
  Error err;
  // An injected failure replaces the step, so its work is not done at all. For "rename" that also
  // bypasses the renameFailure callback, which is called inside the step.
  if (int injected = failPoint(target, name)) {
    err = pathError(name, target, injected);
  } else {
    err = run();
  }
  // Reached only on success; a step that failed has no "after-" point.
  if (!err) crashPoint(target, fmt::format("after-{}", name));
  return err;
#else
  (void)target;
  (void)name;
  return run();
#endif
}

// One engine per thread needs no lock. The numbers need not be unique, because create opens
// exclusively and draws again on a clash.
std::string randomDecimal() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::to_string(engine());
}

// True when group and others have no bits: 0400 & 077 is 0, while 0644 & 077 leaves 044.
bool ownerOnly(unsigned mode) { return (mode & 077) == 0; }

// A temporary file beside the target. Until it is released, destruction closes it if still
// open and removes its name, so that a failed write leaves nothing behind.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    file_ = File();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Error create(const std::string& dir, const WriteOptions& options) {
    constexpr int kNameAttempts = 100;
    std::string base = dir.ends_with('/') ? dir : dir + "/";
    for (int i = 0; i < kNameAttempts; i++) {
      std::string random = options.randomPart ? options.randomPart() : randomDecimal();
      std::string path = base + options.tempPrefix + random + options.tempSuffix;
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        file_ = File(fd, path);
        // Set only after the open succeeded, so the destructor cannot remove a file that this
        // object did not create.
        path_ = std::move(path);
        return {};
      }
      // Only a taken name is worth another draw; any other error would meet the next name as well.
      if (errno != EEXIST) return pathError("open", path, errno);
    }
    return pathError("open", base + options.tempPrefix + "*" + options.tempSuffix, EEXIST);
  }

  Error chmod(unsigned mode) {
    // Unlike the mode given to open, this one is not reduced by the umask. A mode without write
    // permission, such as 0400, does not stop the later write, since the descriptor is already
    // open for writing.
    if (::fchmod(file_.fd(), mode) != 0) return pathError("chmod", path_, errno);
    return {};
  }

  File& file() { return file_; }
  Error sync() { return file_.sync(); }
  Error close() { return file_.close(); }

  const std::string& path() const { return path_; }
  // The name was renamed away: nothing is left to remove.
  void release() { path_.clear(); }
  // Removes the name now, so that the directory flush that follows covers the removal too.
  void discard() {
    ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  File file_;
  std::string path_;
};

// Steps shared by both writers: a closed, flushed temporary file holding the data, with its
// final mode.
Error prepare(TempFile& tmp, const std::string& dir, const std::string& path,
              const ContentWriter& content, unsigned mode, const WriteOptions& options) {
  if (Error err = step(path, "create", [&] { return tmp.create(dir, options); })) return err;
  if (Error err = step(path, "chmod", [&] { return tmp.chmod(mode); })) return err;
  if (Error err = step(path, "write", [&] { return content(tmp.file()); })) return err;
  // The flush needs the open descriptor, so it precedes the close, and it must succeed before the
  // target name can point at this data.
  if (Error err = step(path, "sync", [&] { return tmp.sync(); })) return err;
  if (Error err = step(path, "close", [&] { return tmp.close(); })) return err;
  // Works by name on the closed file, still under its temporary name. A mode such as 0644 skips it
  // and stays as chmod set it.
  return step(path, "harden", [&] { return ownerOnly(mode) ? Harden(tmp.path()) : Error(); });
}

Error syncParent(const std::string& path, const std::string& dir, const WriteOptions& options) {
  Error err = step(path, "syncdir", [&] { return SyncDirectory(dir); });
  return options.ignoreDirectorySyncError ? Error() : err;
}

}  // namespace

Error SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", dir, errno);
  Error err;
  // The error is built before the close, which could overwrite errno.
  if (::fsync(fd) != 0) err = pathError("sync", dir, errno);
  ::close(fd);
  return err;
}

Error replaceAtomic(const std::string& tempPath, const std::string& target, int attempts,
                    Duration retryDelay) {
  Error err;
  for (int i = 0; i < attempts; i++) {
    // Every error is retried alike. With the defaults, a lasting failure costs 20 sleeps of 5 ms,
    // at least 100 ms, before it is returned.
    if (::rename(tempPath.c_str(), target.c_str()) == 0) return {};
    err = pathError("rename", tempPath + " " + target, errno);
    std::this_thread::sleep_for(retryDelay);
  }
  return err;
}

Outcome<bool> writeBytesExclusive(const std::string& path, std::string_view data, unsigned mode,
                                 const WriteOptions& options) {
  // Capturing the view is enough, because the content writer runs before this call returns.
  return writeStreamExclusive(path, [data](File& out) { return out.write(data); }, mode, options);
}

Error writeBytesAtomic(const std::string& path, std::string_view data, unsigned mode,
                       const WriteOptions& options) {
  return writeStreamAtomic(path, [data](File& out) { return out.write(data); }, mode, options);
}

Outcome<bool> writeStreamExclusive(const std::string& path, const ContentWriter& content,
                                   unsigned mode, const WriteOptions& options) {
  // The temporary file must share the target's directory, as neither link nor rename can cross
  // file systems.
  std::string dir = parentDir(path);
  TempFile tmp;
  if (Error err = prepare(tmp, dir, path, content, mode, options)) return fail(err);
  bool exists = false;
  Error err = step(path, "link", [&] {
    int rc;
    do {
      // Link refuses an existing name in one indivisible step, which is what picks a single winner
      // among concurrent creators.
      rc = ::link(tmp.path().c_str(), path.c_str());
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return Error();
    if (errno == EEXIST) {
      // Passed out through a flag, because an existing target is a normal result and must not
      // count as a failed step.
      exists = true;
      return Error();
    }
    return pathError("link", tmp.path() + " " + path, errno);
  });
  if (err) return fail(err);
  // After a successful link both names lead to the same file, so dropping this one leaves the
  // target intact.
  tmp.discard();
  if (exists) return false;
  if (Error err = syncParent(path, dir, options)) return fail(err);
  return true;
}

Error writeStreamAtomic(const std::string& path, const ContentWriter& content, unsigned mode,
                        const WriteOptions& options) {
  std::string dir = parentDir(path);
  TempFile tmp;
  if (Error err = prepare(tmp, dir, path, content, mode, options)) return err;
  Error err = step(path, "rename", [&] {
    Error renamed = replaceAtomic(tmp.path(), path, options.renameAttempts, options.retryDelay);
    return renamed && options.renameFailure ? options.renameFailure(renamed) : renamed;
  });
  if (err) return err;
  // Without this the destructor would unlink the old temporary name, which another writer could
  // have taken since.
  tmp.release();
  return syncParent(path, dir, options);
}

Outcome<bool> writeJSONExclusive(const std::string& path, const OrderedJson& record, unsigned mode,
                                const WriteOptions& options) {
  return writeBytesExclusive(path, dumpJson(record, JsonLayout::Indented), mode, options);
}

Error writeJSONAtomic(const std::string& path, const OrderedJson& record, unsigned mode,
                      const WriteOptions& options) {
  return writeBytesAtomic(path, dumpJson(record, JsonLayout::Indented), mode, options);
}

}  // namespace vantle::foundation
