/*
 * Takes snapshots of the process's descriptors and threads from /proc/self and compares two of
 * them, reporting what the later one has in addition. The comparison is repeated with new
 * snapshots until nothing is left over or the tries run out.
 */
#include "support/footprint.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace vantle::testing {

Footprint Footprint::now() {
  Footprint f;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    // The directory stream has a descriptor of its own, which must not count as the test's.
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd == own) continue;
      char target[512];
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      f.descriptors[fd] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
    }
    ::closedir(d);
  }
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) f.threads += e->d_name[0] != '.';
    ::closedir(d);
  }
  return f;
}

namespace {

std::string difference(const Footprint& before, const Footprint& after) {
  std::string out;
  for (const auto& [fd, target] : after.descriptors) {
    auto was = before.descriptors.find(fd);
    // A number that was closed and opened again counts as new when its target differs: 5 ->
    // socket:[10] before and 5 -> socket:[11] after is reported.
    if (was == before.descriptors.end() || was->second != target) {
      out += "descriptor " + std::to_string(fd) + " -> " + target + "; ";
    }
  }
  if (after.threads > before.threads) {
    out += std::to_string(after.threads - before.threads) + " more thread(s); ";
  }
  return out;
}

}  // namespace

std::string leftBehind(const Footprint& before, const Footprint& after) {
  std::string out = difference(before, after);
  // 50 looks 20 ms apart make up the second; what is returned is the last difference, not the
  // first.
  for (int i = 0; !out.empty() && i < 50; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    out = difference(before, Footprint::now());
  }
  return out;
}

}  // namespace vantle::testing
