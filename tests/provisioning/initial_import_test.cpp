/*
 * Publishes local content into real scratch repositories and checks revisions, path counts and
 * progress reports. Each test gets an operation whose repository is ready from the store fixture,
 * then calls publish, which runs the import under a new request. A wrapper client can break a
 * chosen commit, so that later calls have to pick up the same operation from what the repository
 * and the local working copy hold.
 */
#include "provisioning/initial_import.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "provisioning/fixture.h"
#include "support/svn_repo.h"

namespace vantle::provisioning {
namespace {

using fixture::StoreFixture;
using testing::SvnRepo;
using testing::writeFile;

// The real client, with a commit that fails at a chosen call and no revert: what an import
// that was stopped half-way, or a client without revert, looks like.
class Interrupted final : public InitialSVN {
 public:
  // failingCommit counts from 1, because the counter is raised before it is compared; 0 therefore
  // never fails.
  Interrupted(InitialSVN& real, int failingCommit) : real_(real), failingCommit_(failingCommit) {}
  svn::Output Add(const Context& c, const std::string& r,
                  const std::vector<std::string>& p) override {
    return real_.Add(c, r, p);
  }
  svn::Output Checkout(const Context& c, const std::string& u, const std::string& p) override {
    return real_.Checkout(c, u, p);
  }
  svn::Output Commit(const Context& c, const std::string& r, const std::vector<std::string>& p,
                     const std::string& m) override {
    // The failing call does not reach the real client, so the repository gets no revision from it
    // while the files stay scheduled for adding.
    if (++commits_ == failingCommit_) return {"", Error::New("connection lost")};
    return real_.Commit(c, r, p, m);
  }
  Outcome<std::int64_t> Revision(const Context& c, const std::string& t) override {
    return real_.Revision(c, t);
  }
  Outcome<std::vector<svn::StatusEntry>> Status(const Context& c, const std::string& r,
                                               const std::vector<std::string>& p) override {
    return real_.Status(c, r, p);
  }

 private:
  InitialSVN& real_;
  int failingCommit_;
  int commits_ = 0;
};

// A comparable copy of the progress numbers, so that a whole run can be checked against a list.
struct Progress {
  std::int64_t filesDone, filesTotal, bytesSent, bytesTotal;
  friend bool operator==(const Progress&, const Progress&) = default;
};

class InitialImportTest : public ::testing::Test {
 protected:
  // real is built on *client, so client has to be declared before it.
  InitialImportTest() : client(svn::New({})), real(*client) {}

  // Clears the old reports and draws a new request ID, so every call counts as a separate attempt
  // on the same operation.
  Outcome<Operation> publish(InitialSVN& svn, const std::string& id, ImportLimits limits) {
    reports.clear();
    return PublishInitialSnapshotWithProgress(
        Context::Background(), *f.store, id, Uuid::random().str(), svn, limits,
        [&](const ImportProgress& p) {
          reports.push_back({p.FilesDone, p.FilesTotal, p.BytesSent, p.BytesTotal});
        });
  }
  std::string content(const std::string& rel = "") const { return f.dir / ("content/" + rel); }
  std::string log(const std::string& revision) {
    return repo.svn({"log", "-q", "-v", "-r", revision, repo.url()});
  }

