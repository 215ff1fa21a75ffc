// Reading the activation's own state files whole. Errors are the file system's ("open <path>:
// ..."), with the errno kept so that an absent file can be told apart.
#pragma once

#include <string>

#include "base/error.h"
#include "base/fs.h"

namespace vantle::activation {

Outcome<std::string> readStateFile(const std::string& path);
bool isNotExist(const Error& err);

}  // namespace vantle::activation
