#include "activation/files.h"

#include <fcntl.h>

#include <cerrno>

#include "base/file.h"

namespace vantle::activation {

Outcome<std::string> readStateFile(const std::string& path) {
  auto file = openFile(path, O_RDONLY | O_CLOEXEC);
  if (!file) return fail(file.error());
  std::string out;
  if (Error err = file->readAll([&](std::string_view chunk) {
        out.append(chunk);
        return Error{};
      })) {
    return fail(err);
  }
  return out;
}

bool isNotExist(const Error& err) { return errnoOf(err) == ENOENT; }

std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace vantle::activation
