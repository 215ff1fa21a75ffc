/*
 * Exercises the store that keeps each provisioning operation as one JSON file. A step registers a
 * request under an ID the caller chose, a ticket is built from the stored operation, and the
 * matching result moves the state on. The tests check that repeating a step writes nothing new,
 * that a conflicting step is refused and leaves the file as it was, and that loading rejects a
 * file which breaks the rules.
 */
#include "provisioning/store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "provisioning/fixture.h"
#include "support/test_hooks.h"

namespace vantle::provisioning {
namespace {

using fixture::answer;
using fixture::created;
using fixture::refusal;
using fixture::StoreFixture;
using testing::readFile;
using testing::writeFile;

// Every test starts with one validated operation; req is just an unused ID until a test registers
// it.
class StoreTest : public ::testing::Test {
 protected:
  StoreFixture f;
  std::string id = f.create("/srv/content");
  std::string req = Uuid::random().str();
};

TEST_F(StoreTest, WalksTheMachineAndWritesTheFileForm) {
  // The IDs are chosen so that their sorted order (0, 5, f) differs from the order of use (5, 0,
  // f). The file checks at the end can then tell that requests are written sorted by ID.
  std::string preReq = "55555555-5555-4555-8555-555555555555";
  std::string repoReq = "00000000-0000-4000-8000-000000000001";
  std::string commitReq = "ffffffff-ffff-4fff-8fff-ffffffffffff";
  std::string repoID = "5b0c9a4e-7d3f-4a61-8e2b-9c1d0f6a7b38";

  ASSERT_TRUE(f.store->RequestStoragePreflight(id, preReq));
  auto ticket = f.store->StoragePreflightTicket(id, preReq);
  ASSERT_TRUE(ticket) << ticket.error().message();
  EXPECT_EQ(ticket->Payload.text(), R"({"content_bytes":10,"paths":2})");
  // A ticket is rebuilt on demand: the IDs stay the same, but CreatedAt is taken from the moving
  // clock.
  auto again = f.store->StoragePreflightTicket(id, preReq);
  EXPECT_EQ(again->RequestID, preReq);
  EXPECT_EQ(again->OperationID, id);
  EXPECT_NE(again->CreatedAt, ticket->CreatedAt);
  ASSERT_TRUE(f.store->ApplyStoragePreflightResult(
      answer(*ticket, {{"available_bytes", 100}, {"required_bytes", 50}})));

  ASSERT_TRUE(f.store->RequestRepository(id, repoReq));
  auto create = f.store->CreateRepositoryTicket(id, repoReq);
  ASSERT_TRUE(create);
  EXPECT_EQ(create->Payload.text(), R"({"name":"docs"})");
  auto ready = f.store->ApplyRepositoryResult(answer(*create, created(repoID, "svn://r/1")));
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_EQ(ready->State, state::RepositoryReady);
  EXPECT_EQ(ready->RepoURL, "svn://r/1");

  ASSERT_TRUE(f.store->StartInitialCommit(id, commitReq));
  // The commit ticket carries the revision and path count, so it cannot be built until the
  // snapshot is marked as published.
  auto early = f.store->InitialCommitTicket(id, commitReq);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(),
            "invalid provisioning transition initial_commit_in_progress -> "
            "initial_snapshot_published");
  ASSERT_TRUE(f.store->MarkInitialSnapshotPublished(id, commitReq, 3, 2));
  auto commit = f.store->InitialCommitTicket(id, commitReq);
  ASSERT_TRUE(commit) << commit.error().message();
  // Revision 3 and 2 paths come from the call that marked the snapshot as published.
  EXPECT_EQ(commit->Payload.text(), R"({"repo_id":")" + repoID + R"(","revision":3,"paths":2})");
  auto active = f.store->ApplyInitialCommitResult(answer(*commit, {{"acknowledged", true}}));
  ASSERT_TRUE(active) << active.error().message();
  EXPECT_EQ(active->State, state::Active);

