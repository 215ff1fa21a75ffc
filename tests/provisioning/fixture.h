// What the provisioning tests share: a store in a temporary directory on a clock the test moves,
// and server answers built the way the realm builds them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/uuid.h"
#include "control/envelope.h"
#include "control/records.h"
#include "provisioning/store.h"
#include "support/cli_runner.h"

namespace vantle::provisioning::fixture {

// Shared by every operation the fixture creates, so a test can repeat a creation with the same
// client.
inline const std::string kClientID = "6f1d7a34-2b55-4c1e-9f0a-3d7c1b2e4a50";

// Copies the IDs and type from the ticket, so the store can match the result to its registered
// request. Changing only completedAt gives a second result that differs from the first for the
// same request.
inline control::Result answer(const control::Ticket& t, OrderedJson result,
                              std::string completedAt = "2025-01-31T08:15:00Z") {
  return control::Result{.Schema = std::string(control::Schema),
                         .OperationID = t.OperationID,
                         .RequestID = t.RequestID,
                         .Type = t.Type,
                         .Status = std::string(control::StatusOK),
                         .CompletedAt = std::move(completedAt),
                         .Record = RawJson(std::move(result)),
                         .Error = std::nullopt};
}

// The counterpart of answer: error status, an empty Record and a filled Error.
inline control::Result refusal(const control::Ticket& t, std::string code, std::string message) {
  return control::Result{
      .Schema = std::string(control::Schema),
      .OperationID = t.OperationID,
      .RequestID = t.RequestID,
      .Type = t.Type,
      .Status = std::string(control::StatusError),
      .CompletedAt = "2025-01-31T08:15:00Z",
      .Record = {},
      .Error = control::ErrorBody{.Code = std::move(code), .Message = std::move(message)}};
}

// The record a CREATE_REPOSITORY answer carries.
inline OrderedJson created(const std::string& repoID, const std::string& url) {
  return OrderedJson{{"repo_id", repoID}, {"repo_url", url}};
}

// The clock lambda captures this, so the fixture must stay at one address while the store is in
// use.
struct StoreFixture {
  testing::TempDir dir;
  // This is 2025-01-31T08:15:00Z. The clock steps before it returns, so the first reading is
  // 08:15:01.5.
  SystemTime now = SystemTime(std::chrono::seconds(1738311300));
  std::unique_ptr<Store> store;

  StoreFixture() {
    auto s = NewStore(dir / "store", [this] {
      // Every reading differs from the last, so an unchanged UpdatedAt shows that an operation was
      // not stamped again.
      now += std::chrono::milliseconds(1500);
      return now;
    });
    if (!s) throw std::runtime_error(s.error().message());
    store = std::move(*s);
  }

  std::string file(const std::string& operationID) const {
    return dir / ("store/" + operationID + ".json");
  }
  // Tests compare this before and after a call: the same inode means no new file was put in place
  // of the old one. A failed stat gives 0.
  ino_t inode(const std::string& operationID) const {
    struct stat st {};
    ::stat(file(operationID).c_str(), &st);
    return st.st_ino;
  }

  // The default size and path count reappear in the storage preflight payload, and the name "docs"
  // in the repository request.
  std::string create(const std::string& localPath, std::int64_t bytes = 10,
                     std::int64_t paths = 2) {
    std::string id = Uuid::random().str();
    auto op = store->CreateValidatedSnapshot(id, kClientID, localPath, "docs", bytes, paths);
    if (!op) throw std::runtime_error(op.error().message());
    return id;
  }

  // An operation whose repository the server has created at `url`.
  std::string ready(const std::string& localPath, const std::string& url) {
    // Goes from the validated snapshot straight to the repository request, with no storage
    // preflight, so the operation holds one finished request.
    std::string id = create(localPath);
    std::string req = Uuid::random().str();
    EXPECT_TRUE(store->RequestRepository(id, req));
    auto t = store->CreateRepositoryTicket(id, req);
    EXPECT_TRUE(t) << t.error().message();
    auto op = store->ApplyRepositoryResult(answer(*t, created(Uuid::random().str(), url)));
    EXPECT_TRUE(op) << op.error().message();
    return id;
  }
};

}  // namespace vantle::provisioning::fixture
