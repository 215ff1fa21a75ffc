// The operation's lock (held by its worker, taken by a cancel) and the rules of a cancelled
// operation: saved before its files go, never taken up again, cleaned up by the next resume.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "support/eventually.h"
#include "support/ok.h"
#include "support/temp_dir.h"
#include "zarar/manager.h"

namespace vantle::zarar {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TempDir;

// Lower case matters: the lock test shows that the same identifier in capitals is refused.
constexpr const char* kOp = "3d0c7e52-9b1a-4c8f-a6e2-5f4b3a2d1c0e";
constexpr const char* kRepo = "0b8c4d36-4a1f-4f0e-9d52-7a4c1e2b9f10";
constexpr const char* kGen = "5f2e8a71-3c9d-4b6e-8f1a-2d7c9e0b4a63";

std::string message(const Error& err) { return err ? err.message() : "ok"; }

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Holds an operation's lock as another process would: its own open of the directory.
UniqueFd holdDirectory(const std::string& dir) {
  // An flock belongs to the open file description, so this separate open conflicts with the
  // manager's lock even inside one process.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // LOCK_NB makes a taken lock come back as an invalid descriptor at once. A missing directory
  // gives the same result, so a caller that expects a refusal must know that the directory exists.
  if (fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return UniqueFd();
  return fd;
}

// Operations are written straight to disk in a chosen state, without running a worker, and they
// share the identifier kOp. A case must therefore remove the operation's directory before the next
// one saves, because the store refuses to replace a terminal state with another.
class CancelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Outcome<std::unique_ptr<Manager>> m = NewManager(tmp_ / "ops", {});
    ASSERT_TRUE(m) << m.error().message();
    manager_ = std::move(*m);
  }

  // An upload whose copy, and a capture a kill interrupted, sit in a spool outside the records.
  Operation upload(std::string_view st) {
    // A LastError is set for the failed state alone, which gives the cancel test something to see
    // cleared.
    Operation op{
        .Schema = std::string(OperationSchema),
        .OperationID = kOp,
        .ServerID = "realm",
        .Direction = std::string(DirectionPut),
        .LogicalRepoID = kRepo,
        .LogicalPath = "docs/a.bin",
        .GenerationID = kGen,
        .SourcePath = tmp_ / "a.bin",
        .SpoolRoot = tmp_ / "spool",
        .SpoolVolumeID = "vol",
        .SpoolDeviceID = "dev",
        .ReservedBytes = 1000,
        .State = std::string(st),
        .LastError = st == state::Failed ? "window refused" : "",
        .CreatedAt = "2026-01-02T03:04:05Z",
    };
    save(op);
    // As many bytes as ReservedBytes declares.
    testing::writeFile(store().spoolPath(op), std::string(1000, 'u'));
    testing::writeFile(store().spoolDir(op) + "/.capture-1.tmp", "partly");
    return op;
  }

  // A download with its partial file beside the destination's name.
  Operation download(std::string_view st) {
    Operation op{
        .Schema = std::string(OperationSchema),
        .OperationID = kOp,
        .ServerID = "realm",
        .Direction = std::string(DirectionGet),
        .LogicalRepoID = kRepo,
        .LogicalPath = "docs/a.bin",
        .GenerationID = kGen,
        .Identity = Identity{kRepo, "docs/a.bin", kGen, 1000, std::string(64, 'e')},
        .Revision = 4,
        .ConfirmationToken = "7a1e3c5b-2d4f-4e6a-8b9c-0d1e2f3a4b5c",
        .DestinationPath = tmp_ / "a.bin",
        .State = std::string(st),
        .CreatedAt = "2026-01-02T03:04:05Z",
    };
    // Derived from the destination and the operation's identifier by the same call the tests use
    // to look for the file. It is set before the save so that the stored record names it.
    op.PartialPath = partialPathFor(op.DestinationPath, kOp);
    save(op);
    testing::writeFile(op.PartialPath, "half");
    return op;
  }

  void save(Operation& op) { ASSERT_OK(store().save(op)); }
  Store& store() { return manager_->store(); }
  // The operation's lock is taken on this directory itself, and state.json lies inside it.
  std::string opDir() { return tmp_ / (std::string("ops/") + kOp); }

