// -json on every command that prints a result: each line of standard output is one JSON object,
// a failure adds its object while its line stays on standard error, and a usage error prints no
// JSON at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/sha256.h"
#include "base/timestamp.h"
#include "base/uuid.h"
#include "foundation/fault.h"
#include "support/cli_runner.h"
#include "support/client_profile.h"
#include "support/development_seed.h"
#include "support/ok.h"
#include "support/realm_fixture.h"
#include "support/svn_fixture.h"
#include "zarar/manager.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Keys = std::vector<std::string>;

// Every line of standard output as an object; a line that is no JSON object fails the test.
std::vector<Json> objects(const CliRun& r) {
  // Uses EXPECT rather than ASSERT because gtest's fatal assertions work only in functions that
  // return void. A bad line is therefore recorded as a failure and still added, which keeps the
  // count of objects equal to the count of lines.
  std::vector<Json> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // With exceptions off, invalid text gives a discarded value, for which is_object is false, so
    // the next check reports the line instead of the parse ending the test.
    Json value = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(value.is_object()) << "not a JSON object: " << line;
    out.push_back(value);
  }
  // getline accepts a last line with no newline, so the terminator has to be checked on the raw
  // text.
  EXPECT_TRUE(r.out.empty() || r.out.ends_with('\n')) << r.out;
  return out;
}

// ordered_json keeps keys in the order they were read, so comparing the result with a Keys list
// checks the printed order as well as the names.
Keys keysOf(const Json& o) {
  Keys keys;
  for (const auto& [k, v] : o.items()) keys.push_back(k);
  return keys;
}

// The object for a failure that has no catalogue entry; kFault below is the longer form for one
// that has.
const Keys kFailure = {"error"};
const Keys kFault = {"error", "code", "key", "hint"};
// The keys stay the same whatever the state of the operation: a value that does not apply, such as
// last_error after success, is printed as null and not left out.
const Keys kRecord = {"operation_id",    "server_id",          "direction",  "state",
                      "logical_repo_id", "logical_path",       "revision",   "bytes_have",
                      "expected_size",   "published_revision", "last_error", "created_at",
                      "updated_at"};

// An entry in lines stands for one line of output, so a command that prints an id and then a
// record lists two.
struct Case {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::vector<Keys> lines;  // the keys of each object, in order
  std::string failure;      // the start of the failure line; empty on success
};

// Runs each case and checks the exit status, the keys of every object, and that a failure keeps
// its line and ends with an object that carries its text. Returns the objects by case name.
std::map<std::string, std::vector<Json>> check(const std::vector<Case>& cases) {
  // Cases run in the order given and share whatever files and servers their arguments name, so a
  // later case may rely on an earlier one. Names must be unique within a call, since a repeated
  // name would replace the earlier result.
  std::map<std::string, std::vector<Json>> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliRun r = runCli(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    std::vector<Json> got = objects(r);
    std::vector<Keys> keys;
    for (const Json& o : got) keys.push_back(keysOf(o));
    EXPECT_EQ(keys, c.lines) << r.out;
    if (!c.failure.empty()) {
      EXPECT_TRUE(r.err.starts_with(c.failure)) << r.err;
      EXPECT_FALSE(got.empty());
      if (!got.empty()) {
        // The failure object is the last one, after any objects printed before the command failed.
        // Its text must also end the line on standard error, so the two channels cannot disagree.
        const std::string text = got.back().value("error", "");
        EXPECT_TRUE(r.err.ends_with(": " + text + "\n")) << r.err;
      }
    }
    seen[c.name] = got;
  }
  return seen;
}

