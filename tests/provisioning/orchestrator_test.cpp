/*
 * Runs the whole create sequence against a test server: storage preflight, repository creation,
 * import of the content and the final commit acknowledgement. The orchestrator reads the stored
 * operation to decide the next step, so a later RunCreate call on the same ID continues where the
 * last one stopped. The tests break a run by a refusal, a lost answer, bad content or an edited
 * store file, then look at the stored state, the requests and the server's directories.
 */
#include "provisioning/orchestrator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "provisioning/fixture.h"
#include "support/realm_fixture.h"

namespace vantle::provisioning {
namespace {

using fixture::StoreFixture;
using testing::readFile;
using testing::RealmFixture;
using testing::writeFile;
namespace fs = std::filesystem;

// A server and its repositories, reached the way the dump-load command reaches them.
struct Realm {
  // The order of the members matters: control and client take their settings from the running
  // server, and svn refers to *client.
  explicit Realm(const std::vector<std::string>& switches = {})
      : server(switches),
        control(connect(server)),
        client(svn::New(svnOptions(server))),
        svn(*client) {}

  // Throws on failure because it runs in the constructor's initializer list, where gtest
  // assertions cannot end the test.
  static control::Client connect(const RealmFixture& r) {
    auto c = control::Client::New({.Address = "127.0.0.1",
                                   .IdentityFile = r.identity(),
                                   .KnownHosts = r.knownHosts(),
                                   .Port = r.port(),
                                   .Timeout = std::chrono::seconds(60)});
    if (!c) throw std::runtime_error(c.error().message());
    return std::move(*c);
  }
  static svn::Options svnOptions(const RealmFixture& r) {
    return {.SSHIdentityFile = r.identity(),
            .SSHKnownHosts = r.knownHosts(),
            .SSHPort = r.port(),
            .SSHHostName = "127.0.0.1"};
  }
  // Repositories the server created (its service repository aside).
  std::vector<std::string> repositories() const {
    std::vector<std::string> out;
    // Directory order is unspecified, so only a result with a single entry can be compared
    // directly.
    for (const auto& e : fs::directory_iterator(server.dir() + "/repos")) {
      if (e.path().filename() != "service") out.push_back(e.path().filename());
    }
    return out;
  }
  // Counts the entries the server keeps for its answers, so a test can tell whether a run made the
  // server answer anything more.
  std::size_t answers() const {
    auto it = fs::directory_iterator(server.dir() + "/control/answers");
    return static_cast<std::size_t>(std::distance(fs::begin(it), fs::end(it)));
  }

  RealmFixture server;
  control::Client control;
  std::unique_ptr<svn::execClient> client;
  ExecInitialSVN svn;
};

class OrchestratorTest : public ::testing::Test {
 protected:
  // The sizes given to create match the files: 5 + 3 = 8 bytes, and two files plus the docs
  // directory make 3 paths.
  OrchestratorTest() {
    writeFile(content("docs/readme.txt"), "hello");
    // The explicit length is needed because the text begins with a zero byte.
    writeFile(content("data.bin"), std::string("\0\1\2", 3));
    id = f.create(content(), 8, 3);
  }
  // The orchestrator only borrows the store and the realm, so both must outlive it. The limits are
  // wide enough for the fixture's content to fit in one commit.
  Orchestrator over(Realm& realm) {
    return {.Store = f.store.get(),
            .Control = &realm.control,
            .SVN = &realm.svn,
            .Limits = {.MaxBatchFiles = 10, .MaxBatchBytes = 1 << 20}};
  }
  std::string content(const std::string& rel = "") const { return f.dir / ("content/" + rel); }
  // Counts requests whatever their status, so a failed attempt and its retry make 2.
  std::size_t requestsOf(const Operation& op, std::string_view type) const {
    return std::count_if(op.Requests.begin(), op.Requests.end(),
                         [&](const auto& r) { return r.second.Type == type; });
  }

  StoreFixture f;
  std::string id;
};

TEST_F(OrchestratorTest, CreatesImportsAndIsDoneOnceActive) {
  Realm realm;
  Orchestrator o = over(realm);
  int ready = 0;
  o.OnRepositoryReady = [&](const Operation& op) {
    EXPECT_FALSE(op.RepoID.empty());
    ready++;
    // An empty Error means success and lets the run go on.
    return Error();
  };
  auto [op, err] = o.RunCreate(Context::Background(), id);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(op.State, state::Active);
  EXPECT_EQ(op.Revision, 1);
  EXPECT_EQ(op.Paths, 3);
  // Once right after the creation, then on each of the four passes that follow.
  EXPECT_EQ(ready, 5);
  EXPECT_EQ(realm.repositories(), std::vector<std::string>{op.RepoID});
  // One answer each for the preflight, the repository and the initial commit.
  EXPECT_EQ(realm.answers(), 3u);
  std::string url = "file://" + realm.server.dir() + "/repos/" + op.RepoID;
  EXPECT_EQ(testing::mustRun("svn", {"cat", url + "/docs/readme.txt"}), "hello");

  // An active operation has nothing left to do: the stored timestamp stays and the server is not
  // asked again.
  auto [again, err2] = o.RunCreate(Context::Background(), id);
  ASSERT_FALSE(err2);
  EXPECT_EQ(again.UpdatedAt, op.UpdatedAt);
  EXPECT_EQ(realm.answers(), 3u);
}

TEST_F(OrchestratorTest, RefusalEndsTheRunAndTheNextRunAsksAgain) {
  {
    // The refusing server lives only in this block; the next run uses a new one with the same
    // stored operation.
    Realm refusing({"--refuse", "STORAGE_PREFLIGHT"});
    auto [op, err] = over(refusing).RunCreate(Context::Background(), id);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with("realm.refused: ")) << err.message();
    EXPECT_EQ(op.State, state::StoragePreflightFailed);
  }
  Realm realm;
  auto [op, err] = over(realm).RunCreate(Context::Background(), id);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(op.State, state::Active);
  // The refused request stays on record, and the retry is a new one beside it.
  EXPECT_EQ(requestsOf(op, control::StoragePreflight), 2u);
}

TEST_F(OrchestratorTest, LostAnswerIsAskedForAgainWithTheSameRequest) {
  Realm realm({"--drop-mid-result", "--fault-type", "CREATE_REPOSITORY", "--fault-count", "1"});
  Orchestrator o = over(realm);
  auto [lost, err] = o.RunCreate(Context::Background(), id);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("exchange CREATE_REPOSITORY: ")) << err.message();
  // When the exchange itself fails the returned operation is empty, so the state has to be read
  // from the store.
  EXPECT_EQ(lost.OperationID, "");
  // The request is still pending here, which is why the next run can send it again under the same
  // ID and end up with one repository.
  EXPECT_EQ(f.store->Get(id)->State, state::ProvisioningRequested);