  std::string file = readFile(f.file(id));
  EXPECT_TRUE(file.starts_with("{\n  \"schema\": \"vantle.provisioning/v1\",\n  \"operation_id\""))
      << file;
  EXPECT_TRUE(file.ends_with("\"\n}\n"));
  // Sorted by ID: the repository request first, then the preflight, then the commit.
  EXPECT_LT(file.find(repoReq), file.find(preReq));
  EXPECT_LT(file.find(preReq), file.find(commitReq));
  // The first clock reading, with trailing zeros dropped from the fraction.
  EXPECT_NE(file.find("\"created_at\": \"2025-01-31T08:15:01.5Z\""), std::string::npos) << file;
}

TEST_F(StoreTest, AFullDiskLeavesTheStoredOperationAsItWas) {
  if (!testing::kTestHooks) GTEST_SKIP() << "built without test hooks";
  const std::string file = f.file(id);
  const std::string before = readFile(file);
  {
    // The hook is tied to this operation's file name and makes its write fail for as long as the
    // block lasts.
    testing::ArmedHook hook(std::filesystem::path(file).filename().string() +
                            ":fail-write=ENOSPC");
    auto refused = f.store->RequestStoragePreflight(id, req);
    ASSERT_FALSE(refused);
    // The system error number survives inside the error, so callers can tell a full disk from
    // other failures.
    EXPECT_EQ(errnoOf(refused.error()), ENOSPC);
    EXPECT_NE(refused.error().message().find("write " + file + ": no space left on device"),
              std::string::npos)
        << refused.error().message();
    EXPECT_EQ(readFile(file), before);
  }
  // The same request ID works now, because the failed write left no trace of it.
  ASSERT_TRUE(f.store->RequestStoragePreflight(id, req));
  EXPECT_NE(readFile(file), before);
}

TEST_F(StoreTest, StepsAreIdempotentAndConflictsRefused) {
  ASSERT_TRUE(f.store->RequestStoragePreflight(id, req));
  ino_t written = f.inode(id);
  std::string before = readFile(f.file(id));
  // Repeating a registered request succeeds without writing: same inode, same bytes, one request.
  auto twice = f.store->RequestStoragePreflight(id, req);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->Requests.size(), 1u);
  EXPECT_EQ(f.inode(id), written);
  EXPECT_EQ(readFile(f.file(id)), before);
  // A request ID belongs to one ticket type for good.
  EXPECT_EQ(f.store->RequestRepository(id, req).error().message(),
            "request_id already used for another ticket type");
  EXPECT_EQ(
      f.store->RequestRepository(id, Uuid::random().str()).error().message(),
      "invalid provisioning transition storage_preflight_requested -> provisioning_requested");

  auto ticket = f.store->StoragePreflightTicket(id, req);
  control::Result result = answer(*ticket, {{"available_bytes", 1}, {"required_bytes", 1}});
  // A correct result except for a request ID that the store never registered.
  control::Result stray = result;
  stray.RequestID = Uuid::random().str();
  EXPECT_EQ(f.store->ApplyStoragePreflightResult(stray).error().message(),
            "result does not match a registered request");
  EXPECT_EQ(f.store->ApplyRepositoryResult(result).error().message(),
            "expected CREATE_REPOSITORY result");
  // None of the four refusals above changed the file.
  EXPECT_EQ(readFile(f.file(id)), before);

  auto applied = f.store->ApplyStoragePreflightResult(result);
  ASSERT_TRUE(applied);
  // The stored digest is what lets a repeated result be recognised later.
  EXPECT_EQ(applied->Requests[req].ResultDigest, resultDigest(result));
  written = f.inode(id);
  before = readFile(f.file(id));
  // The identical result is accepted again, but neither the timestamp nor the file changes.
  auto replayed = f.store->ApplyStoragePreflightResult(result);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->UpdatedAt, applied->UpdatedAt);
  EXPECT_EQ(f.inode(id), written);

  // Differs only in CompletedAt, and that is enough to conflict with the finished request.
  control::Result later =
      answer(*ticket, {{"available_bytes", 1}, {"required_bytes", 1}}, "2025-01-31T08:16:00Z");
  EXPECT_EQ(f.store->ApplyStoragePreflightResult(later).error().message(),
            "conflicting result for an already completed request");
  EXPECT_EQ(readFile(f.file(id)), before);
}

TEST_F(StoreTest, RefusalsMoveToFailedStatesAndRetriesUseNewRequests) {
  ASSERT_TRUE(f.store->RequestRepository(id, req));  // straight from local_validated
  auto ticket = f.store->CreateRepositoryTicket(id, req);
  // A refusal is a valid answer: applying it succeeds and moves the operation to a failed state,
  // with the error kept on the request.
  auto failed = f.store->ApplyRepositoryResult(refusal(*ticket, "realm.refused", "no"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->State, state::RepositoryRequestFailed);
  EXPECT_EQ(failed->Requests[req].Error->Code, "realm.refused");
  EXPECT_TRUE(f.store->CreateRepositoryTicket(id, req)) << "any status rebuilds";
  // A retry after a failure needs a new request ID; the failed request stays beside it, which
  // makes two.
  auto retry = f.store->RequestRepository(id, Uuid::random().str());
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->State, state::ProvisioningRequested);
  EXPECT_EQ(retry->Requests.size(), 2u);
}

