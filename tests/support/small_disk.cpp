/*
 * Mounts a tmpfs on construction, keeps the reason when that fails, and detaches the mount on
 * destruction.
 */
#include "support/small_disk.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace vantle::testing {

SmallDisk::SmallDisk(const std::string& dir, int megabytes) : dir_(dir) {
  std::filesystem::create_directories(dir);
  std::string options = "size=" + std::to_string(megabytes) + "m,mode=0755";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    refusal_ = std::string("cannot mount a small tmpfs (needs root): ") + std::strerror(errno);
  }
}

SmallDisk::~SmallDisk() {
  // The lazy unmount works even while files there are still open; after a refused mount there is
  // nothing to detach.
  if (refusal_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
}

void SmallDisk::resize(int megabytes) const {
  std::string options = "size=" + std::to_string(megabytes) + "m";
  // MS_REMOUNT changes the limit of the existing mount instead of stacking an empty file system
  // over it.
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) != 0) {
    throw std::runtime_error(std::string("remount tmpfs: ") + std::strerror(errno));
  }
}

}  // namespace vantle::testing
