// Owner-only directories and files. State that holds secrets lives in directories of mode 0700
// and files of mode 0600; these helpers create and tighten such paths and prove, before a secret
// is read, that nobody but the running user can have touched it.
#pragma once

#include <string>

#include "base/error.h"

namespace vantle::foundation {

// Every refusal of Verify wraps this sentinel: "path is not private to the current user".
extern const Error ErrNotPrivate;

// A refusal that wraps ErrNotPrivate: "path is not private to the current user: <what>".
Error NotPrivate(const std::string& what);

// Creates the directory and any missing parents (0700, subject to the umask; existing parents
// are left alone), then sets the directory itself to exactly 0700, new or not.
Error EnsureDir(const std::string& path);

// EnsureDir for a directory of state that holds secrets and must be the running user's own, root
// included: a symbolic link at the name ("<path> is a symbolic link") and a directory of another
// owner ("<path> is owned by uid <n>") are refused, both wrapping ErrNotPrivate; the mode is set
// through the opened directory, so it never reaches whatever a link points to.
Error EnsureOwnDir(const std::string& path);

// Sets the path (following a symbolic link) to 0700 if it is a directory, 0600 otherwise. Bits
// are replaced, not merged: a 0400 file becomes 0600.
Error Harden(const std::string& path);

// Succeeds when the path itself (a symbolic link is not followed, and so always fails) grants
// nothing to group or others and is owned by the effective user; root is trusted with any owner.
// Does not check the kind of file.
Error Verify(const std::string& path);

}  // namespace vantle::foundation
