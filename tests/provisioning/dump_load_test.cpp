/*
 * Runs materializeDumpCheckout with a real svn client on scratch repositories and checks what it
 * leaves on disk. A job is checked out into a stage named after the target, ".vantle-new-" and the
 * job's OperationID; on success the stage is gone and the working copy stands at the target. Since
 * the stage name comes from the job, a second call with the same job meets the earlier stage, and
 * that is how the tests resume after a full disk.
 */
#include "provisioning/dump_load.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "base/process.h"
#include "base/uuid.h"
#include "support/small_disk.h"
#include "support/svn_repo.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// The real client, except that while it checks out, something else creates the target.
class Racing final : public svn::Client {
 public:
  // Holds the client by reference, so the wrapped client must outlive this object.
  Racing(svn::Client& real, std::string target) : real_(real), target_(std::move(target)) {}
  svn::Output Checkout(const Context& c, const std::string& u, const std::string& p) override {
    // The real checkout finishes first, so the stage is complete by the time the target turns up
    // and the only obstacle left is the final move.
    svn::Output out = real_.Checkout(c, u, p);
    fs::create_directories(target_);
    return out;
  }
  svn::Output Cleanup(const Context& c, const std::string& p) override {
    return real_.Cleanup(c, p);
  }
  svn::Output Update(const Context& c, const std::string& p) override { return real_.Update(c, p); }
  Outcome<std::vector<svn::StatusEntry>> Status(const Context& c, const std::string& r,
                                                const std::vector<std::string>& p) override {
    return real_.Status(c, r, p);
  }
  svn::Output Add(const Context& c, const std::string& r,
                  const std::vector<std::string>& p) override {
    return real_.Add(c, r, p);
  }
  svn::Output Delete(const Context& c, const std::string& r,
                     const std::vector<std::string>& p) override {
    return real_.Delete(c, r, p);
  }
  svn::Output Commit(const Context& c, const std::string& r, const std::vector<std::string>& p,
                     const std::string& m) override {
    return real_.Commit(c, r, p, m);
  }
  Outcome<std::int64_t> Revision(const Context& c, const std::string& t) override {
    return real_.Revision(c, t);
  }
  svn::Output GetInfo(const Context& c, const std::string& t) override {
    return real_.GetInfo(c, t);
  }

 private:
  svn::Client& real_;
  std::string target_;
};

TEST(MaterializeDumpCheckout, NeverMovesOverATargetThatAppeared) {
  SvnRepo repo;
  auto client = svn::New({});
  TempDir dir;
  std::string target = dir / "wc";
  // svnlook ends its output with a newline; the first 36 characters are the UUID alone.
  provisioning::dumpJob job{
      .OperationID = Uuid::random().str(),
      .RepoURL = repo.url(),
      .NewUUID = mustRun("svnlook", {"uuid", repo.path("repo")}).substr(0, 36)};
  Racing racing(*client, target);
  Error err = provisioning::materializeDumpCheckout(Context::Background(), racing, target, job);
  EXPECT_EQ(err.message(), "target appeared during import; staged WC preserved");
  EXPECT_TRUE(fs::exists(target + ".vantle-new-" + job.OperationID + "/.svn"));

  // Removes the empty directory Racing made; fs::remove would not delete a filled one. The same
  // job then succeeds with its stage still on disk.
  fs::remove(target);
  err = provisioning::materializeDumpCheckout(Context::Background(), *client, target, job);
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(fs::exists(target + ".vantle-new-" + job.OperationID));
  // The target is now a valid working copy of this repository, so a random UUID in the job is the
  // only mismatch.
  job.NewUUID = Uuid::random().str();
  EXPECT_EQ(
      provisioning::materializeDumpCheckout(Context::Background(), *client, target, job).message(),
      "working copy URL or UUID differs from imported generation");
}

