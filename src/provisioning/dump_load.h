// dump-load's import: the flag check, the resumable import, and the staged checkout that only
// ever moves into a target that is still absent.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/progress.h"
#include "control/control_client.h"
#include "foundation/client_profile.h"
#include "provisioning/dump_job.h"
#include "svn/runner.h"

namespace vantle::provisioning {

struct dumpLoadFlags {
  std::string profile, dump, target, state, name, svn, ssh;
  Duration timeout{};
};

Error validateDumpFlags(const dumpLoadFlags& f);

// What the import tells its user on the way, besides its result.
struct DumpLoadReport {
  // The step under way: "carrier" counts the bytes of the copy; "provisioning", "import" (the
  // commit of the carrier), "load" and "checkout" count none of their own.
  ProgressFn progress;
  // A trouble that does not stop the import.
  std::function<void(const Error&)> warning;
};

// What an import made. A re-run of a complete job knows no repository identifier: the job does
// not keep it.
struct DumpLoadResult {
  std::string RepoID;
  std::string RepoURL;
  std::string Target;

  // "repo_id=%s repo_url=%s wc=%s", or without the repo_id when it is not known; a line feed.
  std::string line() const;
};

// Everything after the lock and the job: carrier, provisioning, load, checkout.
Outcome<DumpLoadResult> runDumpLoad(const Context& ctx, const dumpLoadFlags& f, dumpJob& job,
                                    const foundation::Profile& profile,
                                    const control::ControlExchange& control,
                                    svn::execClient& client, const DumpLoadReport& report = {});

// Checks out the job's repository beside the target, verifies it, and renames it into place
// while the target is still absent; an existing target is only verified.
Error materializeDumpCheckout(const Context& ctx, svn::Client& client, const std::string& target,
                              const dumpJob& job);

// The working copy at path is of this URL and repository UUID, and entirely clean.
Error verifyDumpCheckout(const Context& ctx, svn::Client& client, const std::string& path,
                         const std::string& url, const std::string& uuid);

}  // namespace vantle::provisioning
