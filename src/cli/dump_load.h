// The steps of dump-load that its tests reach on their own: the flag check, the resumable
// import, and the staged checkout that only ever moves into a target that is still absent.
#pragma once

#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "cli/dump_job.h"
#include "control/control_client.h"
#include "foundation/client_profile.h"
#include "svn/runner.h"

namespace vantle::cli {

struct dumpLoadFlags {
  std::string profile, dump, target, state, name, svn, ssh;
  Duration timeout{};
};

Error validateDumpFlags(const dumpLoadFlags& f);

// Everything after the lock and the job: carrier, provisioning, load, checkout. Prints the
// result line on standard output.
Error runDumpLoad(const Context& ctx, const dumpLoadFlags& f, dumpJob& job,
                  const foundation::Profile& profile, const control::ControlExchange& control,
                  svn::execClient& client);

// Checks out the job's repository beside the target, verifies it, and renames it into place
// while the target is still absent; an existing target is only verified.
Error materializeDumpCheckout(const Context& ctx, svn::Client& client, const std::string& target,
                              const dumpJob& job);

// The working copy at path is of this URL and repository UUID, and entirely clean.
Error verifyDumpCheckout(const Context& ctx, svn::Client& client, const std::string& path,
                         const std::string& url, const std::string& uuid);

}  // namespace vantle::cli
