#include "provisioning/dump_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/hashed_copy.h"
#include "base/own_file.h"
#include "base/sha256.h"
#include "base/uuid.h"
#include "base/walk.h"
#include "foundation/durable.h"

namespace vantle::provisioning {
namespace {

constexpr std::string_view kDumpHeader = "SVN-fs-dump-format-version:";
constexpr size_t kHeaderBytes = 28;
constexpr std::string_view kJobTempPrefix = ".job-";
constexpr std::string_view kJobTempSuffix = ".tmp";
// The job is a few paths and identifiers.
constexpr std::size_t kMaxJobBytes = 1 << 20;

// A temporary file of a job write that a killed run left behind: ".job-", digits, ".tmp".
bool jobTemporary(std::string_view name) {
  if (!name.starts_with(kJobTempPrefix) || !name.ends_with(kJobTempSuffix)) return false;
  std::string_view digits = name.substr(
      kJobTempPrefix.size(), name.size() - kJobTempPrefix.size() - kJobTempSuffix.size());
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// Re-checks a carrier copied by an earlier run.
Outcome<std::int64_t> storedCarrier(const std::string& path, const std::string& digest) {
  auto file = openRegularFile(path, O_RDONLY, Links::Refuse);
  if (!file) return fail(wrap("stored carrier missing", file.error()));
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(Error::New("stored carrier is not a regular file"));
  }
  auto sum = sha256File(*file);
  if (!sum || sum->hex != digest) return fail(Error::New("stored carrier digest changed"));
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace

const JsonRecord<dumpJob>& dumpJob::jsonRecord() {
  static const JsonRecord<dumpJob> record{
      member("schema", &dumpJob::Schema),
      member("operation_id", &dumpJob::OperationID),
      member("profile", &dumpJob::Profile),
      member("source", &dumpJob::Source),
      member("target", &dumpJob::Target),
      member("name", &dumpJob::Name),
      member("sha256", &dumpJob::SHA256, JsonPresence::OmitEmpty),
      member("repo_url", &dumpJob::RepoURL, JsonPresence::OmitEmpty),
      member("new_uuid", &dumpJob::NewUUID, JsonPresence::OmitEmpty),
      member("complete", &dumpJob::Complete, JsonPresence::OmitEmpty),
  };
  return record;
}

std::string dumpJobPath(const std::string& state) { return state + "/job.json"; }
std::string dumpCarrierDir(const std::string& state) { return state + "/carrier"; }
std::string dumpCarrierFile(const std::string& state) { return state + "/carrier/dump.svndump"; }

Error saveDumpJob(const std::string& state, const dumpJob& job) {
  foundation::WriteOptions options;
  options.tempPrefix = std::string(kJobTempPrefix);
  options.tempSuffix = std::string(kJobTempSuffix);
  options.renameAttempts = 1;
  options.retryDelay = Duration::zero();
  return foundation::writeJSONAtomic(dumpJobPath(state), toJson(job), 0600, options);
}

Outcome<dumpJob> loadOrCreateDumpJob(const std::string& state, const dumpJobKey& key) {
  auto data = readRegularFile(dumpJobPath(state), kMaxJobBytes, Links::Refuse);
  if (data) {
    auto job = decodeJson<dumpJob>(*data, UnknownMembers::Ignore);
    if (!job) return job;
    if (job->Schema != DumpJobSchema || job->Profile != key.profile || job->Source != key.source ||
        job->Target != key.target || job->Name != key.name) {
      return fail(Error::New("existing state belongs to a different import"));
    }
    if (!parseUuid(job->OperationID)) return fail(Error::New("stored operation ID is invalid"));
    return job;
  }
  if (errnoOf(data.error()) != ENOENT) return fail(data.error());
  auto names = dirNames(state);
  if (!names) return fail(names.error());
  for (const auto& name : *names) {
    // A run killed while it wrote the first job leaves only that write's temporary file; the
    // import never got further, so it starts again.
    if (name == "run.lock" || jobTemporary(name)) continue;
    return fail(Error::New("state directory is not empty and has no job"));
  }
  struct stat st {};
  if (::lstat(key.target.c_str(), &st) == 0) {
    return fail(Error::New("new working-copy target already exists"));
  }
  if (errno != ENOENT) return fail(pathError("lstat", key.target, errno));
  for (const auto& name : *names) {
    if (jobTemporary(name)) ::unlink((state + "/" + name).c_str());
  }
  dumpJob job{.Schema = std::string(DumpJobSchema),
              .OperationID = Uuid::random().str(),
              .Profile = key.profile,
              .Source = key.source,
              .Target = key.target,
              .Name = key.name};
  if (Error err = saveDumpJob(state, job)) return fail(err);
  return job;
}

Outcome<std::int64_t> prepareDumpCarrier(const std::string& state, dumpJob& job,
                                         const CopyProgress& progress) {
  std::string carrier = dumpCarrierFile(state);
  if (!job.SHA256.empty()) return storedCarrier(carrier, job.SHA256);

  std::string dir = dumpCarrierDir(state);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(pathError("mkdir", dir, errno));
  }
  struct stat st {};
  if (::lstat((dir + "/.svn").c_str(), &st) == 0) {
    return fail(Error::New("carrier WC exists without a stored source digest"));
  }
  if (::lstat(job.Source.c_str(), &st) != 0) return fail(pathError("lstat", job.Source, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error::New("dump must be a regular file, not a symlink"));
  // Opened without waiting: what passed the check above may have been replaced since.
  auto in = openRegularFile(job.Source, O_RDONLY, Links::Refuse);
  if (!in) return fail(in.error());
  if (::fstat(in->fd(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < static_cast<off_t>(kHeaderBytes)) {
    return fail(Error::New("dump must be a nonempty regular file"));
  }
  const std::int64_t size = st.st_size;
  char header[kHeaderBytes];
  auto got = in->readFull(header);
  if (!got || *got != kHeaderBytes ||
      !std::string_view(header, kHeaderBytes).starts_with(kDumpHeader)) {
    return fail(Error::New("dump header is invalid"));
  }
  if (::lseek(in->fd(), 0, SEEK_SET) != 0) return fail(pathError("seek", job.Source, errno));

  // A carrier in place is whole (it only ever appears by a rename); a run stopped before it
  // recorded the digest left it. It is kept when it still matches the dump, which costs a read
  // of both rather than another copy, and lets runs that keep being stopped make progress.
  if (::lstat(carrier.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size) {
    auto kept = sha256File(carrier);
    auto source = sha256File(*in);
    if (kept && source && kept->hex == source->hex) {
      job.SHA256 = kept->hex;
      if (Error err = saveDumpJob(state, job)) return fail(err);
      return size;
    }
    if (::lseek(in->fd(), 0, SEEK_SET) != 0) return fail(pathError("seek", job.Source, errno));
  }

  // The carrier appears whole or not at all, flushed with its directory; a copy stopped by a
  // crash leaves only a temporary file, dropped by the next attempt.
  foundation::WriteOptions options;
  options.tempPrefix = ".dump-";
  options.renameAttempts = 1;
  options.retryDelay = Duration::zero();
  if (auto names = dirNames(dir)) {
    for (const auto& name : *names) {
      if (name.starts_with(options.tempPrefix) && name.ends_with(options.tempSuffix)) {
        ::unlink((dir + "/" + name).c_str());
      }
    }
  }
  Outcome<HashedCopy> copy;
  Error err = foundation::writeStreamAtomic(
      carrier,
      [&](File& out) {
        copy = copyHashed(*in, out, [&](std::int64_t copied) {
          if (progress) progress(copied, size);
        });
        if (!copy) return copy.error();
        if (copy->bytes != size) {
          return Error::Format("copied {} of {} bytes: the dump changed while copied", copy->bytes,
                               size);
        }
        return Error();
      },
      0600, options);
  // The fixed text keeps the real cause after it, such as a full disk.
  if (err) return fail(wrap("dump carrier copy incomplete", err));
  foundation::crashPoint(carrier, "after-copy");
  job.SHA256 = copy->sha256;
  if (Error err = saveDumpJob(state, job)) return fail(err);
  return copy->bytes;
}

}  // namespace vantle::provisioning
