// Uploads end to end: the manager, its worker and the transport against the reference realm,
// the result checked in the repository itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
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

// The window size of these tests. Counts and offsets below follow from it, among them the literal
// 1048576 and 2097152 in the list of sent requests.
constexpr std::int64_t kPutMiB = 1 << 20;

// Joins a reference realm, one repository in it and a manager whose single profile points at that
// realm. A test may change deps after construction, but must then call open() for a manager that
// uses them.
struct RealmUpload {
  explicit RealmUpload(const std::vector<std::string>& switches = {}) : realm(switches) {
    // The tool prints the new repository's identifier; reading one word drops the newline after
    // it.
    std::istringstream out(RealmFixture::realmTool({"create-repository", realm.dir()}));
    out >> repo;
    profile.ServerID = "realm";
    profile.Address = "127.0.0.1";
    profile.SSHPort = realm.port();
    profile.IdentityFile = realm.identity();
    profile.KnownHosts = realm.knownHosts();
    open();
  }

  // A manager over the same root from `deps`, in place of the last one (whose workers end
  // first).
  void open() {
    // The old manager must be gone before the new one is made: both use the same "ops" root, and
    // its workers could otherwise still be writing records there.
    m.reset();
    auto made = NewManager(dir / "ops", {profile}, deps);
    if (!made) throw std::runtime_error(made.error().message());
    m = std::move(*made);
    // A new manager starts with the default window size, so this is set again on every open. A
    // fixed size also makes the windows predictable.
    m->WindowSize = kPutMiB;
  }

  // The record once its worker has ended.
  Operation settled(const std::string& id) {
    // The deadline keeps a stuck worker from hanging the suite. Passing it is recorded as a
    // failure, and the record is still returned so that the caller's own checks can show where the
    // upload stood.
    auto end = SteadyClock::now() + 120s;
    while (m->running(id) && SteadyClock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(m->running(id)) << "the worker did not end";
    Outcome<Operation> op = m->Get(id);
    if (!op) throw std::runtime_error(op.error().message());
    return *op;
  }

  std::string svn(const std::vector<std::string>& args) { return testing::mustRun("svn", args); }
  // Reads the repository straight from disk, so the check of the published bytes does not depend
  // on the server under test.
  std::string url() const { return "file://" + realm.dir() + "/repos/" + repo; }

  RealmFixture realm;
  std::string repo;
  TempDir dir;
  foundation::Profile profile;
  Dependencies deps;
  // Declared last and so destroyed first: its workers end while the dependencies, the directory
  // and the realm they use still exist.
  std::unique_ptr<Manager> m;
};

TEST(PutRealmTest, AMultiWindowUploadIsPublishedAsOneRevision) {
  RealmUpload u;
  // 2621563 bytes, which makes two full windows and a last one of 524411.
  std::string data(5 * kPutMiB / 2 + 123, '\0');
  for (std::size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 40503u) >> 7);
  const std::string source = u.dir.file("big.bin", data);

  Outcome<Operation> begun =
      u.m->BeginPut(Context::Background(), "realm", u.repo, "docs/big.bin", source);
  ASSERT_TRUE(begun) << begun.error().message();
  Operation op = u.settled(begun->OperationID);
  ASSERT_EQ(op.State, "published") << op.LastError;
  EXPECT_EQ(op.BytesHave, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(op.Identity->SHA256, sha256Hex(data));
  EXPECT_GT(op.PublishedRevision, 0);
  EXPECT_FALSE(std::filesystem::exists(u.m->store().spoolPath(op)));

  const std::string rev = std::to_string(op.PublishedRevision);
  // Compared inside EXPECT_TRUE so that a mismatch prints a short message instead of megabytes of
  // content.
  EXPECT_TRUE(u.svn({"cat", "-r", rev, u.url() + "/docs/big.bin"}) == data) << "svn cat differs";
  // The youngest revision being the published one shows that nothing was committed after it.
  EXPECT_EQ(testing::mustRun("svnlook", {"youngest", u.realm.dir() + "/repos/" + u.repo}),
            rev + "\n")
      << "the upload made more than one revision";
}

TEST(PutRealmTest, TheServersRefusalIsTheRecordedError) {
  RealmUpload u({"--zarar-refuse", "--zarar-operation", "PUT_COMMIT"});
  // 1572864 bytes: one full window and one of half the size. The realm refuses only the commit, so
  // both are accepted first.
  const std::string source = u.dir.file("small.bin", std::string(3 * kPutMiB / 2, 'x'));
  Outcome<Operation> begun =
      u.m->BeginPut(Context::Background(), "realm", u.repo, "docs/small.bin", source);
  ASSERT_TRUE(begun) << begun.error().message();
  Operation op = u.settled(begun->OperationID);
  EXPECT_EQ(op.State, "failed");
  EXPECT_EQ(op.LastError, "the realm refuses PUT_COMMIT");
  EXPECT_EQ(op.BytesHave, 3 * kPutMiB / 2) << "every window was acknowledged before the commit";
  // The spool copy is kept because the upload has not been published.
  EXPECT_TRUE(std::filesystem::exists(u.m->store().spoolPath(op)));
}

// Hands every request to the realm, and loses the answer of chosen ones after the realm acted on
// them, as a connection that breaks just before the answer arrives.
class LosingAnswers final : public Exchanger {
 public:
  LosingAnswers(Transport t, std::function<bool(const Request&)> lose)
      : t_(std::move(t)), lose_(std::move(lose)) {}
  // Notes the request before sending it, so the list also holds requests that fail. A window is
  // noted with its offset, which makes a repeated one visible.
  Outcome<Response> Do(const Context& ctx, const Request& request, Reader* payload,
                       const std::vector<Writer*>& receivers) const override {
    {
      std::lock_guard lock(mu_);
      sent_.push_back(request.Operation == PutWindow
                          ? request.Operation + "@" + std::to_string(request.Offset)
                          : request.Operation);
    }
    // Sent after the lock is released, so reading the list does not have to wait for the network.
    Outcome<Response> r = t_.Do(ctx, request, payload, receivers);
    // lose_ is asked only after a successful exchange. A window that the realm refuses therefore
    // neither loses an answer nor moves the counters behind lose_.
    if (r && lose_(request)) return fail(Error::New("Zarar session failed: answer lost"));
    return r;
  }