  // Declared before the manager so that it is destroyed after it, which keeps the directory in
  // place while the manager shuts down.
  TempDir tmp_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(CancelTest, TheOperationLockHasOneHolderAndAWorkerWaitsForIt) {
  struct Case {
    std::string id;
    std::string want;
  } cases[] = {
      {"3D0C7E52-9B1A-4C8F-A6E2-5F4B3A2D1C0E", "Zarar operation ID must be a canonical UUID"},
      {"../ops", "Zarar operation ID must be a canonical UUID"},
      {kOp, "ok"},  // no directory yet: nothing to guard
  };
  for (const Case& c : cases) {
    // Lives for one round of the loop, so no lock is carried into the next case.
    Outcome<foundation::FileLock> held = store().lockOperation(c.id);
    EXPECT_EQ(held ? "ok" : held.error().message(), c.want) << c.id;
  }

  // Saving the record creates the operation's directory, which has to exist before it can be
  // locked.
  download(state::Materializing);
  UniqueFd other = holdDirectory(opDir());
  ASSERT_TRUE(other.valid());
  Outcome<foundation::FileLock> refused = store().lockOperation(kOp);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            std::string("Zarar operation ") + kOp + " is held by another process");
  EXPECT_TRUE(refused.error().is(ErrOperationHeld));

  // A worker waits while another process works on the operation, and runs once it is let go.
  std::atomic<int> runs{0};
  // Lets the test decide when the worker ends: its body blocks in wait until release.cancel()
  // further down.
  Context release = Context::Background().withCancel();
  manager_->workers().launch(Context::Background(), kOp, [&](const Context&, const std::string&) {
    ++runs;
    release.wait();
  });
  // Gives a worker that ignores the lock time to show itself. One that is still waiting already
  // counts as running.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(runs.load(), 0) << "ran while another process held the operation";
  EXPECT_TRUE(manager_->running(kOp));
  // Closing the descriptor drops the lock and lets the waiting worker proceed.
  other.reset();
  ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));

  // While it runs, it holds the lock, and a cancel is refused without touching anything.
  EXPECT_FALSE(holdDirectory(opDir()).valid());
  Outcome<Operation> cancel = manager_->Cancel(kOp);
  ASSERT_FALSE(cancel);
  EXPECT_TRUE(cancel.error().is(ErrOperationHeld)) << cancel.error().message();
  EXPECT_EQ(manager_->Get(kOp)->State, "materializing");
  EXPECT_TRUE(exists(partialPathFor(tmp_ / "a.bin", kOp)));

  release.cancel();
  ASSERT_TRUE(eventually([&] { return !manager_->running(kOp); }));
  // The temporary descriptor closes at the end of this statement; if it were kept, the cancel
  // below would be refused.
  EXPECT_TRUE(holdDirectory(opDir()).valid()) << "the lock outlived its worker";
  Outcome<Operation> freed = manager_->Cancel(kOp);
  EXPECT_TRUE(freed) << freed.error().message();
}

TEST_F(CancelTest, ACancelSavesCancelledAndRemovesTheSpoolCopyAndThePartialFile) {
  struct Case {
    std::string_view state;
    bool upload;
  } cases[] = {
      {state::Preparing, true},
      {state::Transferring, true},
      {state::Committing, true},
      {state::Failed, true},
      {state::Paused, true},
      {state::Quoting, false},
      {state::AwaitingConfirmation, false},
      {state::Materializing, false},
      {state::Verifying, false},
      {state::Failed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + (c.upload ? " upload" : " download"));
    // Keeps the operation as it was before the cancel, to supply the paths and the byte count
    // compared below.
    Operation op = c.upload ? upload(c.state) : download(c.state);
    Outcome<Operation> cancelled = manager_->Cancel(kOp);
    ASSERT_TRUE(cancelled) << cancelled.error().message();
    EXPECT_EQ(cancelled->State, "cancelled");
    Outcome<Operation> stored = manager_->Get(kOp);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->State, "cancelled");
    // The failed upload started with "window refused", so a cancel has to clear the text and not
    // just change the state.
    EXPECT_EQ(stored->LastError, "");
    EXPECT_EQ(stored->BytesHave, op.BytesHave);
    EXPECT_FALSE(exists(store().spoolPath(op)));
    // An upload's directory under SpoolRoot has to go with its contents. A download sets no
    // SpoolRoot, and its spool directory is expected to remain.
    EXPECT_EQ(exists(store().spoolDir(op)), !c.upload) << "the outside spool directory stayed";
    EXPECT_FALSE(exists(partialPathFor(tmp_ / "a.bin", kOp)));
    EXPECT_TRUE(exists(opDir() + "/state.json"));

    // Cancelling again is harmless; the record stays as it was.
    std::string before = testing::readFile(store().statePath(kOp));
    Outcome<Operation> again = manager_->Cancel(kOp);
    EXPECT_TRUE(again) << again.error().message();
    EXPECT_EQ(testing::readFile(store().statePath(kOp)), before);
    // Without this the next case would try to save a live state over the cancelled record.
    std::filesystem::remove_all(opDir());
  }
}

