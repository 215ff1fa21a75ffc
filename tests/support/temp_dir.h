// Scratch directories and small file helpers for tests.
#pragma once

#include <string>
#include <string_view>

namespace vantle::testing {

// A fresh directory under the system's temporary directory, removed with everything in it by
// the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string path(std::string_view name) const { return path_ + "/" + std::string(name); }
  std::string operator/(std::string_view name) const { return path(name); }
  // Writes a file with exactly these bytes and permission bits; returns its path.
  std::string file(std::string_view name, std::string_view content, unsigned mode = 0600) const;

 private:
  std::string path_;
};

// Creates missing parent directories.
void writeFile(const std::string& path, std::string_view content);
std::string readFile(const std::string& path);
// Permission bits of the path itself (a link is not followed).
unsigned modeOf(const std::string& path);

}  // namespace vantle::testing
