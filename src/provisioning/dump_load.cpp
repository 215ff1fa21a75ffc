/*
 * Loads an SVN dump into a newly provisioned repository and leaves a verified working copy at the
 * target, in steps that a re-run with the same state directory picks up. The job record links the
 * steps: it gains the repository URL once the carrier is committed, the UUID once the dump is
 * loaded, and the completion flag once the checkout is in place. Each of these is saved before the
 * next step starts. The checkout grows in a stage beside the target and is renamed into place
 * after it has been checked against that URL and UUID.
 */
#include "provisioning/dump_load.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/fs.h"
#include "base/text.h"
#include "base/uuid.h"
#include "control/records.h"
#include "foundation/durable.h"
#include "foundation/portable_path.h"
#include "provisioning/orchestrator.h"
#include "provisioning/store.h"
#include "svn/preflight.h"

namespace vantle::provisioning {
namespace {

using foundation::cleanPath;
using foundation::parentDir;

// Uses lstat, so a dangling symbolic link still counts as existing. False covers both absence and
// failure, and err tells them apart: ENOENT leaves it untouched.
bool exists(const std::string& path, Error& err) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno != ENOENT) err = pathError("lstat", path, errno);
  return false;
}

void showProgress(const DumpLoadReport& report, const Progress& progress) {
  if (report.progress) report.progress(progress);
}

// A step whose bytes go through a program or the server, where they cannot be counted.
void showStep(const DumpLoadReport& report, std::string_view phase, std::int64_t total = -1) {
  showProgress(report, {.phase = std::string(phase), .total = total, .moving = false});
}

// Drops the carrier once the import no longer needs it; a failure only delays that.
void removeCarrier(const std::string& state, const DumpLoadReport& report) {
  std::error_code ec;
  // The error_code overload reports filesystem errors through ec, and a directory that is already
  // gone is no error, so repeating the removal is harmless.
  std::filesystem::remove_all(dumpCarrierDir(state), ec);
  if (ec && report.warning) {
    report.warning(Error::New("carrier cleanup deferred: " + ec.message()));
  }
}

// Compares the encoded JSON, so just the fields that reach the file count as a change, and a
// re-run that learns nothing new does not rewrite the job.
Error saveIfChanged(const std::string& state, const dumpJob& before, const dumpJob& after) {
  if (encodeJson(before, JsonLayout::Compact) == encodeJson(after, JsonLayout::Compact)) return {};
  return saveDumpJob(state, after);
}

// The provisioning operation of this import, created (with its carrier) on the first run.
Outcome<Operation> dumpOperation(Store& store, const dumpLoadFlags& f, dumpJob& job,
                                 const foundation::Profile& profile, const DumpLoadReport& report) {
  auto op = store.Get(job.OperationID);
  // ENOENT alone means that the operation has yet to be created. A stored operation and every
  // other store error go back to the caller as they are.
  if (op || errnoOf(op.error()) != ENOENT) return op;
  // Starting at -1 lets 0 percent be reported too. After that a report goes out when the whole
  // percentage changes: with a total of 200, done 3 gives 1 and done 4 gives 2.
  std::int64_t shown = -1;
  auto size = prepareDumpCarrier(f.state, job, [&](std::int64_t done, std::int64_t total) {
    std::int64_t percent = done * 100 / total;
    if (percent == shown) return;
    shown = percent;
    showProgress(report, {.phase = "carrier", .done = done, .total = total});
  });
  if (!size) return fail(size.error());
  // The operation is created after the carrier has been prepared, so a run stopped in between
  // finds no operation and calls prepareDumpCarrier again.
  return store.CreateValidatedSnapshot(job.OperationID, profile.ClientID, dumpCarrierDir(f.state),
                                       f.name, *size, 1);
}

}  // namespace

Error validateDumpFlags(const dumpLoadFlags& f) {
  for (const std::string* p : {&f.profile, &f.dump, &f.target, &f.state, &f.svn, &f.ssh}) {
    if (!isAbsolute(*p))
      return Error::New("profile, dump, target, state, svn and ssh must be absolute");
  }
  if (trimSpace(f.name).empty() || f.timeout <= Duration::zero()) {
    return Error::New("name and positive timeout are required");
  }
  std::string target = cleanPath(f.target);
  std::string state = cleanPath(f.state);
  // The added slash makes this a comparison of whole path components: state "/a/s" rejects target
  // "/a/s/wc" but not "/a/s2". The root already ends in a slash, and "//" would match no cleaned
  // path.
  if (target == state || target.starts_with(state == "/" ? state : state + "/")) {
    return Error::New("target and state must be separate");
  }
  // The parent has to exist beforehand because the stage is checked out there, beside the target.
  // Unlike lstat, stat follows a symbolic link.
  struct stat st {};
  std::string parent = parentDir(target);
  if (::stat(parent.c_str(), &st) != 0) {
    return wrap("target parent", pathError("stat", parent, errno));
  }
  return {};
}