TEST_F(StoreTest, InitialImportOutcomes) {
  std::string url = "file:///srv/repo";
  std::string ready = f.ready("/srv/a", url);
  std::string commitReq = Uuid::random().str();
  ASSERT_TRUE(f.store->StartInitialCommit(ready, commitReq));
  // Revision 0 means nothing was committed, which contradicts a count of 1 path.
  EXPECT_EQ(f.store->MarkInitialSnapshotPublished(ready, commitReq, 0, 1).error().message(),
            "revision zero is valid only for an empty snapshot");
  // The spaces around the code are trimmed, so the same failure without them is accepted below as
  // a repeat, while a different message is a conflict.
  auto failed = f.store->FailInitialCommit(ready, commitReq, " INITIAL_IMPORT_FAILED ", "disk");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->State, state::InitialCommitFailed);
  EXPECT_TRUE(f.store->FailInitialCommit(ready, commitReq, "INITIAL_IMPORT_FAILED", "disk"));
  EXPECT_EQ(f.store->FailInitialCommit(ready, commitReq, "INITIAL_IMPORT_FAILED", "other")
                .error()
                .message(),
            "conflicting failure for an already completed request");

  std::string next = Uuid::random().str();
  ASSERT_TRUE(f.store->StartInitialCommit(ready, next));
  auto empty = f.store->MarkInitialSnapshotPublished(ready, next, 0, 0);
  ASSERT_TRUE(empty) << empty.error().message();
  // Publishing records the import but does not finish the request; it stays pending until the
  // server's acknowledgement is applied.
  EXPECT_EQ(empty->Requests[next].Status, request::Pending);
  EXPECT_TRUE(f.store->MarkInitialSnapshotPublished(ready, next, 0, 0));
  // Other numbers are not a repeat, so the call is treated as a new transition out of the
  // published state and refused.
  EXPECT_EQ(f.store->MarkInitialSnapshotPublished(ready, next, 1, 1).error().message(),
            "invalid provisioning transition initial_snapshot_published -> "
            "initial_snapshot_published");
}

TEST_F(StoreTest, CreateIsIdempotentForTheSameParameters) {
  // Parameters are normalised before they are compared: the leading space, the double slash and
  // the trailing slash make no difference, and nothing is rewritten.
  auto same = f.store->CreateValidatedSnapshot(id, " " + fixture::kClientID, "/srv//content/",
                                               "docs", 10, 2);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->UpdatedAt, f.store->Get(id)->UpdatedAt);
  EXPECT_EQ(f.store->CreateValidatedSnapshot(id, fixture::kClientID, "/srv/content", "other", 10, 2)
                .error()
                .message(),
            "operation_id already exists with different parameters");
  // Only the first 26 characters are compared, which is the fixed part of the message up to the
  // colon.
  EXPECT_EQ(f.store->CreateValidatedSnapshot("nope", "c", "/x", "n", 0, 0)
                .error()
                .message()
                .substr(0, 26),
            "operation_id must be UUID:");
}

TEST_F(StoreTest, LoadChecksTheInvariants) {
  std::string good = readFile(f.file(id));
  // Edits a fresh copy of the valid text each time, so a case holds only its own fault. The
  // searched text must be present, as replace throws when find comes back empty-handed.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // A request with a valid ID and type, so that its status is the only thing wrong.
  std::string requests = "\"snapshot_paths\": 2,\n  \"requests\": {\"" + req +
                         "\": {\"type\": \"STORAGE_PREFLIGHT\", \"status\": \"done\"}},";
  struct Case {
    std::string file, message;
  } cases[] = {
      {replace("local_validated", "frozen"), "unsupported provisioning state \"frozen\""},
      {replace("local_validated", "active"), "state active requires repository identity"},
      {replace("vantle.provisioning/v1", "v2"), "unsupported provisioning schema \"v2\""},
      {replace("\"snapshot_paths\": 2,", requests), "invalid stored request status \"done\""},
      {replace("\"snapshot_paths\": 2,",
               "\"snapshot_paths\": 2, \"requests\": {\"x\": {\"type\": \"STORAGE_PREFLIGHT\", "
               "\"status\": \"ok\"}},"),
       "invalid stored request_id \"x\""},
  };
  for (const auto& c : cases) {
    // Replaces the whole file, so no case depends on the one before it.
    writeFile(f.file(id), c.file);
    auto op = f.store->Get(id);
    ASSERT_FALSE(op) << c.message;
    EXPECT_EQ(op.error().message(), c.message);
  }
}

}  // namespace
}  // namespace vantle::provisioning
