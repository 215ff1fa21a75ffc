// The source of sync -nwc: a plain local directory, checked before anything else and scanned
// into a map of safe relative paths. Links and special files are refused, never followed.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantle::nwc {

struct nwcLocal {
  std::string path;  // absolute path on disk
  std::string kind;  // "file", "dir" or "leftover"
};

// Temporary files of a local replacement begin with this name. One left behind by a killed run
// is scanned as a "leftover": never published, and removed by the next reverse reconcile.
inline constexpr std::string_view kNWCTempPrefix = ".vantle-nwc-";

// Keyed by relative path, in byte order.
using nwcLocalMap = std::map<std::string, nwcLocal>;

// The source must be an absolute, non-root, real directory (not a link) without a top-level .svn,
// and the journal directory must lie outside it once links are resolved.
Error checkNWCSource(const std::string& source, const std::string& journalDir);

// The path with every symbolic link in it resolved; an error reads "lstat <path>: <reason>".
Outcome<std::string> resolveLinks(const std::string& path);

// Every entry below the source, in lexical order. Unsafe names, a .svn at any depth, symbolic
// links and special files fail the scan.
Outcome<nwcLocalMap> readNWCLocal(const std::string& source);

}  // namespace vantle::nwc