namespace {

// Searches the info text for two complete lines instead of substrings, so a copy of ".../repo2"
// does not pass for ".../repo". The labels are matched literally, and a last line without a line
// feed does not count.
Error checkDumpGeneration(const Context& ctx, svn::Client& client, const std::string& path,
                          const std::string& url, const std::string& uuid) {
  svn::Output info = client.GetInfo(ctx, path);
  if (info.error) return info.error;
  std::string text;
  for (size_t i = 0; i < info.text.size(); i++) {
    // Drops a carriage return just where a line feed follows, so CRLF output yields the same
    // lines; a lone one stays in the text.
    if (info.text[i] == '\r' && i + 1 < info.text.size() && info.text[i + 1] == '\n') continue;
    text += info.text[i];
  }
  auto hasLine = [&](const std::string& line) {
    return text.starts_with(line + "\n") || text.find("\n" + line + "\n") != std::string::npos;
  };
  if (!hasLine("URL: " + url) || !hasLine("Repository UUID: " + uuid)) {
    return Error::New("working copy URL or UUID differs from imported generation");
  }
  return {};
}

}  // namespace

// The URL and UUID are compared before the status is read, so a copy of another repository is
// reported as that and not as an unclean path. Among item states the list is closed: modified,
// unversioned and missing paths all fail.
Error verifyDumpCheckout(const Context& ctx, svn::Client& client, const std::string& path,
                         const std::string& url, const std::string& uuid) {
  if (Error err = checkDumpGeneration(ctx, client, path, url, uuid)) return err;
  auto entries = client.Status(ctx, path, {});
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    bool clean = !e.Conflicted && e.Props != "conflicted" &&
                 (e.Item == "normal" || e.Item == "none" || e.Item == "external");
    if (!clean) {
      return Error::New(fmt::format("working copy is not clean at {} ({})", e.Path, e.Item));
    }
  }
  return {};
}

namespace {

// What an interrupted checkout leaves: directories not yet filled and files not yet installed.
bool unfinishedCheckout(const svn::StatusEntry& e) {
  // These are the item states that verifyDumpCheckout accepts plus the two that an svn update can
  // fill in.
  return !e.Conflicted && e.Props != "conflicted" &&
         (e.Item == "normal" || e.Item == "none" || e.Item == "external" ||
          e.Item == "incomplete" || e.Item == "missing");
}

// A stage is this import's own checkout and never holds user data, so one that an interrupted
// checkout (a kill, a full disk) left behind is finished or made again. One that holds anything
// else, such as a local modification, is left for review.
Error resumeDumpStage(const Context& ctx, svn::Client& client, const std::string& stage,
                      const dumpJob& job) {
  // Despite its name this holds the error, so an empty value means that the stage passed and needs
  // no repair. Otherwise it is kept as the cause to report if the stage turns out to hold
  // something unexpected.
  Error verified = verifyDumpCheckout(ctx, client, stage, job.RepoURL, job.NewUUID);
  if (!verified) return {};
  auto review = [&](const Error& cause) {
    return wrap("existing checkout stage needs review", cause);
  };
  // Killed before the checkout installed anything: only svn's own beginnings are there (its
  // database perhaps not even made yet), so the stage is made again.
  std::error_code ec;
  // Stays true for an empty directory as well, so a stage without even ".svn" is also made again.
  bool onlySvn = true;
  for (const auto& e : std::filesystem::directory_iterator(stage, ec)) {
    if (e.path().filename() != ".svn") onlySvn = false;
  }
  // Must come before the removal: if the directory cannot be opened, the loop finds nothing and
  // onlySvn is still true, which would delete a stage whose content was never seen.
  if (ec) return pathError("open", stage, ec.value());
  if (onlySvn) {
    std::filesystem::remove_all(stage, ec);
    if (ec) return pathError("unlinkat", stage, ec.value());
    if (Error e = client.Checkout(ctx, job.RepoURL, stage).error) {
      return wrap("checkout imported repository", e);
    }
    return {};
  }
  // Unfinished svn work makes even the status refuse the copy; cleanup finishes it first.
  if (Error e = client.Cleanup(ctx, stage).error) return review(e);
  // An update draws from whatever repository the copy belongs to, so a stage of another URL or
  // UUID has to stop before it.
  if (Error e = checkDumpGeneration(ctx, client, stage, job.RepoURL, job.NewUUID)) return review(e);
  auto entries = client.Status(ctx, stage, {});
  if (!entries) return review(entries.error());
  // An update would merge into local changes, so one entry in another state is enough to leave the
  // stage as it is, with the first verification's error as the reason.
  if (!std::ranges::all_of(*entries, unfinishedCheckout)) return review(verified);
  // The result is not verified here; materializeDumpCheckout checks the stage again before the
  // rename.
  if (Error e = client.Update(ctx, stage).error) return wrap("checkout imported repository", e);
  return {};
}

// Every remote step of an import comes before the first svn run that could show svn or ssh missing:
// the server would create a repository, or load the dump, for a run that cannot go on.
Error dumpPreflight(const dumpLoadFlags& f, const dumpJob& job, const Operation& op) {
  // The path passed on belongs to the next checkout: the carrier directory until the operation is
  // active, the stage afterwards. The stage name must stay the same as the one built in
  // materializeDumpCheckout.
  if (op.State != state::Active) {
    Error err = svn::checkoutPreflight(f.svn, f.ssh, dumpCarrierDir(f.state));
    return err ? wrap("checkout initial repository", err) : Error{};
  }
  Error err = svn::checkoutPreflight(f.svn, f.ssh, f.target + ".vantle-new-" + job.OperationID);
  return err ? wrap("checkout imported repository", err) : Error{};
}

}  // namespace