  auto [op, err2] = o.RunCreate(Context::Background(), id);
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(op.State, state::Active);
  EXPECT_EQ(requestsOf(op, control::CreateRepository), 1u);
  EXPECT_EQ(realm.repositories().size(), 1u);
}

TEST_F(OrchestratorTest, FailedImportResumesWithoutAnotherRepository) {
  Realm realm;
  Orchestrator o = over(realm);
  o.OnRepositoryReady = [&](const Operation&) {
    ::symlink("/etc", content("docs/escape").c_str());  // lands once the repository exists
    return Error();
  };
  // The link appears after the repository was created, so it is the import's scan that finds it
  // and only the import has to be repeated.
  auto [none, err] = o.RunCreate(Context::Background(), id);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "scan initial snapshot: initial snapshot contains symbolic link \"docs/escape\"");
  EXPECT_EQ(f.store->Get(id)->State, state::InitialCommitFailed);

  // The hook must be cleared before the retry, or it would put the link back.
  o.OnRepositoryReady = {};
  fs::remove(content("docs/escape"));
  auto [op, err2] = o.RunCreate(Context::Background(), id);
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(op.State, state::Active);
  EXPECT_EQ(requestsOf(op, control::CreateRepository), 1u);
  EXPECT_EQ(requestsOf(op, control::InitialCommit), 2u);
  EXPECT_EQ(realm.repositories().size(), 1u);
}

// Never reached: the faults below are in the stored operation.
struct Unreachable final : control::ControlExchange {
  vantle::Outcome<control::Result> Exchange(const Context&, const control::Ticket&) const override {
    // Marks the test as failed if a ticket is sent at all.
    ADD_FAILURE() << "nothing may be sent";
    return fail(Error::New("unreachable"));
  }
};

TEST_F(OrchestratorTest, StoredStatesThatCannotGoOn) {
  std::string ready = f.ready(content(), "file:///nowhere");
  std::string first = Uuid::random().str();
  ASSERT_TRUE(f.store->StartInitialCommit(ready, first));
  std::string file = readFile(f.file(ready));
  // Makes a file with two pending commits: the original request is renamed to a random ID, then
  // its entry is inserted again under the old one.
  std::string second = file;
  second.replace(second.find(first), first.size(), Uuid::random().str());
  std::string entry = file.substr(file.find("\"" + first + "\""));
  // The entry ends at the first closing brace, which works because a pending entry holds no nested
  // object.
  entry = entry.substr(0, entry.find('}') + 1);
  // 13 is the length of the searched text, so the copy lands just inside the opening brace.
  second.insert(second.find("\"requests\": {") + 13, entry + ",");
  writeFile(f.file(ready), second);

  Unreachable control;
  std::unique_ptr<svn::execClient> client = svn::New({});
  ExecInitialSVN svn(*client);
  Orchestrator o{.Store = f.store.get(), .Control = &control, .SVN = &svn, .Limits = {1, 1}};
  auto [op, err] = o.RunCreate(Context::Background(), ready);
  EXPECT_EQ(err.message(),
            "state initial_commit_in_progress requires exactly one pending INITIAL_COMMIT "
            "request, got 2");
  // The faulty operation is refused without being rewritten.
  EXPECT_EQ(readFile(f.file(ready)), second);

  // 26 is the length of "initial_commit_in_progress". This edit starts from the text with a single
  // request, so only the state is wrong.
  writeFile(f.file(ready), file.replace(file.find("initial_commit_in_progress"), 26, "abandoned"));
  EXPECT_EQ(o.RunCreate(Context::Background(), ready).second.message(),
            "unsupported create provisioning state \"abandoned\"");
  // With its pointers unset, the orchestrator is refused before the stored operation matters.
  EXPECT_EQ(Orchestrator{}.RunCreate(Context::Background(), ready).second.message(),
            "repository provisioning orchestrator is incomplete");
}

}  // namespace
}  // namespace vantle::provisioning
