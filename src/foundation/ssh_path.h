// Pointing the program search path at the configured ssh program, so that svn's bare "ssh" and
// every child of this run find that program and no other.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vantle::foundation {

// Replaces PATH by the directory of `ssh`, whose last element must be "ssh" or "ssh.exe".
Error prepareSSHPath(std::string_view ssh);

}  // namespace vantle::foundation
