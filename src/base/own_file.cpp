/*
 * Opens a file without following a link at its name, retrying when a signal interrupts, and words
 * the failure.
 */
#include "base/own_file.h"

#include <fcntl.h>

#include <cerrno>

namespace vantle {

int openOwnFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    // O_NOFOLLOW covers the last path component only; links among the directories are followed.
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Error ownFileError(std::string_view path, int errnum) {
  if (errnum == ELOOP) {
    return Error::WithCause(fmt::format("open {}: refusing to follow a symbolic link", path),
                            systemError(errnum));
  }
  return pathError("open", path, errnum);
}

}  // namespace vantle
