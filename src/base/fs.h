// File-system steps that several stores and commands share.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantle {

// Which path "mkdir <path>: not a directory" names when something other than a directory stands
// where a parent should be: that thing, or the directory that could not be made below it.
enum class BlockedName { InTheWay, Below };

// Creates the directory and its missing parents with `mode` (subject to the umask); existing
// ones keep their modes. An existing directory, also one made by a concurrent process between
// the check and the mkdir, counts as success; an existing non-directory fails with
// "mkdir <path>: not a directory", the path chosen by `blocked`.
Error mkdirAll(const std::string& path, mode_t mode, BlockedName blocked = BlockedName::InTheWay);

// A path that names its place without a current directory: it begins with "/".
inline bool isAbsolute(std::string_view path) { return path.starts_with('/'); }

// `dir` "/" `name`, without doubling the slash of the root directory; nothing is cleaned.
std::string joinPath(const std::string& dir, const std::string& name);

}  // namespace vantle
