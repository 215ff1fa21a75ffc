// File-system steps that several stores and commands share.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace vantle {

// Creates the directory and its missing parents with `mode` (subject to the umask). An existing
// directory, also one made by a concurrent process between the check and the mkdir, counts as
// success; an existing non-directory fails with "mkdir <path>: not a directory".
Error mkdirAll(const std::string& path, mode_t mode);

}  // namespace vantle
