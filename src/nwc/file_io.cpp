#include "nwc/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/join_errors.h"

namespace vantle::nwc {

Error syncAndClose(File& file, const Error& copyErr) {
  Error syncErr = file.sync();
  Error closeErr = file.close();
  return joinErrors({copyErr, syncErr, closeErr});
}

// Non-blocking so that a file swapped for a named pipe after the scan cannot stall an
// unattended run in open(); reads of regular files are unaffected.
Outcome<File> openForReading(const std::string& path) {
  return openFile(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

Outcome<File> createExclusive(const std::string& path) {
  return openFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

Outcome<std::string> makeTempDir(const std::string& parent, std::string_view prefix) {
  std::string name = parent + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) {
    return fail(pathError("mkdirtemp", parent + "/" + std::string(prefix) + "*", errno));
  }
  return name;
}

void inParallel(std::size_t count, std::size_t workers,
                const std::function<void(std::size_t)>& each) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) each(i);
  };
  std::vector<std::jthread> helpers;
  try {
    for (std::size_t t = 1; t < std::min(workers, count); ++t) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // Threads only make it faster: when the system refuses one, fewer do the same work.
  }
  work();
}

void removeFilesTogether(const std::vector<std::string>& paths) {
  inParallel(paths.size(), kDiskWorkers, [&](std::size_t i) { ::unlink(paths[i].c_str()); });
}

RemoveOnExit::~RemoveOnExit() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vantle::nwc