TEST(JsonOutput, WorkingCopyCommandsAndTheirFailures) {
  SvnFixture fx;
  fs::create_directories(fx.root() + "/src");
  // Adds wc-02, whose path is a plain directory outside the working copy. The inserted text ends
  // with the wc-01 header again, so the settings that follow still belong to wc-01.
  fx.configure("[wc \"wc-01\"]", "[wc \"wc-02\"]\nurl = " + fx.repoURL() + "\npath = " + fx.root() +
                                     "/src\n\n[wc \"wc-01\"]");
  writeFile(fx.root() + "/src/new.txt", "published\n");
  const std::string cfg = fx.config();
  // Puts -json and -config straight after the command word, ahead of the case's own flags.
  auto run = [&](std::vector<std::string> more) {
    std::vector<std::string> a = {more.front(), "-json", "-config", cfg};
    a.insert(a.end(), more.begin() + 1, more.end());
    return a;
  };
  const Keys sync = {"wc", "result", "revision", "committed", "added", "removed"};
  const Keys publish = {"wc", "mode", "result", "revision", "published", "skipped_deleted"};
  const Keys reconcile = {"wc", "mode", "result", "revision", "written", "removed"};

  // The checkout has to run before the files below are written, because they go inside the working
  // copy it creates.
  auto seen = check({
      {"version", {"version", "-json"}, 0, {{"version", "source_revision"}}, ""},
      {"checkout", run({"checkout", "-wc", "wc-01"}), 0, {{"wc", "path", "revision"}}, ""},
  });
  EXPECT_EQ(seen["version"][0]["version"], "0.1.0");
  EXPECT_EQ(seen["checkout"][0]["revision"], 0);
  writeFile(fx.wcPath("a/b.txt"), "b\n");
  writeFile(fx.wcPath("c.txt"), "c\n");

  // The order matters. The first sync commits revision 1 and leaves nothing for the second;
  // publishing wc-02 then creates revision 2, and its repeat finds nothing new. The refused cases
  // exit with 2 yet still print an error object: their flags parse, but the values do not fit,
  // such as a relative config path, -restore-set without -nwc, -nwc on a copy that is checked out,
  // or an id that is not configured.
  seen = check({
      {"sync committed", run({"sync", "-wc", "wc-01"}), 0, {sync}, ""},
      {"sync clean", run({"sync", "-wc", "wc-01"}), 0, {sync}, ""},
      {"sync -nwc", run({"sync", "-wc", "wc-02", "-nwc"}), 0, {publish}, ""},
      {"sync -nwc clean", run({"sync", "-wc", "wc-02", "-nwc"}), 0, {publish}, ""},
      {"sync -nwc -restore-set",
       run({"sync", "-wc", "wc-02", "-nwc", "-restore-set"}),
       0,
       {publish},
       ""},
      {"sync -nwc -reverse-reconcile-set",
       run({"sync", "-wc", "wc-02", "-nwc", "-reverse-reconcile-set"}),
       0,
       {reconcile},
       ""},
      {"sync refused", {"sync", "-json", "-config", "relative"}, 2, {kFailure}, "sync: "},
      {"sync modes", run({"sync", "-wc", "wc-01", "-restore-set"}), 2, {kFailure}, "sync: "},
      {"sync -nwc over a working copy",
       run({"sync", "-wc", "wc-01", "-nwc"}),
       2,
       {kFailure},
       "sync -nwc: "},
      {"checkout refused", run({"checkout", "-wc", "wc-09"}), 2, {kFailure}, "checkout: "},
  });
  // The copy's own revision after its commit, then after an update that found nothing.
  EXPECT_EQ(seen["sync committed"][0]["result"], "committed");
  // The directory a is counted along with a/b.txt and c.txt, which makes 3, while added is 2.
  EXPECT_EQ(seen["sync committed"][0]["committed"], 3);
  EXPECT_EQ(seen["sync committed"][0]["added"], 2);
  EXPECT_EQ(seen["sync committed"][0]["revision"], 1);
  EXPECT_EQ(seen["sync clean"][0]["result"], "clean");
  EXPECT_EQ(seen["sync clean"][0]["revision"], 1);
  EXPECT_EQ(seen["sync -nwc"][0]["mode"], "sync-nwc");
  EXPECT_EQ(seen["sync -nwc"][0]["result"], "published");
  // Only new.txt is published. The files from revision 1 are absent from src, but publishing does
  // not remove them from the repository, as the reconcile below shows by writing them.
  EXPECT_EQ(seen["sync -nwc"][0]["published"], 1);
  EXPECT_EQ(seen["sync -nwc"][0]["revision"], 2);
  EXPECT_EQ(seen["sync -nwc clean"][0]["result"], "clean");
  EXPECT_EQ(seen["sync -nwc -restore-set"][0]["mode"], "restore-set");
  const Json& reconciled = seen["sync -nwc -reverse-reconcile-set"][0];
  EXPECT_EQ(reconciled["result"], "reconciled");
  EXPECT_EQ(reconciled["revision"], 2);
  // The two files are a/b.txt and c.txt, which src lacked; new.txt was already there.
  EXPECT_EQ(reconciled["written"], 2);
  EXPECT_TRUE(fs::exists(fx.root() + "/src/a/b.txt"));

  // svn's own output of a sync goes to standard error, where it cannot break a line of JSON.
  writeFile(fx.wcPath("d.txt"), "d\n");
  // This is the third commit to the repository, after the first sync and the publish, hence
  // revision 3 in both outputs.
  CliRun committed = runCli(run({"sync", "-wc", "wc-01"}));
  EXPECT_EQ(committed.status, 0);
  EXPECT_NE(committed.err.find("Committed revision 3."), std::string::npos) << committed.err;
  EXPECT_EQ(objects(committed).at(0)["revision"], 3);
}

