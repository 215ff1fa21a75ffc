#include "nwc/sync_without_wc.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include "nwc/file_io.h"
#include "nwc/publish.h"
#include "nwc/reverse.h"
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

}  // namespace

Outcome<std::string> prepareNWCTemp(const std::string& journalDir, const std::string& id) {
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
  std::error_code ec;
  std::filesystem::remove_all(spool, ec);
  if (ec) return fail(pathError("unlinkat", spool.string(), ec.value()));
  if (::mkdir(spool.c_str(), 0700) != 0) return fail(pathError("mkdir", spool.string(), errno));
  return spool.string();
}

Outcome<std::string> syncWithoutWC(const Context& ctx, const nwcRun& run) {
  auto spool = prepareNWCTemp(run.journalDir, run.id);
  if (!spool) return fail(spool.error());
  RemoveOnExit cleanup(*spool);

  auto remote = newNWCRemote(run.url, run.tools);
  if (!remote) return fail(remote.error());
  auto rev = remote->revision(ctx);
  if (!rev) return fail(rev.error());
  auto head = remote->list(ctx, *rev);
  if (!head) return fail(head.error());
  auto local = readNWCLocal(run.source);
  if (!local) return fail(local.error());

  if (run.reverse) {
    return reverseReconcileNWC(ctx, *rev, *head, *local, run.source, *spool, *remote);
  }
  return publishNWC(ctx, *rev, *head, *local, *spool, run.message, *remote, run.restore);
}

}  // namespace vantle::nwc