// A repository whose checkout takes some time and room: one large file that does not compress.
struct BulkyRepo {
  BulkyRepo() {
    std::string seed = repo.path("seed");
    // A fixed seed gives the same 6 MiB on every run, and random bytes keep svn from shrinking
    // them.
    std::mt19937 random(7);
    std::string bytes(6 << 20, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    writeFile(seed + "/big.bin", bytes);
    writeFile(seed + "/dir/small.txt", "small\n");
    repo.svn({"import", "-q", "-m", "seed", seed, repo.url()});
  }
  // Each call draws a new OperationID, so scenarios that share this repository never share a
  // stage.
  provisioning::dumpJob job() const {
    return {.OperationID = Uuid::random().str(),
            .RepoURL = repo.url(),
            .NewUUID = mustRun("svnlook", {"uuid", repo.path("repo")}).substr(0, 36)};
  }
  SvnRepo repo;
};

// The stage is the import's own checkout: one cut short by a full disk or a kill is finished on
// the next run, and only one that holds real local work is left for review.
TEST(MaterializeDumpCheckout, FinishesItsOwnInterruptedStage) {
  BulkyRepo bulky;
  auto client = svn::New({});
  const Context ctx = Context::Background().withTimeout(std::chrono::minutes(5));
  TempDir dir;
  {
    // Size 4 has to be too small for the checkout and 64 enough; the 6 MiB file normally takes its
    // space twice, as working file and as svn's pristine copy.
    SmallDisk disk(dir / "disk", 4);
    if (!disk.refusal().empty()) GTEST_SKIP() << disk.refusal();
    std::string target = dir / "disk/wc";
    provisioning::dumpJob job = bulky.job();
    Error full = provisioning::materializeDumpCheckout(ctx, *client, target, job);
    ASSERT_TRUE(full);
    EXPECT_NE(full.message().find("No space left on device"), std::string::npos) << full.message();
    EXPECT_FALSE(fs::exists(target));

    // Same job, same stage name: the second call has to cope with the half-written stage instead
    // of starting beside it.
    disk.resize(64);
    Error resumed = provisioning::materializeDumpCheckout(ctx, *client, target, job);
    ASSERT_FALSE(resumed) << resumed.message();
    // Empty status output means nothing is modified, missing or unversioned, and the size check
    // below shows the big file arrived whole.
    EXPECT_EQ(mustRun("svn", {"status", target}), "");
    EXPECT_EQ(fs::file_size(target + "/big.bin"), 6u << 20);
    EXPECT_FALSE(fs::exists(target + ".vantle-new-" + job.OperationID));
  }

  // svn killed in the middle of the stage's checkout, as it would be when the program dies.
  std::string target = dir / "killed";
  provisioning::dumpJob job = bulky.job();
  std::string stage = target + ".vantle-new-" + job.OperationID;
  // A child context, so that cancelling it stops this one svn process and leaves ctx usable for
  // the resumed call.
  Context checkout = ctx.withCancel();
  // Waits until wc.db exists, which shows svn has begun the working copy, and then cancels the
  // checkout while the big file should still be on its way.
  std::jthread killer([&](std::stop_token stop) {
    while (!stop.stop_requested() && !fs::exists(stage + "/.svn/wc.db")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    checkout.cancel();
  });
  ProcessSpec svnCheckout;
  svnCheckout.program = "svn";
  svnCheckout.args = {"checkout", "-q", bulky.repo.url(), stage};
  svnCheckout.env = currentEnvironment();
  // The result is ignored because the process is expected to be cut off; what counts is the
  // directory it leaves.
  runProcess(checkout, svnCheckout);
  // Without the stop request the join would hang if svn ended before making wc.db. The join also
  // has to come before stage is reassigned below, since the thread reads it by reference.
  killer.request_stop();
  killer.join();
  Error resumed = provisioning::materializeDumpCheckout(ctx, *client, target, job);
  ASSERT_FALSE(resumed) << resumed.message();
  EXPECT_EQ(mustRun("svn", {"status", target}), "");

  // A stage killed before svn made its database is made again.
  std::string early = dir / "early";
  job = bulky.job();
  // Builds by hand a stage with a .svn directory but no wc.db.
  fs::create_directories(early + ".vantle-new-" + job.OperationID + "/.svn/tmp");
  Error remade = provisioning::materializeDumpCheckout(ctx, *client, early, job);
  ASSERT_FALSE(remade) << remade.message();
  EXPECT_EQ(mustRun("svn", {"status", early}), "");

  // Real local work in a stage is never touched.
  std::string edited = dir / "edited";
  job = bulky.job();
  stage = edited + ".vantle-new-" + job.OperationID;
  // A complete checkout under the stage's name, so the edit that follows is the only thing that
  // sets it apart from a finished stage.
  mustRun("svn", {"checkout", "-q", bulky.repo.url(), stage});
  writeFile(stage + "/dir/small.txt", "local work\n");
  EXPECT_EQ(provisioning::materializeDumpCheckout(ctx, *client, edited, job).message(),
            "existing checkout stage needs review: working copy is not clean at dir/small.txt "
            "(modified)");
  EXPECT_EQ(readFile(stage + "/dir/small.txt"), "local work\n");
  EXPECT_FALSE(fs::exists(edited));
}

}  // namespace
}  // namespace vantle::testing