TEST(JsonOutput, AFaultKnownToTheCatalogueCarriesItsCodeKeyAndHint) {
  SvnFixture fx;
  // Points the configuration at a repository that does not exist. The settings are well formed, so
  // the command starts its work and fails with status 1, not with the 2 of a refused request.
  fx.configure(fx.repoURL(), fx.repoURL() + "-missing");
  CliRun r = runCli({"checkout", "-json", "-config", fx.config(), "-wc", "wc-01"});
  EXPECT_EQ(r.status, 1);
  std::vector<Json> got = objects(r);
  // Fatal checks, because the lines below index the first object and read its keys.
  ASSERT_EQ(got.size(), 1u) << r.out;
  ASSERT_EQ(keysOf(got[0]), kFault) << r.out;
  // Looks the fault up by the key that was printed and compares with that row, so the test holds
  // no copy of the catalogue's code or hint.
  const foundation::Spec* row = foundation::ByKey(got[0]["key"].get<std::string>());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(got[0]["code"], row->code);
  EXPECT_EQ(got[0]["hint"], row->hint);
  // Compares all of standard error, so nothing may be printed beside the one failure line.
  EXPECT_EQ(r.err, "checkout: " + got[0]["error"].get<std::string>() + "\n");
}

TEST(JsonOutput, UsageErrorsPrintNoJson) {
  SvnFixture fx;
  const std::string cfg = fx.config();
  // These fail while the command line is being parsed, or carry a stray argument. That is what
  // separates them from the refused cases elsewhere, which also exit with 2 but print an error
  // object. Even -json placed before the mistake has no effect, and asking for help counts as one
  // of these.
  const std::vector<std::vector<std::string>> cases = {
      {"version", "-json", "extra"},
      {"version", "-jsonx"},
      {"sync", "-json", "-h"},
      {"sync", "-json", "-no-such-flag"},
      {"checkout", "-json", "-config", cfg, "-wc", "wc-01", "stray"},
      {"dump-load", "-json", "-timeout", "soon"},
      {"zarar-status", "-json", "-help"},
      {"activate-begin", "-json", "stray"},
  };
  for (const auto& args : cases) {
    CliRun r = runCli(args);
    EXPECT_EQ(r.status, 2) << args[0] << " " << args.back();
    EXPECT_EQ(r.out, "") << args[0] << " " << args.back();
  }
}

