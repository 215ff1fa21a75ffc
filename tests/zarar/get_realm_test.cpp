// A download against the reference realm, end to end: quote, confirmation, windows, release.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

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

class StringSource final : public Reader {
 public:
  explicit StringSource(std::string_view bytes) : rest_(bytes) {}
  Outcome<std::size_t> read(std::span<char> buffer) override {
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
  std::istringstream out(RealmFixture::realmTool({"create-repository", realm.dir()}));
  std::string repo;
  out >> repo;
  Outcome<Transport> t = NewTransport(Config{.Address = "127.0.0.1",
                                             .IdentityFile = realm.identity(),
                                             .KnownHosts = realm.knownHosts(),
                                             .Port = realm.port()});
  if (!t) throw std::runtime_error(t.error().message());
  Identity id{repo, path, Uuid::random().str(), static_cast<std::int64_t>(content.size()),
              sha256Hex(content)};
  auto request = [&](std::string_view op) {
    return Request{.schema = std::string(Schema),
                   .requestID = Uuid::random().str(),
                   .operation = std::string(op),
                   .identity = id};
  };
  Request window = request(PutWindow);
  window.payloadSize = id.expectedSize;
  StringSource source(content);
  Outcome<Response> sent = t->Do(Context::Background(), window, &source, {});
  if (!sent) throw std::runtime_error(sent.error().message());
  Outcome<Response> commit = t->Do(Context::Background(), request(PutCommit), nullptr, {});
  if (!commit) throw std::runtime_error(commit.error().message());
  return {id, commit->result->revision};
}

Operation waitFor(const Manager& m, const std::string& id, std::vector<std::string_view> states) {
  Outcome<Operation> op = m.Get(id);
  for (auto end = SteadyClock::now() + 120s; SteadyClock::now() < end;
       std::this_thread::sleep_for(10ms)) {
    bool idle = !m.running(id);
    op = m.Get(id);
    if (idle && op && std::find(states.begin(), states.end(), op->state) != states.end()) {
      return *op;
    }
  }
  ADD_FAILURE() << "operation still " << (op ? op->state : op.error().message());
  return op ? *op : Operation{};
}

TEST(GetRealmTest, QuotesConfirmsAndDownloadsAPublishedFile) {
  RealmFixture realm;
  std::string content(3 * 1024 * 1024 + 12345, '\0');
  for (std::size_t i = 0; i < content.size(); i++) {
    content[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  auto [published, revision] = publish(realm, "media/big.bin", content);
  ASSERT_GT(revision, 0);

  TempDir dir;
  foundation::Profile profile;
  profile.ServerID = "realm";
  profile.Address = "127.0.0.1";
  profile.IdentityFile = realm.identity();
  profile.KnownHosts = realm.knownHosts();
  profile.SSHPort = realm.port();
  auto made = NewManager(dir / "ops", {profile});
  ASSERT_TRUE(made.has_value()) << made.error().message();
  Manager& m = **made;
  m.WindowSize = 1024 * 1024;

  const std::string destination = dir / "downloads/big.bin";
  auto begun = m.BeginGetTarget(Context::Background(), "realm", published.logicalRepoID,
                                published.logicalPath, revision, destination);
  ASSERT_TRUE(begun.has_value()) << begun.error().message();
  Operation quoted = waitFor(m, begun->operationID, {state::AwaitingConfirmation, state::Failed});
  ASSERT_EQ(quoted.state, state::AwaitingConfirmation) << quoted.lastError;
  ASSERT_TRUE(quoted.identity.has_value());
  EXPECT_EQ(*quoted.identity, published);
  EXPECT_EQ(quoted.revision, revision);

  auto confirmed = m.ConfirmGet(Context::Background(), begun->operationID);
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().message();
  Operation done = waitFor(m, begun->operationID, {state::Local, state::Failed});
  ASSERT_EQ(done.state, state::Local) << done.lastError;
  EXPECT_EQ(done.bytesHave, static_cast<std::int64_t>(content.size()));
  EXPECT_TRUE(readFile(destination) == content) << "the download differs from the published file";
  EXPECT_EQ(modeOf(destination), 0600u);
  EXPECT_EQ(modeOf(dir / "downloads"), 0700u);
  struct stat st {};
  EXPECT_NE(::lstat(done.partialPath.c_str(), &st), 0) << "the partial file was left behind";
  EXPECT_EQ(done.partialPath, destination + ".vantle-zarar-" + begun->operationID + ".partial");
}

}  // namespace
}  // namespace vantle::zarar
