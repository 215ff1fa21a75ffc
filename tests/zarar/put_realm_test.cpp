// Uploads end to end: the manager, its worker and the transport against the reference realm,
// the result checked in the repository itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/sha256.h"
#include "support/cli_runner.h"
#include "support/realm_fixture.h"
#include "support/temp_dir.h"
#include "zarar/manager.h"

namespace vantle::zarar {
namespace {

using namespace std::chrono_literals;
using testing::RealmFixture;
using testing::TempDir;

constexpr std::int64_t kMiB = 1 << 20;

struct RealmUpload {
  explicit RealmUpload(const std::vector<std::string>& switches = {}) : realm(switches) {
    std::istringstream out(RealmFixture::realmTool({"create-repository", realm.dir()}));
    out >> repo;
    foundation::Profile p;
    p.ServerID = "realm";
    p.Address = "127.0.0.1";
    p.SSHPort = realm.port();
    p.IdentityFile = realm.identity();
    p.KnownHosts = realm.knownHosts();
    auto made = NewManager(dir / "ops", {p});
    if (!made) throw std::runtime_error(made.error().message());
    m = std::move(*made);
    m->WindowSize = kMiB;
  }

  // The record once its worker has ended.
  Operation settled(const std::string& id) {
    auto end = SteadyClock::now() + 120s;
    while (m->running(id) && SteadyClock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(m->running(id)) << "the worker did not end";
    Outcome<Operation> op = m->Get(id);
    if (!op) throw std::runtime_error(op.error().message());
    return *op;
  }

  std::string svn(const std::vector<std::string>& args) { return testing::mustRun("svn", args); }
  std::string url() const { return "file://" + realm.dir() + "/repos/" + repo; }

  RealmFixture realm;
  std::string repo;
  TempDir dir;
  std::unique_ptr<Manager> m;
};

TEST(PutRealmTest, AMultiWindowUploadIsPublishedAsOneRevision) {
  RealmUpload u;
  std::string data(5 * kMiB / 2 + 123, '\0');
  for (std::size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 40503u) >> 7);
  const std::string source = u.dir.file("big.bin", data);

  Outcome<Operation> begun =
      u.m->BeginPut(Context::Background(), "realm", u.repo, "docs/big.bin", source);
  ASSERT_TRUE(begun) << begun.error().message();
  Operation op = u.settled(begun->operationID);
  ASSERT_EQ(op.state, "published") << op.lastError;
  EXPECT_EQ(op.bytesHave, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(op.identity->sha256, sha256Hex(data));
  EXPECT_GT(op.publishedRevision, 0);
  EXPECT_FALSE(std::filesystem::exists(u.m->spoolPath(op)));

  const std::string rev = std::to_string(op.publishedRevision);
  EXPECT_EQ(u.svn({"cat", "-r", rev, u.url() + "/docs/big.bin"}), data);
  EXPECT_EQ(testing::mustRun("svnlook", {"youngest", u.realm.dir() + "/repos/" + u.repo}),
            rev + "\n")
      << "the upload made more than one revision";
}

TEST(PutRealmTest, TheServersRefusalIsTheRecordedError) {
  RealmUpload u({"--zarar-refuse", "--zarar-operation", "PUT_COMMIT"});
  const std::string source = u.dir.file("small.bin", std::string(3 * kMiB / 2, 'x'));
  Outcome<Operation> begun =
      u.m->BeginPut(Context::Background(), "realm", u.repo, "docs/small.bin", source);
  ASSERT_TRUE(begun) << begun.error().message();
  Operation op = u.settled(begun->operationID);
  EXPECT_EQ(op.state, "failed");
  EXPECT_EQ(op.lastError, "the realm refuses PUT_COMMIT");
  EXPECT_EQ(op.bytesHave, 3 * kMiB / 2) << "every window was acknowledged before the commit";
  EXPECT_TRUE(std::filesystem::exists(u.m->spoolPath(op)));
}

}  // namespace
}  // namespace vantle::zarar