// An existing target is verified and nothing more, a stage from an earlier run is resumed, and
// otherwise a new stage is checked out. Both stage routes meet at the verification before the
// rename.
Error materializeDumpCheckout(const Context& ctx, svn::Client& client, const std::string& target,
                              const dumpJob& job) {
  Error err;
  if (exists(target, err)) return verifyDumpCheckout(ctx, client, target, job.RepoURL, job.NewUUID);
  // Here exists returned false because lstat failed for a reason other than absence, so the target
  // must not be treated as free.
  if (err) return err;
  // The operation ID makes the name the same on each run of a job, which is how a re-run finds its
  // stage: target "/w/p" with ID "7" gives "/w/p.vantle-new-7". Source and destination of the
  // rename share one directory.
  std::string stage = target + ".vantle-new-" + job.OperationID;
  if (exists(stage, err)) {
    if (Error e = resumeDumpStage(ctx, client, stage, job)) return e;
  } else if (err) {
    return err;
  } else {
    if (Error e = client.Checkout(ctx, job.RepoURL, stage).error) {
      return wrap("checkout imported repository", e);
    }
    foundation::crashPoint(target, "after-checkout");
  }
  if (Error e = verifyDumpCheckout(ctx, client, stage, job.RepoURL, job.NewUUID)) return e;
  // Asked again because the target may have appeared during the checkout, and rename would
  // silently replace an empty directory. The stage stays on disk for a later run.
  if (exists(target, err) || err) {
    return err ? err : Error::New("target appeared during import; staged WC preserved");
  }
  foundation::crashPoint(target, "before-rename");
  if (::rename(stage.c_str(), target.c_str()) != 0) {
    return pathError("rename", stage + " " + target, errno);
  }
  // The new name is an entry of the parent directory, so that is what is synced before the caller
  // records the job as complete.
  return foundation::SyncDirectory(parentDir(target));
}

std::string DumpLoadResult::line() const {
  if (RepoID.empty()) return fmt::format("repo_url={} wc={}\n", RepoURL, Target);
  return fmt::format("repo_id={} repo_url={} wc={}\n", RepoID, RepoURL, Target);
}

