// Files the program itself creates, appends to or locks. Such a file lives in a directory that
// other users may be able to write to, so a link planted at its name must never redirect the
// write, the lock or a change of mode to a file elsewhere.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantle {

// open(2) with O_NOFOLLOW and O_CLOEXEC added: -1 with errno set when it fails, ELOOP when
// the name is a symbolic link. Change the mode through the descriptor (fchmod), never by name.
int openOwnFile(const std::string& path, int flags, mode_t mode = 0);

// The failure of openOwnFile as one line naming the path; a link gets its own wording.
Error ownFileError(std::string_view path, int errnum);

}  // namespace vantle
