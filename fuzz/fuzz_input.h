// Helpers shared by the fuzz targets.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vantle::fuzz {

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// For readers that take a path: the input as the only content of one file of this process,
// rewritten for every run.
inline const std::string& inputFile(std::string_view content) {
  static const std::string path = [] {
    std::string dir = "/tmp/vantle-fuzz-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    return dir + "/input";
  }();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n <= 0) std::abort();
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return path;
}

// A failed invariant: a crash that libFuzzer reports with the input.
inline void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace vantle::fuzz
