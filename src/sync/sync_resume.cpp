#include "sync/sync_resume.h"

#include <algorithm>

#include "base/sha256.h"
#include "base/walk.h"
#include "nwc/paths.h"
#include "svn/failure.h"
#include "sync/sync_plan.h"

namespace vantle::sync {
namespace {

bool scheduled(const svn::StatusEntry& e) {
  return e.Item == "added" || e.Item == "modified" || e.Item == "replaced" || e.Item == "deleted";
}

// A path of the copy as a URL below the copy's own URL; svn reads a last "@" as a peg revision,
// so a URL holding one gets the empty peg.
std::string headURL(const std::string& base, const std::string& rel) {
  std::string url = base + "/" + nwc::encodedNWCRel(rel);
  if (url.find('@') != std::string::npos && !url.ends_with('@')) url += '@';
  return url;
}

// Whether the head holds this scheduled change exactly: an added or changed file with the same
// content, an added directory, a deleted path gone.
Outcome<bool> standsInHead(const Context& ctx, svn::RecoveryClient& recovery,
                           const std::string& path, const std::string& base,
                           const svn::StatusEntry& e) {
  if (e.Props == "conflicted" || e.Conflicted) return false;
  std::string url = headURL(base, e.Path);
  auto kind = recovery.HeadKind(ctx, url);
  if (!kind) return fail(kind.error());
  if (e.Item == "deleted" || *kind == "none") return *kind == "none" && e.Item == "deleted";
  // An add carries its properties (a binary file's type, at least); they must stand there too.
  if (e.Props == "modified") {
    auto withoutTarget = [](const std::string& text) {
      auto eol = text.find('\n');
      return eol == std::string::npos ? std::string() : text.substr(eol + 1);
    };
    svn::Output mine = recovery.PropList(ctx, path, e.Path);
    if (mine.error) return fail(mine.error);
    svn::Output theirs = recovery.PropList(ctx, path, url);
    if (theirs.error) return fail(theirs.error);
    if (withoutTarget(mine.text) != withoutTarget(theirs.text)) return false;
  }
  auto local = lstatEntry(path + "/" + e.Path);
  if (!local) return false;
  if (local->kind == EntryKind::directory) return *kind == "dir" && e.Item == "added";
  if (local->kind != EntryKind::regular || *kind != "file") return false;
  auto localDigest = sha256File(local->path);
  if (!localDigest) return fail(localDigest.error());
  Sha256 digest;
  if (Error err = recovery.HeadContent(ctx, url, [&](std::string_view c) { digest.update(c); })) {
    return fail(err);
  }
  return digest.finishHex() == localDigest->hex;
}

}  // namespace

Outcome<std::vector<svn::StatusEntry>> statusFinishingSvnWork(const Context& ctx,
                                                              svn::Client& client,
                                                              const std::string& path,
                                                              bool previousRunUnfinished) {
  auto cleanup = [&]() -> Error {
    if (Error err = client.Cleanup(ctx, path).error) return wrap("cleanup", err);
    return {};
  };
  if (previousRunUnfinished) {
    if (Error err = cleanup()) return fail(err);
  }
  auto entries = client.Status(ctx, path, {});
  if (!entries) return fail(wrap("pre-update status", entries.error()));
  bool cutShort =
      std::ranges::any_of(*entries, [](const auto& e) { return e.Item == "incomplete"; });
  if (previousRunUnfinished || !cutShort) return entries;
  if (Error err = cleanup()) return fail(err);
  entries = client.Status(ctx, path, {});
  if (!entries) return fail(wrap("pre-update status", entries.error()));
  return entries;
}

bool leftSvnWork(const Error& err) {
  constexpr std::int64_t unfinishedWork = 155037;
  return std::ranges::any_of(svn::parseCLICodes(err.message()),
                             [](const auto& code) { return code.first == unfinishedWork; });
}

bool notYetInstalled(const std::string& path, const std::vector<std::string>& incompleteDirs) {
  return std::ranges::any_of(incompleteDirs, [&](const std::string& dir) {
    return dir == "." || path == dir || path.starts_with(dir + "/");
  });
}

Outcome<bool> adoptLandedCommit(const Context& ctx, svn::Client& client, const std::string& path,
                                const std::vector<svn::StatusEntry>& entries) {
  auto* recovery = dynamic_cast<svn::RecoveryClient*>(&client);
  if (recovery == nullptr) return false;
  std::vector<std::string> changed, taken;
  for (const auto& e : entries) {
    if (e.Path.empty() || e.Path == ".") continue;
    if (!scheduled(e)) {
      if (e.Props == "modified") return false;
      continue;
    }
    changed.push_back(e.Path);
    // A modified file merges with an equal head content by itself; the rest must be undone
    // first, or the update would meet its own change as a conflict.
    if (e.Item != "modified") taken.push_back(e.Path);
  }
  if (changed.empty()) return false;
  auto base = recovery->URL(ctx, path);
  if (!base) return fail(wrap("look up interrupted commit", base.error()));
  for (const auto& e : entries) {
    if (e.Path.empty() || e.Path == "." || !scheduled(e)) continue;
    auto stands = standsInHead(ctx, *recovery, path, *base, e);
    if (!stands) return fail(wrap("look up interrupted commit", stands.error()));
    if (!*stands) return false;
  }
  if (taken.empty()) return true;
  taken = topLevelPaths(taken);
  if (Error err = recovery->RevertTree(ctx, path, taken).error) {
    return fail(wrap("take interrupted commit", err));
  }
  if (Error err = recovery->UpdateOver(ctx, path, taken).error) {
    return fail(wrap("take interrupted commit", err));
  }
  return true;
}

}  // namespace vantle::sync
