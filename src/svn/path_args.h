// Path arguments of svn runs: made relative to the working-copy root where they lie inside it,
// and protected from svn's reading of "@" as the start of a peg revision.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vantle::svn {

// The lexical path from `base` to `target` (both cleaned first), or an error when there is none
// without knowing the current directory: one absolute and one relative, or a base that climbs
// out with "..".
Outcome<std::string> relPath(const std::string& base, const std::string& target);

// `arg` with one "@" appended when it holds an "@", so svn reads an empty peg revision.
std::string pegSafe(const std::string& arg);

// Absolute paths inside `root` become relative to it (the root itself "."); other paths are kept.
// Every result is peg-safe.
std::vector<std::string> relativize(const std::string& root, const std::vector<std::string>& paths);

// Nothing for no paths; otherwise "--" and the relativized paths.
std::vector<std::string> pathArgs(const std::string& root, const std::vector<std::string>& paths);

}  // namespace vantle::svn
