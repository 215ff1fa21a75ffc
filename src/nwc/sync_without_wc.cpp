#include "nwc/sync_without_wc.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <set>

#include "base/process.h"
#include "nwc/file_io.h"
#include "nwc/publish.h"
#include "nwc/reverse.h"
#include "nwc/shared_ssh.h"
#include "nwc/source.h"

namespace vantle::nwc {
namespace {

// The identifier names files in the journal directory, so it may hold nothing that could
// reach outside it: ASCII letters, digits, "-" and "_".
bool safeSpoolID(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char c : id) {
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// The run's digest cache, brought to the head `rev`: digests of paths that the history added,
// replaced or deleted since the cache was written are dropped. When the history cannot be read
// the run starts from an empty cache rather than trust one it could not check.
nwcDigestCache loadDigestCache(const Context& ctx, const nwcRun& run, const nwcRemote& remote,
                               const std::string& uuid, std::int64_t rev) {
  const std::string path = nwcDigestCache::pathFor(run.journalDir, run.id);
  nwcDigestCache cache = nwcDigestCache::load(path, uuid, remote.root(), rev, run.warn);
  if (Error err = cache.catchUp(ctx, remote, rev)) {
    if (run.warn) run.warn(fmt::format("discarding digest cache {}: {}", path, err.message()));
    cache.clear(rev);
  }
  return cache;
}

// True when `source`, with every link resolved, is the spool "<journalDir>/<name>" itself or lies
// below it. The spool's own name is not resolved: a link there is removed, never followed.
Outcome<bool> atOrBelowSpool(const std::string& source, const std::string& journalDir,
                             const std::string& name) {
  auto realSource = resolveLinks(source);
  if (!realSource) return fail(realSource.error());
  auto realJournal = resolveLinks(journalDir);
  if (!realJournal) return fail(realJournal.error());
  const std::string spool =
      (realJournal->ends_with('/') ? *realJournal : *realJournal + "/") + name;
  return *realSource == spool || realSource->starts_with(spool + "/");
}

}  // namespace

Outcome<std::string> prepareNWCTemp(const std::string& journalDir, const std::string& id,
                                    const std::string& source) {
  // Spool paths go unescaped into the svnmucc action file, which takes one argument per line
  // and splits at carriage returns too: a line break in them would smuggle in actions.
  if (!safeSpoolID(id) || journalDir.empty() || journalDir.front() != '/' ||
      journalDir.find_first_of("\r\n") != std::string::npos) {
    return fail(Error::New("invalid -nwc spool location"));
  }
  const std::string name = id + ".nwc-tmp";
  const std::filesystem::path spool = std::filesystem::path(journalDir).lexically_normal() / name;
  if (spool.lexically_relative(std::filesystem::path(journalDir).lexically_normal()) != name) {
    return fail(Error::New("invalid -nwc spool target"));
  }
  // The spool is emptied below: a source at its name or inside it would be the user's files.
  if (!source.empty()) {
    auto inside = atOrBelowSpool(source, journalDir, name);
    if (!inside) return fail(inside.error());
    if (*inside) return fail(Error::New("invalid -nwc spool target"));
  }
  std::error_code ec;
  std::filesystem::remove_all(spool, ec);
  if (ec) return fail(pathError("unlinkat", spool.string(), ec.value()));
  if (::mkdir(spool.c_str(), 0700) != 0) return fail(pathError("mkdir", spool.string(), errno));
  return spool.string();
}

Error nwcPreflight(const nwcRun& run) {
  if (Error err = checkExecutable(run.tools.svn)) return err;
  if (!sshTargetOf(run.url).empty()) {
    if (Error err = checkExecutable("ssh")) return err;
  }
  if (run.reverse) return {};
  if (Error err = checkExecutable(run.tools.svnmucc))
    return toolFailure(run.tools.svnmucc, err, "");
  return {};
}

Outcome<nwcResult> syncWithoutWC(const Context& ctx, const nwcRun& run) {
  auto step = [&](std::string_view phase) {
    if (run.progress) run.progress({.phase = std::string(phase), .moving = false});
  };
  auto spool = prepareNWCTemp(run.journalDir, run.id, run.source);
  if (!spool) return fail(spool.error());
  RemoveOnExit cleanup(*spool);

  auto remote = newNWCRemote(run.url, run.tools);
  if (!remote) return fail(remote.error());
  // Declared after the spool's cleanup, so the master ends before its socket's directory goes.
  auto shared = nwcSharedSSH::start(ctx, remote->root(), remote->env(), *spool);
  if (shared) remote->useEnvironment(shared->clientEnvironment(remote->env()));
  step("listing");
  auto info = remote->head(ctx);
  if (!info) return fail(info.error());
  const std::int64_t rev = info->revision;
  auto head = remote->list(ctx, rev);
  if (!head) return fail(head.error());
  step("scanning");
  auto local = readNWCLocal(run.source);
  if (!local) return fail(local.error());

  auto cache = loadDigestCache(ctx, run, *remote, info->uuid, rev);
  step(run.reverse ? "reconciling" : "publishing");
  Outcome<nwcResult> result = run.reverse ? reverseReconcileNWC(ctx, rev, *head, *local, run.source,
                                                                *spool, *remote, cache, info->url)
                                          : publishNWC(ctx, rev, *head, *local, *spool, run.message,
                                                       *remote, run.restore, cache, info->url);
  // Digests of svn cat output holding a "$" wait for the head's properties: one query settles
  // them all, so that the next run need not fetch those files again. Without it they are lost.
  // The cache may have moved on to a later head while a lost reply was confirmed.
  if (result && cache.unsettled()) {
    if (auto translated = remote->translatingProperties(ctx, cache.validAt(), info->url)) {
      std::set<std::string> keywordPaths;
      for (const auto& [rel, t] : *translated) {
        if (t.keywords) keywordPaths.insert(rel);
      }
      cache.knowKeywords(keywordPaths);
    }
  }
  // Digests learnt hold whatever the outcome; losing them costs the next run time, not data.
  if (Error err = cache.save(); err && run.warn) {
    run.warn(fmt::format("digest cache not kept: {}", err.message()));
  }
  return result;
}

}  // namespace vantle::nwc
