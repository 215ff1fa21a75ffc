// One sync -nwc run after its lock and journal are in place: a private spool, the remote view,
// the head revision fixed once, its listing and the source scan, then the publish or, in reverse
// mode, the reconcile.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/progress.h"
#include "nwc/digest_cache.h"
#include "nwc/remote.h"
#include "nwc/result.h"

namespace vantle::nwc {

struct nwcRun {
  std::string id;          // working-copy identifier
  std::string source;      // the local directory
  std::string url;         // the repository root
  std::string journalDir;  // holds the spool
  nwcTools tools;
  std::string message;
  bool restore = false;
  bool reverse = false;
  // Told when the digest cache is discarded or cannot be written; the run goes on without it.
  nwcWarn warn;
  // Told of each step as it begins: "listing", "scanning", then "publishing" or "reconciling".
  // None counts bytes.
  ProgressFn progress;
};

// Empties and creates "<journalDir>/<id>.nwc-tmp" (mode 0700) and returns its path. Refuses a
// `source` that is that path or lies below it, since emptying the spool would remove it.
Outcome<std::string> prepareNWCTemp(const std::string& journalDir, const std::string& id,
                                    const std::string& source = {});

// Asked before the run reaches the repository: the failure that its first use of a program that
// cannot be started would report. svn is used first; ssh, by its name on PATH, for an svn+ssh
// URL; svnmucc by a publish (not by the reverse reconcile), only after the repository was read.
Error nwcPreflight(const nwcRun& run);

// Runs the publish (or the reconcile) and returns what it did. The spool is gone afterwards,
// whatever the outcome.
Outcome<nwcResult> syncWithoutWC(const Context& ctx, const nwcRun& run);

}  // namespace vantle::nwc
