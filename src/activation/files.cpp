#include "activation/files.h"

#include <fcntl.h>

#include <cerrno>

#include "base/file.h"

namespace vantle::activation {
namespace {

// The activation's records hold identifiers, addresses and public keys only.
constexpr std::size_t kMaxStateFileBytes = 1 << 20;

}  // namespace

Outcome<std::string> readStateFile(const std::string& path) {
  return readRegularFile(path, kMaxStateFileBytes, Links::Refuse);
}

bool isNotExist(const Error& err) { return errnoOf(err) == ENOENT; }

}  // namespace vantle::activation
