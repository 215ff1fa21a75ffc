#include "activation/files.h"

#include <fcntl.h>

#include <cerrno>

#include "base/file.h"

namespace vantle::activation {

Outcome<std::string> readStateFile(const std::string& path) {
  return readFile(path);
}

bool isNotExist(const Error& err) { return errnoOf(err) == ENOENT; }

std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace vantle::activation
