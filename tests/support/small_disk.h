// A small file system of its own (tmpfs) mounted on a test's directory, so that a test can fill
// the disk at a real moment of a real run and then free space again. Mounting needs root, as in
// CI; where it is not permitted the test is skipped with the reason.
#pragma once

#include <string>

namespace vantle::testing {

class SmallDisk {
 public:
  // Creates `dir` and mounts a tmpfs of `megabytes` on it.
  SmallDisk(const std::string& dir, int megabytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Empty when mounted; otherwise why not.
  const std::string& refusal() const { return refusal_; }
  // Gives the file system more room; what is on it stays.
  void resize(int megabytes) const;

 private:
  std::string dir_;
  std::string refusal_;
};

}  // namespace vantle::testing