// What the realm serves: activation, dump-load and the Zarar commands against one server.
TEST(JsonOutput, RealmCommandsAndTheirFailures) {
  REQUIRE_DEVELOPMENT_SEED();
  RealmFixture realm;
  TempDir dir;
  const std::string profile = realm.dir() + "/client-profile.json";
  std::string repo;
  // Extraction stops at white space, so repo receives the first word of the tool's output without
  // its newline.
  std::istringstream(RealmFixture::realmTool({"create-repository", realm.dir()})) >> repo;
  writeFile(dir / "data.bin", std::string(300 * 1024, 'z'));
  // Builds a source repository with a single commit, so the dump ends at revision 1, which is the
  // revision expected of the loaded copy below.
  mustRun("svnadmin", {"create", dir / "src"});
  mustRun("svn", {"mkdir", "-q", "-m", "layout", "file://" + (dir / "src") + "/trunk"});
  writeFile(dir / "small.svndump", mustRun("svnadmin", {"dump", "-q", dir / "src"}));

  // Every Zarar command gets the same state directory, which is how a later one can find an
  // operation by the id an earlier one printed.
  auto zarar = [&](const std::string& word, std::vector<std::string> more) {
    std::vector<std::string> a = {word, "-json", "-profile", profile, "-state", dir / "zarar"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // Kept as one list so that the repeated run has identical arguments and meets the job its first
  // run left in the state directory.
  const std::vector<std::string> dumpLoad = {
      "dump-load", "-json",       "-profile", profile,    "-dump", dir / "small.svndump",
      "-target",   dir / "wc",    "-state",   dir / "dl", "-name", "small",
      "-svn",      "/usr/bin/svn"};
  const std::vector<std::string> server = {
      "-server-id",   "realm:1",         "-server", "127.0.0.1:" + std::to_string(realm.port()),
      "-known-hosts", realm.knownHosts()};
  auto activation = [&](const std::string& word, std::vector<std::string> more) {
    std::vector<std::string> a = {word, "-json", "-state-root", dir / "activation"};
    a.insert(a.end(), server.begin(), server.end());
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const Keys id = {"operation_id"};
  const Keys dumped = {"repo_id", "repo_url", "wc", "revision"};

  // The finish and resume cases must come before activate-begin, since they expect a state root in
  // which nothing has begun. The put must come before the quote, which asks for the revision 1
  // that the put publishes.
  auto seen = check({
      {"activate-finish before begin",
       activation("activate-finish", {}),
       1,
       {kFailure},
       "activate-finish: "},
      {"activate-resume before begin",
       activation("activate-resume", {}),
       1,
       {kFailure},
       "activate-resume: "},
      {"activate-begin",
       activation("activate-begin", {"-email", "ops@example.com"}),
       0,
       {{"server_id", "state", "onboarding_request_id"}},
       ""},
      {"zarar-put",
       zarar("zarar-put", {"-repo", repo, "-path", "a.bin", "-source", dir / "data.bin"}),
       0,
       {id, kRecord},
       ""},
      {"zarar-get-quote",
       zarar("zarar-get-quote",
             {"-repo", repo, "-path", "a.bin", "-revision", "1", "-dest", dir / "copy.bin"}),
       0,
       {id, kRecord},
       ""},
      {"zarar-put without source",
       zarar("zarar-put", {"-repo", repo, "-path", "a.bin"}),
       2,
       {kFailure},
       "zarar-put: "},
      {"zarar-status unknown",
       zarar("zarar-status", {"-id", Uuid::random().str()}),
       1,
       {kFailure},
       "zarar-status: "},
      {"zarar-resume without id", zarar("zarar-resume", {}), 2, {kFailure}, "zarar-resume: "},
      {"dump-load", dumpLoad, 0, {dumped}, ""},
      {"dump-load again", dumpLoad, 0, {dumped}, ""},
      {"dump-load refused",
       {"dump-load", "-json", "-profile", "relative"},
       2,
       {kFailure},
       "dump-load: "},
  });
  EXPECT_EQ(seen["activate-begin"][0]["state"], "accepted");
  EXPECT_EQ(seen["activate-begin"][0]["server_id"], "realm:1");
  // The first line carries only the id and the second the full record. at() throws if the record
  // is missing, where plain indexing would read past the end.
  const Json& put = seen["zarar-put"].at(1);
  EXPECT_EQ(put["operation_id"], seen["zarar-put"][0]["operation_id"]);
  EXPECT_EQ(put["state"], "published");
  EXPECT_EQ(put["bytes_have"], 300 * 1024);
  EXPECT_EQ(put["published_revision"], 1);
  EXPECT_EQ(put["last_error"], nullptr);
  const Json& quote = seen["zarar-get-quote"].at(1);
  // A quote stops before fetching: the size, 300 * 1024 = 307200 bytes, is already known, but the
  // operation waits for zarar-get-confirm.
  EXPECT_EQ(quote["state"], "awaiting_confirmation");
  EXPECT_EQ(quote["expected_size"], 300 * 1024);
  // A first load names its repository and the revision of the new copy; a re-run's job keeps
  // neither.
  EXPECT_TRUE(seen["dump-load"][0]["repo_id"].is_string());
  EXPECT_EQ(seen["dump-load"][0]["revision"], 1);
  EXPECT_EQ(seen["dump-load again"][0]["repo_id"], nullptr);
  EXPECT_EQ(seen["dump-load again"][0]["revision"], nullptr);
  EXPECT_EQ(seen["dump-load again"][0]["repo_url"], seen["dump-load"][0]["repo_url"]);

  // The ids are copied because put and quote refer into seen, and the assignment below replaces
  // its contents.
  const std::string quoted = quote["operation_id"];
  const std::string published = put["operation_id"];
  // Resuming after the confirmation is accepted although the file has already arrived, while
  // retrying a published operation is refused with status 1. zarar-status prints the record alone,
  // with no id line before it.
  seen = check({
      {"zarar-get-confirm", zarar("zarar-get-confirm", {"-id", quoted}), 0, {id, kRecord}, ""},
      {"zarar-status", zarar("zarar-status", {"-id", published}), 0, {kRecord}, ""},
      {"zarar-resume", zarar("zarar-resume", {"-id", quoted}), 0, {id, kRecord}, ""},
      {"zarar-retry not retryable",
       zarar("zarar-retry", {"-id", published}),
       1,
       {kFailure},
       "zarar-retry: "},
  });
  EXPECT_EQ(seen["zarar-get-confirm"][1]["state"], "local");
  // Compares the fetched bytes with the content that was put, so the state "local" is backed by
  // the file itself.
  EXPECT_EQ(readFile(dir / "copy.bin"), std::string(300 * 1024, 'z'));
  EXPECT_EQ(seen["zarar-status"][0]["state"], "published");
}

// zarar-status of a stopped operation shows why it stopped.
TEST(JsonOutput, AStoppedOperationCarriesItsLastError) {
  TempDir dir;
  const std::string profile = writeClientProfile(dir, 1);
  const std::string state = dir / "state";
  // The stopped operation is saved straight into the store, so the test needs neither a server nor
  // a way to provoke the failure.
  auto m = zarar::NewManager(state, {});
  ASSERT_TRUE(m.has_value()) << m.error().message();
  std::string payload(1024, 'p');
  // The parts of the record agree with each other: Identity repeats the repository, path and
  // generation, and its size and hash are those of the 1024-byte payload. LastError contains
  // quotation marks on purpose, since they must be escaped in the JSON and come back unchanged.
  zarar::Operation op{
      .Schema = std::string(zarar::OperationSchema),
      .OperationID = Uuid::random().str(),
      .ServerID = "realm-a",
      .Direction = std::string(zarar::DirectionPut),
      .LogicalRepoID = "0b8c4d36-4a1f-4f0e-9d52-7a4c1e2b9f10",
      .LogicalPath = "big/data.bin",
      .GenerationID = "5f2e8a71-3c9d-4b6e-8f1a-2d7c9e0b4a63",
      .Identity = zarar::Identity{"0b8c4d36-4a1f-4f0e-9d52-7a4c1e2b9f10", "big/data.bin",
                                  "5f2e8a71-3c9d-4b6e-8f1a-2d7c9e0b4a63", 1024, sha256Hex(payload)},
      .SourcePath = dir / "data.bin",
      .SpoolRoot = state,
      .SpoolVolumeID = "vol",
      .SpoolDeviceID = "dev",
      .ReservedBytes = 1024,
      .State = "failed",
      .LastError = "Zarar PUT window: \"disk full\"",
      .CreatedAt = formatRFC3339(systemNow()),
  };
  // The store derives the spool path from op, so the test does not depend on the directory layout.
  writeFile((*m)->store().spoolPath(op), payload);
  ASSERT_OK((*m)->store().save(op));

  // The manager above is still open on the same state directory, so the command has to read the
  // record alongside it.
  CliRun status = runCli(
      {"zarar-status", "-json", "-profile", profile, "-state", state, "-id", op.OperationID});
  // The exit status tells whether the query worked, so it is 0 even though the operation it
  // describes has failed.
  EXPECT_EQ(status.status, 0) << status.err;
  std::vector<Json> got = objects(status);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["state"], "failed");
  EXPECT_EQ(got[0]["last_error"], op.LastError);
}

}  // namespace
}  // namespace vantle::testing