 private:
  Transport t_;
  std::function<bool(const Request&)> lose_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> sent_;

 public:
  // What was sent through exchangers of this kind, in order.
  static std::vector<std::string> sent(const std::vector<std::shared_ptr<LosingAnswers>>& all) {
    // Joins the lists exchanger by exchanger. That equals the order of sending only while the
    // exchangers are used one after another, as successive worker runs do.
    std::vector<std::string> out;
    for (const auto& e : all) {
      std::lock_guard lock(e->mu_);
      out.insert(out.end(), e->sent_.begin(), e->sent_.end());
    }
    return out;
  }
};

// The server acts on a window and on the commit but the client never hears: retries take the
// server's offset and its earlier revision, and the repository gets exactly one revision.
TEST(PutRealmTest, LostAnswersAreTakenUpByRetriesWithoutASecondRevision) {
  RealmUpload u;
  // Kept outside the exchangers because each run makes a new one; "the first time" has to hold
  // across all runs.
  std::atomic<int> lostWindows{0}, lostCommits{0};
  // One exchanger per worker run.
  std::vector<std::shared_ptr<LosingAnswers>> made;
  u.deps.TransportFor = [&](const foundation::Profile& p) -> Outcome<std::shared_ptr<Exchanger>> {
    Outcome<Transport> t = NewTransport(Config{.Address = p.Address,
                                               .IdentityFile = p.IdentityFile,
                                               .KnownHosts = p.KnownHosts,
                                               .Port = p.SSHPort});
    if (!t) return fail(t.error());
    // The exchanger is also kept in made, so its list can be read after the worker that used it
    // has ended.
    made.push_back(std::make_shared<LosingAnswers>(std::move(*t), [&](const Request& r) {
      // True only for the first answer at offset 1048576: the counter goes from 0 to 1, and the
      // resent window finds it no longer 0.
      if (r.Operation == PutWindow && r.Offset == kPutMiB) return lostWindows++ == 0;
      if (r.Operation == PutCommit) return lostCommits++ == 0;
      return false;
    }));
    return made.back();
  };
  // The manager made by the constructor was given the earlier deps, so a new one is needed for
  // TransportFor to take effect.
  u.open();
  std::string data(5 * kPutMiB / 2, '\0');
  for (std::size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 7919u) >> 5);
  const std::string source = u.dir.file("big.bin", data);

  Outcome<Operation> begun =
      u.m->BeginPut(Context::Background(), "realm", u.repo, "docs/big.bin", source);
  ASSERT_TRUE(begun) << begun.error().message();
  Operation op = u.settled(begun->OperationID);
  ASSERT_EQ(op.State, "failed");
  // The realm already holds 2097152 bytes, but the record counts only what was acknowledged to the
  // client, 1048576.
  EXPECT_EQ(op.BytesHave, kPutMiB) << "only the first window's answer arrived";

  Outcome<Operation> retried = u.m->Retry(Context::Background(), op.OperationID);
  ASSERT_TRUE(retried) << retried.error().message();
  // Bytes are still unacknowledged, so the retry goes back to sending windows. The one at 1048576
  // is refused, PUT_STATUS answers 2097152, and the last 524288 bytes go out from there.
  EXPECT_EQ(retried->State, "ready");
  op = u.settled(op.OperationID);
  ASSERT_EQ(op.State, "failed") << "the commit's answer was to be lost";
  EXPECT_EQ(op.BytesHave, static_cast<std::int64_t>(data.size()));

  retried = u.m->Retry(Context::Background(), op.OperationID);
  ASSERT_TRUE(retried) << retried.error().message();
  // With every byte acknowledged, only the commit is left to repeat.
  EXPECT_EQ(retried->State, "committing");
  op = u.settled(op.OperationID);
  ASSERT_EQ(op.State, "published") << op.LastError;
  // The window whose answer was lost is sent once more and refused; nothing else twice.
  EXPECT_EQ(
      LosingAnswers::sent(made),
      (std::vector<std::string>{"PUT_WINDOW@0", "PUT_WINDOW@1048576", "PUT_WINDOW@1048576",
                                "PUT_STATUS", "PUT_WINDOW@2097152", "PUT_COMMIT", "PUT_COMMIT"}));

  const std::string rev = std::to_string(op.PublishedRevision);
  EXPECT_EQ(testing::mustRun("svnlook", {"youngest", u.realm.dir() + "/repos/" + u.repo}),
            rev + "\n");
  EXPECT_TRUE(u.svn({"cat", "-r", rev, u.url() + "/docs/big.bin"}) == data) << "svn cat differs";
}

}  // namespace
}  // namespace vantle::zarar
