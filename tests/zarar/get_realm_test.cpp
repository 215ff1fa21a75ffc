// A download against the reference realm, end to end: quote, confirmation, windows, release.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>
#include <tuple>

#include "base/sha256.h"
#include "base/uuid.h"
#include "support/realm_fixture.h"
#include "support/temp_dir.h"
#include "zarar/manager.h"

namespace vantle::zarar {
namespace {

using namespace std::chrono_literals;
using testing::modeOf;
using testing::readFile;
using testing::RealmFixture;
using testing::TempDir;

// Serves a borrowed string as a Reader. It holds a view and no copy, so the string has to outlive
// the source; publish() keeps both on its stack for the length of the upload.
class StringSource final : public Reader {
 public:
  explicit StringSource(std::string_view bytes) : rest_(bytes) {}
  Outcome<std::size_t> read(std::span<char> buffer) override {
    // Takes what fits: with 10 bytes left and a buffer of 4, the reads return 4, 4, 2 and then 0,
    // which marks the end.
    std::size_t n = std::min(buffer.size(), rest_.size());
    rest_.copy(buffer.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

// Publishes `content` at `path` of a new repository and returns its identity and revision.
std::pair<Identity, std::int64_t> publish(const RealmFixture& realm, const std::string& path,
                                          const std::string& content) {
  // The tool prints the new repository's ID; extracting one word drops the line end that would
  // otherwise become part of the identity.
  std::istringstream out(RealmFixture::realmTool({"create-repository", realm.dir()}));
  std::string repo;
  out >> repo;
  Outcome<Transport> t = NewTransport(Config{.Address = "127.0.0.1",
                                             .IdentityFile = realm.identity(),
                                             .KnownHosts = realm.knownHosts(),
                                             .Port = realm.port()});
  if (!t) throw std::runtime_error(t.error().message());
  // Size and digest are computed from the very bytes sent below, so a quote can later be compared
  // with this identity field by field.
  Identity id{repo, path, Uuid::random().str(), static_cast<std::int64_t>(content.size()),
              sha256Hex(content)};
  // The window and the commit name the same identity, but each gets a fresh request ID.
  auto request = [&](std::string_view op) {
    return Request{.Schema = std::string(Schema),
                   .RequestID = Uuid::random().str(),
                   .Operation = std::string(op),
                   .Identity = id};
  };
  Request window = request(PutWindow);
  window.PayloadSize = id.ExpectedSize;
  StringSource source(content);
  Outcome<Response> sent = t->Do(Context::Background(), window, &source, {});
  // Throws because the ASSERT macros need a function returning void; gtest reports the exception
  // as a failure of the running test.
  if (!sent) throw std::runtime_error(sent.error().message());
  Outcome<Response> commit = t->Do(Context::Background(), request(PutCommit), nullptr, {});
  if (!commit) throw std::runtime_error(commit.error().message());
  return {id, commit->Result->Revision};
}

// Polls every 10 ms for up to 120 s until no worker runs for the operation and its record is in
// one of the given states. On a timeout it records a failure and returns the last record read, or
// an empty one.
Operation waitFor(const Manager& m, const std::string& id, std::vector<std::string_view> states) {
  Outcome<Operation> op = m.Get(id);
  for (auto end = SteadyClock::now() + 120s; SteadyClock::now() < end;
       std::this_thread::sleep_for(10ms)) {
    // Asked before the record is read: the other way round, a record from before the worker's last
    // save could be paired with an idle answer.
    bool idle = !m.running(id);
    op = m.Get(id);
    if (idle && op && std::find(states.begin(), states.end(), op->State) != states.end()) {
      return *op;
    }
  }
  ADD_FAILURE() << "operation still " << (op ? op->State : op.error().message());
  return op ? *op : Operation{};
}

constexpr std::int64_t kMiB = 1024 * 1024;

// A realm holding one published file of a few windows, and a manager that reaches it.
class GetRealmTest : public ::testing::Test {
 protected:
  // Called from the test body, since each test picks its own realm switches. A failed ASSERT
  // leaves just this function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void start(const std::vector<std::string>& switches = {}) {
    realm = std::make_unique<RealmFixture>(switches);
    content.resize(3 * kMiB + 12345);
    // The bytes depend on their position, so a window written at a wrong offset shows up in the
    // comparison.
    for (std::size_t i = 0; i < content.size(); i++) {
      content[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    std::tie(published, revision) = publish(*realm, "media/big.bin", content);
    ASSERT_GT(revision, 0);

    profile.ServerID = "realm";
    profile.Address = "127.0.0.1";
    profile.IdentityFile = realm->identity();
    profile.KnownHosts = realm->knownHosts();
    profile.SSHPort = realm->port();
    open();
  }

  // A manager over the same root from `deps`, in place of the last one (whose workers end
  // first).
  void open() {
    // Dropped before the new one is made; a plain assignment would have two managers alive on one
    // root for a moment.
    m.reset();
    auto made = NewManager(dir / "ops", {profile}, deps);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    m = std::move(*made);
    // The content then takes four windows: three of 1 MiB and one of 12345 bytes.
    m->WindowSize = kMiB;
  }

  // Quotes the file into `destination` and confirms the quote.
  std::string confirmedDownload() {
    auto begun = m->BeginGetTarget(Context::Background(), "realm", published.LogicalRepoID,
                                   published.LogicalPath, revision, destination);
    EXPECT_TRUE(begun.has_value()) << begun.error().message();
    if (!begun) return "";
    // Failed is awaited too, so a refused quote ends the wait at once and its error is printed.
    Operation quoted =
        waitFor(*m, begun->OperationID, {state::AwaitingConfirmation, state::Failed});
    EXPECT_EQ(quoted.State, state::AwaitingConfirmation) << quoted.LastError;
    EXPECT_TRUE(quoted.Identity.has_value());
    if (quoted.Identity) {
      EXPECT_EQ(*quoted.Identity, published);
    }
    EXPECT_EQ(quoted.Revision, revision);
    auto confirmed = m->ConfirmGet(Context::Background(), begun->OperationID);
    EXPECT_TRUE(confirmed.has_value()) << confirmed.error().message();
    return begun->OperationID;
  }

  void expectLocal(const std::string& id) {
    Operation done = waitFor(*m, id, {state::Local, state::Failed});
    ASSERT_EQ(done.State, state::Local) << done.LastError;
    EXPECT_EQ(done.BytesHave, static_cast<std::int64_t>(content.size()));
    // Compared inside EXPECT_TRUE, as EXPECT_EQ would print megabytes of both strings on a
    // mismatch.
    EXPECT_TRUE(readFile(destination) == content) << "the download differs from the published file";
    EXPECT_EQ(modeOf(destination), 0600u);
    EXPECT_EQ(modeOf(dir / "downloads"), 0700u);
    EXPECT_EQ(done.PartialPath, destination + ".vantle-zarar-" + id + ".partial");
    struct stat st {};
    EXPECT_NE(::lstat(done.PartialPath.c_str(), &st), 0) << "the partial file was left behind";
  }

  TempDir dir;
  std::unique_ptr<RealmFixture> realm;
  std::string content;
  Identity published;
  std::int64_t revision = 0;
  foundation::Profile profile;
  Dependencies deps;
  // Declared after the directory, the realm and the dependencies, so it is destroyed before them.
  std::unique_ptr<Manager> m;
  std::string destination = dir / "downloads/big.bin";
};

TEST_F(GetRealmTest, QuotesConfirmsAndDownloadsAPublishedFile) {
  ASSERT_NO_FATAL_FAILURE(start());
  expectLocal(confirmedDownload());
}

// Every session of this realm drops after 1.5 MiB of window bytes: windows of 1 MiB pass, a
// window of 2 MiB breaks off in the middle.
TEST_F(GetRealmTest, AWindowBrokenOffFailsAtTheLastFlushedOffsetAndARetryFinishes) {
  ASSERT_NO_FATAL_FAILURE(start(
      {"--zarar-drop-after", std::to_string(3 * kMiB / 2), "--zarar-operation", "GET_WINDOW"}));
  // Runs on the worker's own thread, right after the first window was saved.
  deps.OnChange = [this](const Operation& op) {
    // The next window asks for 2 MiB from offset 1 MiB, more than a session lets through.
    if (op.BytesHave == kMiB) m->WindowSize = 2 * kMiB;
  };
  open();
  std::string id = confirmedDownload();
  Operation broken = waitFor(*m, id, {state::Local, state::Failed});
  ASSERT_EQ(broken.State, state::Failed);
  // Bytes that arrived in the broken window do not count.
  EXPECT_EQ(broken.BytesHave, kMiB);
  EXPECT_FALSE(broken.LastError.empty());

  // Without the hook the 1 MiB that open() sets stays in force, so the remaining 2 MiB + 12345
  // bytes come in windows the realm lets pass.
  deps.OnChange = nullptr;
  open();
  auto retried = m->Retry(Context::Background(), id);
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  // The earlier confirmation still holds, so the retry goes on downloading without a new quote.
  EXPECT_EQ(retried->State, state::Materializing);
  expectLocal(id);
}

}  // namespace
}  // namespace vantle::zarar
