/*
 * Imports an SVN dump into a new repository and working copy, in a way that can be run again with
 * the same state directory. The command first checks its flags, loads the profile, then locks the
 * state directory and loads or creates the job kept there. Only after that does it build the
 * control and svn clients and hand everything to runDumpLoad. Progress and warnings come back
 * through callbacks while the import runs, and the outcome is printed as a line or an object.
 */
#include "provisioning/dump_load.h"

#include <sys/stat.h>

#include "base/fs.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/progress_line.h"
#include "cli/run_flags.h"
#include "foundation/file_lock.h"
#include "foundation/ssh_path.h"

namespace vantle::cli {
namespace {

// Used when -timeout is not given. The same value bounds the whole context and is also handed to
// the control and svn clients.
constexpr Duration kDefaultTimeout = std::chrono::hours(3);

// The revision is the new copy's, asked of svn only when this run loaded the dump: a re-run's
// target may have moved on since, and its job holds neither revision nor repository identifier.
OrderedJson resultObject(const Context& ctx, svn::Client& client,
                         const provisioning::DumpLoadResult& r) {
  // Both stay null, and appear as null in the object, when the result carries no repository
  // identifier.
  OrderedJson repoID = nullptr;
  OrderedJson revision = nullptr;
  if (!r.RepoID.empty()) {
    repoID = r.RepoID;
    // A failed query leaves the revision null instead of failing the command, since the import
    // itself is already done.
    if (auto rev = client.Revision(ctx, r.Target)) revision = *rev;
  }
  return {{"repo_id", repoID}, {"repo_url", r.RepoURL}, {"wc", r.Target}, {"revision", revision}};
}

}  // namespace

int cmdDumpLoad(std::span<const std::string> args) {
  FlagSet fs("dump-load");
  provisioning::dumpLoadFlags f;
  fs.stringVar(&f.profile, "profile", "", "absolute activated client-profile.json");
  fs.stringVar(&f.dump, "dump", "", "absolute SVN dump file");
  fs.stringVar(&f.target, "target", "", "absolute path of the new working copy");
  fs.stringVar(&f.state, "state", "", "absolute private directory for this resumable import");
  fs.stringVar(&f.name, "name", "", "new repository name");
  fs.stringVar(&f.svn, "svn", "/usr/local/bin/svn", "absolute svn executable");
  fs.stringVar(&f.ssh, "ssh", "/usr/bin/ssh", "absolute ssh executable");
  fs.durationVar(&f.timeout, "timeout", kDefaultTimeout, "whole import timeout");
  ResultSink out;
  out.addFlag(fs);
  Duration progress{};
  addProgressFlag(fs, &progress);
  if (auto status = parseCommandFlags(fs, args)) return *status;

  // The prefix tells the user which stage stopped the command; the flag check is the one stage
  // below that passes status 2.
  auto failure = [&out](std::string_view prefix, const Error& err, int status) {
    return out.fail(prefix, err, status);
  };
  // Comes before anything is created, so a usage error leaves no state directory behind.
  if (Error err = provisioning::validateDumpFlags(f)) return failure("dump-load", err, 2);
  auto profile = foundation::Profile::Load(f.profile);
  if (!profile) return failure("dump-load profile", profile.error(), 1);
  if (Error err = mkdirAll(f.state, 0700)) return failure("dump-load state", err, 1);
  struct stat st {};
  // lstat looks at the path itself, so a state path that is a symbolic link is refused even when
  // it leads to a directory.
  if (::lstat(f.state.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return failure("dump-load state", Error::New("state must be a real directory"), 1);
  }
  // Taken before the job is read or created, so that two runs on one state directory do not both
  // work on the same job. The holder stays in scope until the command returns.
  auto lock = foundation::acquireFileLock(f.state + "/run.lock");
  if (!lock) return failure("dump-load", lock.error(), 1);
  auto job = provisioning::loadOrCreateDumpJob(f.state, {f.profile, f.dump, f.target, f.name});
  if (!job) return failure("dump-load state", job.error(), 1);
  if (Error err = mkdirAll(provisioning::dumpCarrierDir(f.state), 0700)) {
    return failure("dump-load carrier", err, 1);
  }
  if (Error err = foundation::prepareSSHPath(f.ssh)) return failure("dump-load tools", err, 1);
  // The clock starts here: time spent on the lock and the job does not count. The revision query
  // for the JSON object runs under this same deadline, after the import has used its share.
  Context ctx = Context::Background().withTimeout(f.timeout);
  auto control = control::Client::New({.Address = profile->Address,
                                       .IdentityFile = profile->IdentityFile,
                                       .KnownHosts = profile->KnownHosts,
                                       .Port = profile->SSHPort,
                                       .Timeout = f.timeout});
  if (!control) return failure("dump-load transport", control.error(), 1);
  auto client = svn::New({.SvnPath = f.svn,
                          .Timeout = f.timeout,
                          .SSHIdentityFile = profile->IdentityFile,
                          .SSHKnownHosts = profile->KnownHosts,
                          .SSHPort = static_cast<int>(profile->SSHPort),
                          .SSHHostName = profile->Address});
  // The progress line is taken away before a failure line or the result line is printed.
  Outcome<provisioning::DumpLoadResult> result = [&] {
    // Lives only inside the lambda, so it is destroyed before the result is looked at.
    ProgressLine line("dump-load", progress);
    return provisioning::runDumpLoad(ctx, f, *job, *profile, *control, *client,
                                     {.progress = [&](const Progress& p) { line.report(p); },
                                      .warning =
                                          [&](const Error& err) {
                                            // Cleared first so that the warning does not land on
                                            // the same terminal line as the progress text.
                                            line.clear();
                                            reportWarning("dump-load", err);
                                          }});
  }();
  if (!result) return failure("dump-load", result.error(), 1);
  // The object costs an svn run that the line does not need.
  Error shown = out.json() ? out.object(resultObject(ctx, *client, *result))
                           : writeStdout(result->line());
  // Status 1 here means that the result could not be shown; the import has already succeeded.
  if (shown) return failure("dump-load", shown, 1);
  return 0;
}

}  // namespace vantle::cli