TEST_F(CancelTest, AFinishedOperationIsNotCancelledAndKeepsItsFiles) {
  Operation published = upload(state::Published);
  published.PublishedRevision = 7;
  // Saving again in the same terminal state is accepted, here to add the revision. The late save
  // in the next test moves from cancelled to failed and is refused.
  save(published);
  Outcome<Operation> refused = manager_->Cancel(kOp);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Zarar operation in state published cannot be cancelled");
  EXPECT_TRUE(exists(store().spoolPath(published)));
  // Frees the identifier for the download that follows.
  std::filesystem::remove_all(opDir());

  download(state::Local);
  refused = manager_->Cancel(kOp);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Zarar operation in state local cannot be cancelled");
  EXPECT_EQ(manager_->Get(kOp)->State, "local");
}

// Nothing moves a cancelled operation again: not a retry, not a resume, not a late worker, not a
// late save. A resume only removes the files that a cancel cut short left behind.
TEST_F(CancelTest, ACancelledOperationIsNeverTakenUpAgain) {
  for (bool isUpload : {true, false}) {
    SCOPED_TRACE(isUpload ? "upload" : "download");
    // Saved as cancelled with its files still present, which is what a cancel leaves if it stops
    // right after saving.
    Operation op = isUpload ? upload(state::Cancelled) : download(state::Cancelled);
    const std::string before = testing::readFile(store().statePath(kOp));

    Outcome<Operation> retried = manager_->Retry(Context::Background(), kOp);
    ASSERT_FALSE(retried);
    EXPECT_EQ(retried.error().message(), "Zarar operation was cancelled and cannot be retried");

    // The files are checked without waiting, so the cleanup must be done by the time Resume
    // returns.
    ASSERT_OK(manager_->Resume(Context::Background()));
    EXPECT_FALSE(manager_->running(kOp));
    EXPECT_FALSE(exists(store().spoolPath(op))) << "resume left the spool copy";
    EXPECT_FALSE(exists(store().spoolDir(op) + "/.capture-1.tmp"));
    EXPECT_FALSE(exists(partialPathFor(tmp_ / "a.bin", kOp))) << "resume left the partial file";

    // Starts a worker directly, past the decision Resume makes, so the worker itself has to leave
    // the cancelled operation alone.
    manager_->workers().start(Context::Background(), kOp,
                              isUpload ? Workers::Step::Put : Workers::Step::Get);
    // The record can be compared once the worker has finished; before that it might still write.
    ASSERT_TRUE(eventually([&] { return !manager_->running(kOp); }));
    // A copy from before these calls, like the one a slow worker would still hold, with just its
    // state changed.
    Operation late = op;
    late.State = std::string(state::Failed);
    EXPECT_EQ(message(store().save(late)), "Zarar terminal state cannot be overwritten");
    // Compared with the bytes read right after setup, so this covers the retry, the resume, the
    // worker and the late save together.
    EXPECT_EQ(testing::readFile(store().statePath(kOp)), before);
    std::filesystem::remove_all(opDir());
  }
}

}  // namespace
}  // namespace vantle::zarar
