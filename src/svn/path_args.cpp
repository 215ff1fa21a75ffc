/*
 * Prepares paths for the svn command line by purely lexical work, without touching the disk.
 * pathArgs calls relativize, which uses relPath to shorten absolute paths under the root and
 * pegSafe to guard the result.
 */
#include "svn/path_args.h"

#include "base/text.h"
#include "foundation/portable_path.h"

namespace vantle::svn {

Outcome<std::string> relPath(const std::string& basePath, const std::string& targetPath) {
  std::string base = foundation::cleanPath(basePath);
  std::string target = foundation::cleanPath(targetPath);
  // Equal paths must leave here, because the walk below ends only at a differing element.
  if (target == base) return std::string(".");
  if (base == ".") base.clear();
  auto refused = [&] {
    return fail(Error::New(fmt::format("Rel: can't make {} relative to {}", targetPath, basePath)));
  };
  bool baseSlashed = !base.empty() && base[0] == '/';
  bool targetSlashed = !target.empty() && target[0] == '/';
  if (baseSlashed != targetSlashed) return refused();

  // Walk both paths element by element while they agree.
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  const std::size_t bl = base.size(), tl = target.size();
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && target[ti] != '/') ++ti;
    if (target.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // A ".." left in the base names a directory that cannot be known from the text, so there is no
  // way back down from it.
  if (base.compare(b0, bi - b0, "..") == 0) return refused();
  if (b0 == bl) return target.substr(t0);
  // One ".." for each base element left over. From "/a/b/c" to "/a/d" the walk stops at "b"
  // against "d", the rest "b/c" gives "../..", and the result is "../../d".
  std::string out = "..";
  for (std::size_t i = b0; i < bl; ++i) {
    if (base[i] == '/') out += "/..";
  }
  if (t0 != tl) out += "/" + target.substr(t0);
  return out;
}

std::string pegSafe(const std::string& arg) {
  return arg.find('@') == std::string::npos ? arg : arg + "@";
}

std::vector<std::string> relativize(const std::string& root,
                                    const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    std::string arg = path;
    if (!root.empty() && path.starts_with("/")) {
      auto rel = relPath(root, path);
      // The slash in "../" matters: a file named "..notes" lies inside the root and must not be
      // taken for a climb.
      bool pathInsideRoot = rel && (*rel == "." || (*rel != ".." && !rel->starts_with("../")));
      if (pathInsideRoot) arg = *rel;
    }
    out.push_back(pegSafe(arg));
  }
  return out;
}

std::vector<std::string> pathArgs(const std::string& root, const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  // After "--" svn reads a name such as "-x" as a path, not as an option.
  std::vector<std::string> out = {"--"};
  for (auto& arg : relativize(root, paths)) out.push_back(std::move(arg));
  return out;
}

}  // namespace vantle::svn