// The job must already have its OperationID, from which the stage name and the load's IDs are
// derived. It is updated in place, and a failed return may leave a URL or UUID in it for the next
// run to build on.
Outcome<DumpLoadResult> runDumpLoad(const Context& ctx, const dumpLoadFlags& f, dumpJob& job,
                                    const foundation::Profile& profile,
                                    const control::ControlExchange& control,
                                    svn::execClient& client, const DumpLoadReport& report) {
  // A complete job touches neither the store nor the control exchange; the target is just compared
  // with the saved URL and UUID.
  if (job.Complete) {
    if (Error err = verifyDumpCheckout(ctx, client, f.target, job.RepoURL, job.NewUUID)) {
      return fail(wrap("completed import target changed", err));
    }
    // A run stopped right after completing may have left the carrier behind.
    if (Error err; exists(dumpCarrierDir(f.state), err)) removeCarrier(f.state, report);
    return DumpLoadResult{.RepoURL = job.RepoURL, .Target = f.target};
  }
  auto store = NewStore(f.state + "/provisioning");
  if (!store) return fail(store.error());
  auto op = dumpOperation(**store, f, job, profile, report);
  if (!op) return fail(op.error());
  std::string name(trimSpace(f.name));
  // The operation may stem from an earlier run, so a changed profile, name or state path is
  // refused here instead of being applied to a repository made for other settings.
  if (op->ClientID != profile.ClientID || op->LocalPath != cleanPath(dumpCarrierDir(f.state)) ||
      op->Name != name) {
    return fail(Error::New("stored provisioning operation does not match this import"));
  }
  if (Error err = dumpPreflight(f, job, *op)) return fail(err);
  if (op->State != state::Active) {
    // This size becomes MaxBatchBytes below, and the initial import refuses limits under 1.
    if (op->SnapshotBytes < 1) return fail(Error::New("stored dump size is invalid"));
    showStep(report, "provisioning");
    ExecInitialSVN svn(client);
    // One file per batch means one commit per file, so a carrier of one file ends at revision 1,
    // which the check after this block demands.
    Orchestrator orchestrator{.Store = store->get(),
                              .Control = &control,
                              .SVN = &svn,
                              .Limits = {.MaxBatchFiles = 1, .MaxBatchBytes = op->SnapshotBytes},
                              .OnImportProgress = [&](const ImportProgress& p) {
                                showStep(report, "import", p.BytesTotal);
                              }};
    auto [done, err] = orchestrator.RunCreate(ctx, job.OperationID);
    if (err) return fail(err);
    op = std::move(done);
  }
  // Holds for an operation that was already active as well as for one just run. A second commit
  // would give revision 2 and stop the import before the load.
  if (op->State != state::Active || op->RepoID.empty() || op->RepoURL.empty() ||
      op->Revision != 1) {
    return fail(Error::New(
        fmt::format("carrier repository is not a single r1 commit (state={} revision={})",
                    op->State, op->Revision)));
  }
  // Empty on the first run. Later the URL has to stay the same, because stage and target are
  // verified against it.
  if (!job.RepoURL.empty() && job.RepoURL != op->RepoURL) {
    return fail(Error::New("stored repository URL changed"));
  }
  dumpJob before = job;
  job.RepoURL = op->RepoURL;
  if (Error err = saveIfChanged(f.state, before, job)) return fail(err);

  // Both IDs are computed from the job's OperationID, so a repeated run sends the load under the
  // same operation and request IDs instead of as a new one. The suffixes keep the two apart from
  // each other.
  std::string loadOperation = Uuid::nameBased(Uuid::NamespaceOID, job.OperationID + ":load").str();
  std::string loadRequest =
      Uuid::nameBased(Uuid::NamespaceOID, job.OperationID + ":load-request").str();
  auto [ticket, invalid] =
      control::NewTicket(loadOperation, loadRequest, control::LoadRepositoryDump, profile.ClientID,
                         control::LoadRepositoryDumpPayload{.RepoID = op->RepoID}, systemNow());
  if (invalid) return fail(invalid);
  showStep(report, "load");
  auto result = control.Exchange(ctx, ticket);
  // A lost response does not show whether the server loaded the dump, so the error asks for a
  // re-run, which repeats the exchange with the same IDs.
  if (!result) {
    return fail(wrap("LOAD_REPOSITORY_DUMP response uncertain; rerun with the same --state",
                     result.error()));
  }
  if (result->Status != control::StatusOK) {
    if (!result->Error) return fail(Error::New("LOAD_REPOSITORY_DUMP rejected without error body"));
    return fail(Error::New(
        fmt::format("LOAD_REPOSITORY_DUMP: {}: {}", result->Error->Code, result->Error->Message)));
  }
  auto loaded = control::decodeStrict<control::LoadRepositoryDumpResult>(result->Record);
  if (!loaded) return fail(loaded.error());
  // An empty UUID is refused because the later checks rely on it to tell repository generations at
  // one URL apart.
  if (loaded->RepoID != op->RepoID || loaded->NewUUID.empty()) {
    return fail(Error::New("LOAD_REPOSITORY_DUMP result does not match repository"));
  }
  before = job;
  // Saved before the checkout, so the job on disk already names the generation that a stage left
  // by this run belongs to.
  job.NewUUID = loaded->NewUUID;
  if (Error err = saveIfChanged(f.state, before, job)) return fail(err);
  showStep(report, "checkout");
  if (Error err = materializeDumpCheckout(ctx, client, f.target, job)) return fail(err);
  // The flag is saved before the carrier goes. A run stopped in between is caught by the completed
  // branch at the top, which removes what is left.
  job.Complete = true;
  if (Error err = saveDumpJob(f.state, job)) return fail(err);
  removeCarrier(f.state, report);
  return DumpLoadResult{.RepoID = op->RepoID, .RepoURL = op->RepoURL, .Target = f.target};
}

}  // namespace vantle::provisioning
