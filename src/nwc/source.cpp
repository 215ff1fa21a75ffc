/*
 * Vets a local directory before a sync and turns its tree into a map from relative path to disk
 * path and kind. checkNWCSource compares the source and journal directories only after
 * resolveLinks has replaced their links, because the comparison itself is purely textual.
 * readNWCLocal does not look at the source directory's own type, so the check has to come first.
 */
#include "nwc/source.h"

#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <vector>

#include "base/quote.h"
#include "base/walk.h"
#include "nwc/paths.h"

namespace vantle::nwc {
namespace {

// Works on the text alone: empty and "." parts are dropped, and ".." removes the part before it or
// does nothing at the root, so "/a//b/../c" gives a, c. The views point into the caller's string,
// which must outlive them.
std::vector<std::string_view> elements(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view e = path.substr(start, end - start);
    if (e == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!e.empty() && e != ".") {
      out.push_back(e);
    }
    start = end + 1;
  }
  return out;
}

// The lexical relative path from one absolute path to another: "." when equal, ".." steps
// when the target is not below the base.
std::string relativePath(std::string_view base, std::string_view target) {
  auto b = elements(base);
  auto t = elements(target);
  std::size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  std::string rel;
  auto add = [&](std::string_view e) {
    if (!rel.empty()) rel += '/';
    rel += e;
  };
  // From /a/b to /a/c/d one element is shared, so one ".." leaves b and the result is "../c/d".
  for (std::size_t i = common; i < b.size(); ++i) add("..");
  for (std::size_t i = common; i < t.size(); ++i) add(t[i]);
  return rel.empty() ? "." : rel;
}

}  // namespace

// realpath needs every component to exist, so a missing directory is an error here.
Outcome<std::string> resolveLinks(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return fail(pathError("lstat", path, errno));
  return std::string(resolved);
}

Error checkNWCSource(const std::string& source, const std::string& journalDir) {
  if (source.empty() || source.front() != '/' || elements(source).empty()) {
    return Error::New("-nwc source must be an absolute non-root directory");
  }
  auto self = lstatEntry(source);
  if (!self) return self.error();
  if (self->kind != EntryKind::directory) return Error::New("-nwc source must be a real directory");

  auto svnDir = lstatEntry(source + "/.svn");
  if (svnDir) return Error::New("-nwc source already contains .svn");
  // Only ENOENT proves that .svn is absent; another failure, such as a denied lookup, ends the
  // check.
  if (errnoOf(svnDir.error()) != ENOENT) return svnDir.error();

  auto realSource = resolveLinks(source);
  if (!realSource) return realSource.error();
  auto realJournal = resolveLinks(journalDir);
  if (!realJournal) return realJournal.error();
  std::string rel = relativePath(*realSource, *realJournal);
  // Testing for a leading ".." alone would be wrong: a journal directory named "..x" directly
  // under the source gives "..x", which is inside.
  if (rel == "." || !(rel == ".." || rel.starts_with("../"))) {
    return Error::New("journal directory must be outside the -nwc source");
  }
  return {};
}

Outcome<nwcLocalMap> readNWCLocal(const std::string& source) {
  nwcLocalMap local;
  Error err = walkTree(source, [&](const WalkEntry& e) -> Error {
    if (e.rel == ".") return {};
    std::string_view name = e.rel;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
      name.remove_prefix(slash + 1);
    if (!safeNWCRel(e.rel) || name == ".svn") {
      return Error::Format("unsafe local path {}", quote(e.rel));
    }
    switch (e.kind) {
      case EntryKind::symlink:
        return Error::Format("symlink in -nwc source: {}", e.rel);
      case EntryKind::directory:
        local[e.rel] = nwcLocal{e.path, "dir"};
        return {};
      case EntryKind::other:
        return Error::Format("non-regular file in -nwc source: {}", e.rel);
      case EntryKind::regular:
        // Only regular files become leftovers; a directory with the prefix is recorded as "dir".
        local[e.rel] = nwcLocal{e.path, name.starts_with(kNWCTempPrefix) ? "leftover" : "file"};
        return {};
    }
    return {};
  });
  if (err) return fail(err);
  return local;
}

}  // namespace vantle::nwc