  StoreFixture f;
  SvnRepo repo;
  std::unique_ptr<svn::execClient> client;
  ExecInitialSVN real;
  std::vector<Progress> reports;
};

// With at most 2 files and 10 bytes a batch, the sorted files split into a/b/two and a/one (6
// bytes), big alone (100), then lib.so and z~ (2), which makes three revisions. A file over the
// byte limit still goes out, in a batch of its own.
TEST_F(InitialImportTest, CommitsInBoundedBatchesWithDirectoriesFirst) {
  writeFile(content("a/b/two"), "two");
  writeFile(content("a/one"), "one");
  writeFile(content("big"), std::string(100, 'x'));
  writeFile(content("lib.so"), "s");  // ignored by svn's own defaults, not by ours
  writeFile(content("z~"), "z");
  writeFile(content("scratch.tmp"), "left out");
  std::string id = f.ready(content(), repo.url());

  auto op = publish(real, id, {.MaxBatchFiles = 2, .MaxBatchBytes = 10});
  ASSERT_TRUE(op) << op.error().message();
  EXPECT_EQ(op->State, state::InitialSnapshotPublished);
  EXPECT_EQ(op->Revision, 3);
  // Five files plus the directories a and a/b; scratch.tmp is ignored.
  EXPECT_EQ(op->Paths, 7);
  // One report comes before any commit and one after each batch, with running totals.
  EXPECT_EQ(reports, (std::vector<Progress>{
                         {0, 5, 0, 108}, {2, 5, 6, 108}, {3, 5, 106, 108}, {5, 5, 108, 108}}));
  std::string first = log("1");
  for (const char* path : {"/a\n", "/a/b\n", "/a/b/two\n", "/a/one\n"}) {
    EXPECT_NE(first.find(path), std::string::npos) << path << " in\n" << first;
  }
  EXPECT_EQ(repo.svn({"ls", "-R", repo.url()}), "a/\na/b/\na/b/two\na/one\nbig\nlib.so\nz~\n");
}

TEST_F(InitialImportTest, EmptyContentAndDirectoriesOnly) {
  std::filesystem::create_directories(content());
  std::string empty = f.ready(content(), repo.url());
  auto op = publish(real, empty, {1, 1});
  ASSERT_TRUE(op) << op.error().message();
  // Nothing to commit, so the repository stays at revision 0.
  EXPECT_EQ(op->Revision, 0);
  EXPECT_EQ(op->Paths, 0);

  SvnRepo second;
  std::filesystem::create_directories(f.dir / "dirs/e/f");
  std::string dirs = f.ready(f.dir / "dirs", second.url());
  op = publish(real, dirs, {1, 1});
  ASSERT_TRUE(op) << op.error().message();
  // Both directories go in one commit although the batch limit is one file.
  EXPECT_EQ(op->Revision, 1);
  EXPECT_EQ(op->Paths, 2);
}

TEST_F(InitialImportTest, ResumesAfterInterruptionAndRecoversMissingPaths) {
  for (const char* name : {"d/1", "d/2", "d/3", "d/4"}) writeFile(content(name), "four");
  std::string id = f.ready(content(), repo.url());

  // One file a batch: d/1 and d/2 become revisions 1 and 2, and the commit of d/3 fails.
  Interrupted stopped(real, 3);
  auto op = publish(stopped, id, {.MaxBatchFiles = 1, .MaxBatchBytes = 100});
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().message(), "commit initial snapshot: connection lost");
  auto stored = f.store->Get(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->State, state::InitialCommitFailed);
  EXPECT_EQ(repo.svn({"info", "--show-item", "revision", repo.url()}), "2\n");

  // The file scheduled by the stopped attempt, deleted locally, shows as missing; only a
  // client that reverts recovers.
  std::filesystem::remove(content("d/3"));
  Interrupted noRevert(real, 0);
  op = publish(noRevert, id, {1, 100});
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().message(), "initial import recovery requires SVN revert support");

  op = publish(real, id, {1, 100});
  ASSERT_TRUE(op) << op.error().message();
  EXPECT_EQ(op->Revision, 3);
  // The directory d and the files 1, 2 and 4; d/3 was reverted and is gone.
  EXPECT_EQ(op->Paths, 4);
  // Totals cover only what is left to send: d/4 with its 4 bytes.
  EXPECT_EQ(reports.front(), (Progress{0, 1, 0, 4}));
  EXPECT_EQ(repo.svn({"ls", "-R", repo.url()}), "d/\nd/1\nd/2\nd/4\n");
  std::size_t failures = 0;
  for (const auto& [req, rec] : op->Requests) {
    if (rec.Status == request::Failed) {
      failures++;
      EXPECT_EQ(rec.Error->Code, "INITIAL_IMPORT_FAILED");
    }
  }
  // The broken commit and the attempt without revert; the successful one is not marked failed.
  EXPECT_EQ(failures, 2u);
}

TEST_F(InitialImportTest, RefusesLimitsBelowOne) {
  std::string id = f.ready(content(), repo.url());
  // A zero limit is refused with its own error, even though the content directory was never
  // created.
  auto op = publish(real, id, {.MaxBatchFiles = 0, .MaxBatchBytes = 10});
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().message(), "positive initial import limits are required");
}

}  // namespace
}  // namespace vantle::provisioning
