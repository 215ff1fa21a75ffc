// A directory walk in lexical order that never follows symbolic links: every entry is reported
// by its own kind (lstat), so a link to a directory is seen as a link and left alone.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vantle {

enum class EntryKind { directory, regular, symlink, other };

struct WalkEntry {
  std::string path;  // the walk's root joined with the entry's path below it
  std::string rel;   // relative to the walk's root; "." for the root itself
  EntryKind kind;
  mode_t mode;
  off_t size;
};

// Returned by a visitor for a directory: do not descend into it.
extern const Error ErrSkipDir;

// Visits the root, then, depth first, every entry below it with the entries of each directory
// in byte order of their names. Errors of lstat or of reading a directory end the walk with
// "lstat <path>: <reason>" / "open <path>: <reason>"; a visitor's error ends it unchanged.
Error walkTree(const std::string& root, const std::function<Error(const WalkEntry&)>& visit);

// The names in a directory other than "." and "..", in byte order. Errors read
// "open <dir>: <reason>" / "readdirent <dir>: <reason>".
Outcome<std::vector<std::string>> dirNames(const std::string& dir);

// The kind of a path without following a final symbolic link.
Outcome<WalkEntry> lstatEntry(const std::string& path);

}  // namespace vantle
