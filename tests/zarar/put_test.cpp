// Uploads against a scripted server: the start checks, the windows and their offsets, the
// commit, and every way an upload stops and is taken up again; and the answers that would make a
// record untruthful, a download's discovery among them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/sha256.h"
#include "base/uuid.h"
#include "ssh/session.h"
#include "support/eventually.h"
#include "support/ok.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "zarar/manager.h"

namespace vantle::zarar {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

const std::string kPutRepo = "7f1c2a9e-4b3d-4e8a-9c6f-1a2b3c4d5e6f";
const std::string kServer = "srv-1";

using testing::eventually;

std::string content(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; i++) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  return data;
}

// (offset, payload size) of windows.
using PutWindows = std::vector<std::pair<std::int64_t, std::int64_t>>;

Error remoteError(const std::string& key, const std::string& message) {
  return Error::WithPayload(
      message, RemoteError{ErrorBody{.Code = "refused", .Key = key, .Message = message}});
}

// A server that keeps an upload the way the real one does (windows must continue its durable
// offset, a status answers that offset, a commit answers a revision), records every request,
// and lets a test answer any request its own way first.
class FakeServer final : public Exchanger {
 public:
  struct Seen {
    std::string operation;
    std::int64_t offset = 0;
    std::int64_t payloadSize = 0;
    std::string requestID;
    Identity identity;
  };
  // Returns an answer to use instead of the server's own, or nothing.
  using Script =
      std::function<std::optional<Outcome<Response>>(const Context&, const Request&, Reader*)>;

  Outcome<Response> Do(const Context& ctx, const Request& request, Reader* payload,
                       const std::vector<Writer*>&) const override {
    if (Error err = request.Validate()) return fail(err);
    Script script;
    {
      std::lock_guard lock(mu_);
      seen_.push_back({request.Operation, request.Offset, request.PayloadSize, request.RequestID,
                       request.Identity});
      script = script_;
    }
    if (script) {
      if (std::optional<Outcome<Response>> answer = script(ctx, request, payload)) return *answer;
    }
    std::lock_guard lock(mu_);
    if (request.Operation == PutWindow) {
      if (request.Offset != durable_) {
        return fail(remoteError("zarar.offset_conflict", "window does not continue the offset"));
      }
      std::string bytes = readPayload(payload, request.PayloadSize);
      if (static_cast<std::int64_t>(bytes.size()) != request.PayloadSize) {
        return fail(Error::New("short payload"));
      }
      stored_ += bytes;
      durable_ += request.PayloadSize;
      return answer(request, durable_);
    }
    if (request.Operation == PutStatus) return answer(request, durable_);
    if (request.Operation == PutCommit) {
      ++commits_;
      return answer(request, durable_, 7, "published");
    }
    return fail(Error::New("unexpected operation"));
  }

  static Response answer(const Request& r, std::int64_t offset, std::int64_t revision = 0,
                         std::string state = "transferring") {
    return Response{.Schema = std::string(Schema),
                    .RequestID = r.RequestID,
                    .Operation = r.Operation,
                    .Status = "ok",
                    .Result = Result{.GenerationID = r.Identity.GenerationID,
                                     .Offset = offset,
                                     .State = std::move(state),
                                     .Revision = revision}};
  }
  static std::string readPayload(Reader* payload, std::int64_t size) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t have = 0;
    while (have < bytes.size()) {
      Outcome<std::size_t> n = payload->read(std::span(bytes.data() + have, bytes.size() - have));
      if (!n || *n == 0) break;
      have += *n;
    }
    bytes.resize(have);
    return bytes;
  }

  void script(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  // Takes in bytes as if their acknowledgement had been lost on the way.
  void keep(const std::string& bytes) {
    std::lock_guard lock(mu_);
    stored_ += bytes;
    durable_ += static_cast<std::int64_t>(bytes.size());
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // (offset, payload size) of every window asked for.
  PutWindows windows() const {
    PutWindows out;
    for (const Seen& s : seen()) {
      if (s.operation == PutWindow) out.emplace_back(s.offset, s.payloadSize);
    }
    return out;
  }
  std::string stored() const {
    std::lock_guard lock(mu_);
    return stored_;
  }
  int commits() const {
    std::lock_guard lock(mu_);
    return commits_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Seen> seen_;
  mutable std::string stored_;
  mutable std::int64_t durable_ = 0;
  mutable int commits_ = 0;
  Script script_;
};

foundation::Profile profileOf(const std::string& serverID) {
  foundation::Profile p;
  p.ServerID = serverID;
  p.Address = "127.0.0.1";
  return p;
}

struct Upload {
  Upload() {
    deps.TransportFor =
        [s = server](const foundation::Profile&) -> Outcome<std::shared_ptr<Exchanger>> {
      return s;
    };
    open();
  }

  // A manager over the same root from `deps`, in place of the last one (whose workers end
  // first), keeping its window size.
  void open() {
    const std::int64_t window = m ? m->WindowSize : 1000;
    m.reset();
    auto made = NewManager(dir / "ops", {profileOf(kServer)}, deps);
    if (!made) throw std::runtime_error(made.error().message());
    m = std::move(*made);
    m->WindowSize = window;
  }

  std::string source(std::size_t size, const std::string& name = "source.bin") {
    data = content(size);
    return dir.file(name, data);
  }
  Operation begin(const std::string& path, const Context& ctx = Context::Background()) {
    Outcome<Operation> op = m->BeginPut(ctx, kServer, kPutRepo, "docs/big.bin", path);
    if (!op) throw std::runtime_error(op.error().message());
    return *op;
  }
  // The record once its worker has ended.
  Operation settled(const std::string& id) {
    EXPECT_TRUE(eventually([&] { return !m->running(id); })) << "the worker did not end";
    Outcome<Operation> op = m->Get(id);
    if (!op) throw std::runtime_error(op.error().message());
    return *op;
  }
  Operation retry(const std::string& id, const std::string& savedState) {
    Outcome<Operation> op = m->Retry(Context::Background(), id);
    if (!op) throw std::runtime_error(op.error().message());
    EXPECT_EQ(op->State, savedState);
    EXPECT_EQ(op->LastError, "");
    return settled(id);
  }
  std::vector<std::string> spoolEntries(const Operation& op) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(m->store().spoolDir(op))) {
      std::string name = e.path().filename();
      if (name != "state.json") names.push_back(name);
    }
    return names;
  }

  TempDir dir;
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  Dependencies deps;
  std::unique_ptr<Manager> m;
  std::string data;
};

TEST(BeginPutTest, RefusalsComeInOrderAndSaveNothing) {
  Upload u;
  const std::string file = u.source(10);
  const std::string empty = u.dir.file("empty", "");
  struct Case {
    std::string name, server, repo, path, source, want;
  };
  const Case cases[] = {
      {"repository first", "nope", "not-a-uuid", "/docs", "relative",
       "logical repository ID must be UUID"},
      {"then the logical path", "nope", kPutRepo, "/docs/a.bin", "relative",
       "logical_path must be a canonical repository-relative slash path"},
      {"then a relative source", "nope", kPutRepo, "docs/a.bin", "relative",
       "Zarar source path must be absolute"},
      {"then the server", "nope", kPutRepo, "docs/a.bin", u.dir / "missing",
       "Zarar server profile \"nope\" is unavailable"},
      {"a missing source", kServer, kPutRepo, "docs/a.bin", u.dir / "missing",
       "Zarar source must be a regular file within the size limit"},
      {"a directory", kServer, kPutRepo, "docs/a.bin", u.dir.path(),
       "Zarar source must be a regular file within the size limit"},
      {"an empty file", kServer, kPutRepo, "docs/a.bin", empty,
       "Zarar source must be a regular file within the size limit"},
      // Any textual UUID passes the first check; the record takes only the canonical form.
      {"a braced repository", kServer, "{" + kPutRepo + "}", "docs/a.bin", file,
       "invalid Zarar logical target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome<Operation> op =
        u.m->BeginPut(Context::Background(), c.server, c.repo, c.path, c.source);
    ASSERT_FALSE(op);
    EXPECT_EQ(op.error().message(), c.want);
  }
  u.deps.SpoolCandidates = [](const std::string&) -> Outcome<std::vector<spoolCandidate>> {
    return std::vector<spoolCandidate>{};
  };
  u.open();
  Outcome<Operation> noVolume =
      u.m->BeginPut(Context::Background(), kServer, kPutRepo, "docs/a.bin", file);
  ASSERT_FALSE(noVolume);
  EXPECT_EQ(noVolume.error().message(), "no eligible local volume is available for Zarar spool");

  Outcome<std::vector<Operation>> all = u.m->List();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  EXPECT_TRUE(u.server->seen().empty());
}

// The reservation of an upload is saved before the next selection looks, even when both start
// at once.
TEST(BeginPutTest, ConcurrentStartsCountEachOthersReservation) {
  Upload u;
  const std::int64_t size = 1000;
  const std::string file = u.source(size);
  u.deps.SpoolCandidates = [&](const std::string&) -> Outcome<std::vector<spoolCandidate>> {
    // Room for one upload and its margin, not for two.
    return std::vector<spoolCandidate>{
        {u.dir / "spool", "vol", "dev", safetyMargin(size) + 2 * size - 1}};
  };
  u.open();
  // Workers that never run keep both reservations whole.
  Context stopped = Context::Background().withCancel();
  stopped.cancel();
  std::atomic<int> started{0};
  std::vector<std::string> errors(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; i++) {
    threads.emplace_back([&, i] {
      Outcome<Operation> op = u.m->BeginPut(stopped, kServer, kPutRepo, "docs/a.bin", file);
      if (op) {
        ++started;
        EXPECT_EQ(op->SpoolRoot, u.dir / "spool");
        EXPECT_EQ(op->SpoolVolumeID, "vol");
        EXPECT_EQ(op->ReservedBytes, size);
      } else {
        errors[i] = op.error().message();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(started.load(), 1);
  const std::string refused =
      "insufficient space for Zarar spool on eligible local volumes: required=1000 safety=67108864";
  EXPECT_TRUE(errors[0] == refused || errors[1] == refused) << errors[0] << " / " << errors[1];
}

TEST(WindowSizeTest, OutsideOneByteToOneGiBTheDefaultHolds) {
  Upload u;
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 67108864},          {-1, 67108864},           {2147483648, 67108864},
      {1073741825, 67108864}, {1073741824, 1073741824}, {1, 1},
      {4096, 4096},
  };
  for (auto [set, want] : cases) {
    u.m->WindowSize = set;
    EXPECT_EQ(u.m->windowSize(), want) << set;
  }
  auto fresh = NewManager(u.dir / "other", {});
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->windowSize(), 67108864);
}

TEST(RunPutTest, CapturesSendsInWindowsAndPublishes) {
  Upload u;
  const std::string file = u.source(2500);
  ::symlink(file.c_str(), (u.dir / "link").c_str());
  std::mutex mu;
  std::vector<std::pair<std::string, std::int64_t>> saves;
  u.deps.OnChange = [&](const Operation& op) {
    std::lock_guard lock(mu);
    saves.emplace_back(op.State, op.BytesHave);
  };
  u.open();

  Operation begun = u.begin(u.dir.path() + "/./link");
  EXPECT_EQ(begun.State, "preparing");
  EXPECT_EQ(begun.Direction, "put");
  EXPECT_EQ(begun.SourcePath, u.dir / "link");
  EXPECT_EQ(begun.SpoolRoot, u.m->Root);
  EXPECT_EQ(begun.ReservedBytes, 2500);
  EXPECT_TRUE(isCanonicalUuid(begun.GenerationID));
  EXPECT_FALSE(begun.Identity);

  Operation op = u.settled(begun.OperationID);
  EXPECT_EQ(op.State, "published");
  EXPECT_EQ(op.PublishedRevision, 7);
  EXPECT_EQ(op.BytesHave, 2500);
  EXPECT_EQ(op.LastError, "");
  ASSERT_TRUE(op.Identity);
  EXPECT_EQ(*op.Identity,
            (Identity{kPutRepo, "docs/big.bin", begun.GenerationID, 2500, sha256Hex(u.data)}));
  EXPECT_TRUE(u.server->stored() == u.data) << "the server holds other bytes";
  EXPECT_EQ(u.server->windows(), (PutWindows{{0, 1000}, {1000, 1000}, {2000, 500}}));
  EXPECT_EQ(u.server->commits(), 1);
  EXPECT_TRUE(u.spoolEntries(op).empty()) << "the spool copy outlived the publication";

  std::set<std::string> ids;
  for (const FakeServer::Seen& s : u.server->seen()) {
    ids.insert(s.requestID);
    EXPECT_EQ(s.identity, *op.Identity);
  }
  EXPECT_EQ(ids.size(), u.server->seen().size()) << "a request identifier was reused";

  std::lock_guard lock(mu);
  EXPECT_EQ(saves, (std::vector<std::pair<std::string, std::int64_t>>{
                       {"preparing", 0},
                       {"ready", 0},
                       {"transferring", 0},
                       {"transferring", 1000},
                       {"transferring", 1000},
                       {"transferring", 2000},
                       {"transferring", 2000},
                       {"transferring", 2500},
                       {"committing", 2500},
                       {"published", 2500},
                   }));

  Outcome<Operation> again = u.m->Retry(Context::Background(), op.OperationID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Zarar operation is not retryable");
}

TEST(RunPutTest, WithTheDefaultWindowASmallFileIsOneWindow) {
  Upload u;
  u.m->WindowSize = 0;
  Operation op = u.settled(u.begin(u.source(3000)).OperationID);
  EXPECT_EQ(op.State, "published");
  EXPECT_EQ(u.server->windows(), (PutWindows{{0, 3000}}));
}

// Adaptive windows on a scaled-down schedule (first 1000 bytes, at most 8000), timed by a clock
// that every window moves by one second, well within the target.
struct AdaptiveUpload : Upload {
  AdaptiveUpload() {
    deps.windows = WindowPolicy{.first = 1000, .max = 8000, .now = [this] { return clock(); }};
    open();
    m->WindowSize = DefaultWindowSize;
  }
  SteadyClock::time_point clock() const { return SteadyClock::time_point(Duration(nanos.load())); }
  // The server's own answer to every request after a second of the clock, unless `failure`
  // names an error for the window instead.
  void serve(std::function<std::optional<Error>(const Request&)> failure) {
    server->script(
        [this, failure](const Context&, const Request& r,
                        Reader*) -> std::optional<Outcome<Response>> {
          if (r.Operation != PutWindow) return std::nullopt;
          nanos += Duration(1s).count();
          if (std::optional<Error> err = failure(r)) return fail(*err);
          return std::nullopt;
        });
  }
  std::atomic<std::int64_t> nanos{0};
};

Error lostConnection() {
  return Error::WithPayload("Zarar session failed: connection lost", ssh::TransportFailure{});
}

// Fast windows double up to the largest; one that the connection loses above the first size is
// sent again at half the size, which stays the largest of the run; progress inside the windows
// reaches the end.
TEST(AdaptiveWindowTest, UploadGrowsAndHalvesAfterALostWindow) {
  AdaptiveUpload u;
  std::vector<std::int64_t> reached;
  std::mutex reachedMu;
  u.deps.windowProgress = [&](const Operation&, std::int64_t offset) {
    std::lock_guard lock(reachedMu);
    reached.push_back(offset);
  };
  u.open();
  u.m->WindowSize = DefaultWindowSize;
  u.serve([](const Request& r) -> std::optional<Error> {
    if (r.PayloadSize > 4000) return lostConnection();
    return std::nullopt;
  });
  Operation op = u.settled(u.begin(u.source(19000)).OperationID);
  EXPECT_EQ(op.State, "published") << op.LastError;
  EXPECT_TRUE(u.server->stored() == u.data) << "the server holds other bytes";
  EXPECT_EQ(u.server->windows(), (PutWindows{{0, 1000},
                                             {1000, 2000},
                                             {3000, 4000},
                                             {7000, 8000},
                                             {7000, 4000},
                                             {11000, 4000},
                                             {15000, 4000}}));
  std::lock_guard lock(reachedMu);
  ASSERT_FALSE(reached.empty());
  EXPECT_EQ(reached.back(), 19000);
}

// At the first size a lost window fails the upload as a fixed one does, and so does a refusal
// that any size would meet; a retry starts again at the first size.
TEST(AdaptiveWindowTest, FailuresThatASmallerWindowCannotHelpStand) {
  {
    AdaptiveUpload u;
    u.serve([](const Request&) -> std::optional<Error> { return lostConnection(); });
    Operation op = u.settled(u.begin(u.source(5000)).OperationID);
    EXPECT_EQ(op.State, "failed");
    EXPECT_EQ(op.LastError, "Zarar session failed: connection lost");
    EXPECT_EQ(u.server->windows(), (PutWindows{{0, 1000}}));
  }
  AdaptiveUpload u;
  std::atomic<bool> refused{false};
  u.serve([&](const Request& r) -> std::optional<Error> {
    if (r.PayloadSize == 4000 && !refused.exchange(true)) {
      return remoteError("zarar.access_denied", "access denied");
    }
    return std::nullopt;
  });
  Operation op = u.settled(u.begin(u.source(9000)).OperationID);
  EXPECT_EQ(op.State, "failed");
  EXPECT_EQ(op.LastError, "access denied");
  EXPECT_EQ(op.BytesHave, 3000);
  op = u.retry(op.OperationID, "ready");
  EXPECT_EQ(op.State, "published") << op.LastError;
  EXPECT_EQ(u.server->windows(),
            (PutWindows{
                {0, 1000}, {1000, 2000}, {3000, 4000}, {3000, 1000}, {4000, 2000}, {6000, 3000}}));
}

// After a refused window the server's own offset is taken only when it keeps every byte the
// record holds as acknowledged; a window refused at the very offset the server names is sent
// again, but not for ever.
TEST(RunPutTest, OffsetConflictsAreReconciledWithinTheAcknowledgedRange) {
  struct Case {
    std::string name;
    std::map<std::int64_t, int> refusals;      // how often the window at each offset is refused
    std::optional<std::int64_t> statusOffset;  // what PUT_STATUS answers, else the durable offset
    std::string state;
    PutWindows windows;
    int statuses;
  };
  const Case cases[] = {
      {"ahead: the refused window had landed",
       {{1000, 1}},
       2000,
       "published",
       {{0, 1000}, {1000, 1000}, {2000, 500}},
       1},
      {"at the end", {{1000, 1}}, 2500, "published", {{0, 1000}, {1000, 1000}}, 1},
      {"behind what was acknowledged", {{1000, 1}}, 500, "failed", {{0, 1000}, {1000, 1000}}, 1},
      {"the refused offset itself, twice",
       {{1000, 2}},
       std::nullopt,
       "published",
       {{0, 1000}, {1000, 1000}, {1000, 1000}, {1000, 1000}, {2000, 500}},
       2},
      {"the refused offset itself, three times in a row",
       {{1000, 3}},
       std::nullopt,
       "failed",
       {{0, 1000}, {1000, 1000}, {1000, 1000}, {1000, 1000}},
       2},
      {"twice at each of two offsets",
       {{1000, 2}, {2000, 2}},
       std::nullopt,
       "published",
       {{0, 1000}, {1000, 1000}, {1000, 1000}, {1000, 1000}, {2000, 500}, {2000, 500}, {2000, 500}},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upload u;
    std::map<std::int64_t, int> refusals = c.refusals;
    u.server->script(
        [&](const Context&, const Request& r, Reader* payload) -> std::optional<Outcome<Response>> {
          if (r.Operation == PutWindow && refusals[r.Offset] > 0) {
            --refusals[r.Offset];
            // The server holds the bytes up to the offset it will name; the client never heard.
            if (c.statusOffset >= 2000) u.server->keep(FakeServer::readPayload(payload, 1000));
            if (c.statusOffset == 2500) u.server->keep(u.data.substr(2000));
            return fail(remoteError("zarar.offset_conflict",
                                    fmt::format("window at offset {} conflicts", r.Offset)));
          }
          if (r.Operation == PutStatus && c.statusOffset) {
            return FakeServer::answer(r, *c.statusOffset);
          }
          return std::nullopt;
        });
    Operation op = u.settled(u.begin(u.source(2500)).OperationID);
    EXPECT_EQ(op.State, c.state);
    EXPECT_EQ(u.server->windows(), c.windows);
    int statuses = 0;
    for (const FakeServer::Seen& s : u.server->seen()) statuses += s.operation == PutStatus;
    EXPECT_EQ(statuses, c.statuses);
    if (c.state == "published") {
      EXPECT_TRUE(u.server->stored() == u.data) << "the server holds other bytes";
      EXPECT_EQ(op.LastError, "");
      EXPECT_EQ(u.server->commits(), 1);
    } else {
      EXPECT_EQ(op.LastError, "window at offset 1000 conflicts");
      EXPECT_EQ(op.BytesHave, 1000);
      EXPECT_EQ(u.server->commits(), 0);
    }
  }
}

// Any other refusal stops the upload with the server's words; with every byte acknowledged a
// retry only repeats the commit.
TEST(RunPutTest, ARefusedCommitFailsWithTheServersMessageAndARetryOnlyCommits) {
  Upload u;
  std::atomic<int> commits{0};
  u.server->script(
      [&](const Context&, const Request& r, Reader*) -> std::optional<Outcome<Response>> {
        if (r.Operation == PutCommit && commits++ == 0) {
          return fail(remoteError("zarar.digest_mismatch", "the stored bytes do not match sha256"));
        }
        return std::nullopt;
      });
  Operation op = u.settled(u.begin(u.source(2500)).OperationID);
  EXPECT_EQ(op.State, "failed");
  EXPECT_EQ(op.LastError, "the stored bytes do not match sha256");
  EXPECT_EQ(op.BytesHave, 2500);
  const std::size_t windows = u.server->windows().size();

  op = u.retry(op.OperationID, "committing");
  EXPECT_EQ(op.State, "published");
  EXPECT_EQ(op.PublishedRevision, 7);
  EXPECT_EQ(u.server->windows().size(), windows) << "a retry sent a window again";
}

TEST(RunPutTest, ADroppedWindowKeepsTheAcknowledgedOffsetAndARetryFinishes) {
  Upload u;
  std::atomic<bool> dropped{false};
  u.server->script(
      [&](const Context&, const Request& r, Reader* payload) -> std::optional<Outcome<Response>> {
        if (r.Operation == PutWindow && r.Offset == 1000 && !dropped.exchange(true)) {
          FakeServer::readPayload(payload, 300);
          return fail(Error::New("send Zarar window after 300 of 1000 bytes: connection reset"));
        }
        return std::nullopt;
      });
  Operation op = u.settled(u.begin(u.source(2500)).OperationID);
  EXPECT_EQ(op.State, "failed");
  EXPECT_EQ(op.BytesHave, 1000);
  EXPECT_EQ(op.LastError, "send Zarar window after 300 of 1000 bytes: connection reset");

  op = u.retry(op.OperationID, "ready");
  EXPECT_EQ(op.State, "published");
  EXPECT_TRUE(u.server->stored() == u.data) << "the server holds other bytes";
  EXPECT_EQ(u.server->windows(), (PutWindows{{0, 1000}, {1000, 1000}, {1000, 1000}, {2000, 500}}));
}

// A stop by cancellation is no failure: the record stays where the upload stood, so that a later
// resume continues it.
TEST(RunPutTest, ACancellationLeavesTheRecordAsItWas) {
  struct Case {
    std::string name;
    bool cancelParent;  // else the exchanger reports a wrapped cancellation by itself
  };
  for (const Case& c : {Case{"an error wrapping a cancellation", false},
                        Case{"the caller's context cancelled mid-window", true}}) {
    SCOPED_TRACE(c.name);
    Upload u;
    Context parent = Context::Background().withCancel();
    u.server->script(
        [&](const Context& ctx, const Request& r, Reader*) -> std::optional<Outcome<Response>> {
          if (r.Operation != PutWindow || r.Offset != 1000) return std::nullopt;
          if (!c.cancelParent)
            return fail(wrap("send Zarar window after 0 of 1000 bytes", ErrCanceled));
          parent.cancel();
          ctx.wait();
          return fail(wrap("Zarar session failed", ctx.err()));
        });
    Operation op = u.settled(u.begin(u.source(2500), parent).OperationID);
    EXPECT_EQ(op.State, "transferring");
    EXPECT_EQ(op.BytesHave, 1000);
    EXPECT_EQ(op.LastError, "");
  }
}

// A capture stops within a block of its context's end and leaves the upload to be captured
// again from the start.
TEST(RunPutTest, ACancelledCaptureLeavesNoSpoolFileAndTheUploadPreparing) {
  Upload u;
  u.m->WindowSize = 4 * 1024 * 1024;
  Context parent = Context::Background().withCancel();
  std::atomic<int> blocks{0};
  u.deps.captureProgress = [&](const Operation&, std::int64_t) {
    ++blocks;
    parent.cancel();
  };
  u.open();
  Operation op = u.settled(u.begin(u.source(9 * 1024 * 1024), parent).OperationID);
  EXPECT_EQ(blocks.load(), 1);
  EXPECT_EQ(op.State, "preparing");
  EXPECT_EQ(op.LastError, "");
  EXPECT_TRUE(u.spoolEntries(op).empty());

  ASSERT_OK(u.m->Resume(Context::Background()));
  op = u.settled(op.OperationID);
  EXPECT_EQ(op.State, "published");
  EXPECT_TRUE(u.server->stored() == u.data) << "the server holds other bytes";
}

// A capture that the end of its process interrupted leaves its temporary file. The next capture
// of the operation removes it, but only once no capture of the operation runs anywhere: the
// lock on the spool directory is what tells a live capture from a dead one.
TEST(RunPutTest, TheNextCaptureRemovesWhatAnInterruptedOneLeft) {
  Upload u;
  u.m->WindowSize = 4 * 1024 * 1024;
  Context parent = Context::Background().withCancel();
  u.deps.captureProgress = [&](const Operation&, std::int64_t) { parent.cancel(); };
  u.open();
  Operation op = u.settled(u.begin(u.source(9 * 1024 * 1024), parent).OperationID);
  ASSERT_EQ(op.State, "preparing");
  u.deps.captureProgress = nullptr;
  u.open();
  const std::string leftover = u.m->store().spoolDir(op) + "/.capture-interrupted.tmp";
  testing::writeFile(leftover, std::string(4096, 'x'));

  // Another process capturing the same operation holds the lock: its file is not touched.
  int held = ::open(u.m->store().spoolDir(op).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ASSERT_OK(u.m->Resume(Context::Background()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(u.m->running(op.OperationID));
  EXPECT_TRUE(std::filesystem::exists(leftover));
  ::close(held);

  op = u.settled(op.OperationID);
  EXPECT_EQ(op.State, "published");
  EXPECT_TRUE(u.server->stored() == u.data) << "the server holds other bytes";
  EXPECT_TRUE(u.spoolEntries(op).empty()) << "left in the spool";
}

// What an interrupted capture left takes room on the spool volume: its temporary file, or the
// copy itself when the capture ended between its rename and its save (no record vouches for that
// copy). The next capture gives the room back before it measures what it needs: on a volume with
// room for one copy and its margin, the leftover would otherwise fail every later attempt.
TEST(RunPutTest, TheRoomAnInterruptedCaptureTookCountsAsFreeForTheNextOne) {
  constexpr std::size_t kSize = 20 * 1024 * 1024;
  for (const std::string leftover : {".capture-interrupted.tmp", "payload.ready"}) {
    SCOPED_TRACE(leftover);
    Upload u;
    const std::string spool = u.dir / "spool";
    testing::SmallDisk disk(spool, 90);
    if (!disk.refusal().empty()) GTEST_SKIP() << disk.refusal();
    u.deps.SpoolCandidates = [&](const std::string&) -> Outcome<std::vector<spoolCandidate>> {
      Outcome<std::int64_t> available = filesystemAvailable(spool);
      if (!available) return fail(available.error());
      return std::vector<spoolCandidate>{{spool, "vol", "dev", *available}};
    };
    u.open();
    u.m->WindowSize = 8 * 1024 * 1024;
    // A worker never starts under an ended context: the upload stays "preparing", uncaptured.
    Context ended = Context::Background().withCancel();
    ended.cancel();
    Operation op = u.settled(u.begin(u.source(kSize), ended).OperationID);
    ASSERT_EQ(op.State, "preparing");
    ASSERT_EQ(::mkdir(u.m->store().spoolDir(op).c_str(), 0700), 0);
    testing::writeFile(u.m->store().spoolDir(op) + "/" + leftover, std::string(kSize, 'x'));

    ASSERT_OK(u.m->Resume(Context::Background()));
    op = u.settled(op.OperationID);
    EXPECT_EQ(op.State, "published") << op.LastError;
    EXPECT_TRUE(u.server->stored() == u.data) << "the server holds other bytes";
    EXPECT_FALSE(std::filesystem::exists(u.m->store().spoolDir(op)))
        << "the spool directory stayed";
  }
}

// The source is read once; if it grows meanwhile the copy is not the file, and since the
// reservation was made for the old size no later attempt can capture it either. The capture
// reads one byte beyond the reservation and no more, however much the source grows.
TEST(RunPutTest, ASourceAppendedDuringTheCaptureIsNeverSent) {
  Upload u;
  constexpr std::int64_t kSize = 5 * 1024 * 1024;
  const std::string file = u.source(kSize);
  std::atomic<std::int64_t> copied{0};
  u.deps.captureProgress = [&](const Operation&, std::int64_t n) {
    if (copied.exchange(n) == 0) testing::writeFile(file, u.data + std::string(4 * kSize, 'm'));
  };
  u.open();
  Operation op = u.settled(u.begin(file).OperationID);
  EXPECT_EQ(op.State, "failed");
  EXPECT_EQ(op.LastError, "Zarar source changed during capture");
  EXPECT_EQ(copied.load(), kSize + 1) << "the capture read on into what the source grew by";
  EXPECT_FALSE(op.Identity);
  EXPECT_TRUE(u.spoolEntries(op).empty()) << "the capture left a file behind";

  op = u.retry(op.OperationID, "preparing");
  EXPECT_EQ(op.State, "failed");
  EXPECT_EQ(op.LastError, "Zarar source size changed after spool reservation");
  EXPECT_TRUE(u.server->seen().empty());
  EXPECT_TRUE(u.spoolEntries(op).empty());
}

// Without its spool copy an upload that has an identity waits, paused; the copy is never made
// again from a source that may have changed since.
TEST(RunPutTest, AMissingSpoolCopyPauses) {
  Upload u;
  std::atomic<bool> refuse{true};
  u.server->script(
      [&](const Context&, const Request& r, Reader*) -> std::optional<Outcome<Response>> {
        if (r.Operation == PutWindow && refuse)
          return fail(Error::New("connect Zarar endpoint: refused"));
        return std::nullopt;
      });
  Operation op = u.settled(u.begin(u.source(2500)).OperationID);
  ASSERT_EQ(op.State, "failed");
  const std::string copy = u.m->store().spoolPath(op);
  ASSERT_EQ(::unlink(copy.c_str()), 0);
  // As a process that ended between two windows leaves it.
  op.State = "ready";
  op.LastError.clear();
  ASSERT_OK(u.m->store().save(op));
  refuse = false;

  ASSERT_OK(u.m->Resume(Context::Background()));
  op = u.settled(op.OperationID);
  EXPECT_EQ(op.State, "paused");
  EXPECT_EQ(op.LastError,
            "Zarar spool payload unavailable: stat " + copy + ": no such file or directory");

  op = u.retry(op.OperationID, "ready");
  EXPECT_EQ(op.State, "paused");
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_EQ(u.server->windows().size(), 1u);
}

// What stands at the spool copy's name or at the source is outside input: a FIFO there must not
// hang the worker, and a link in the spool copy's place is not the copy. Each is refused at once,
// naming the path: the spool copy's refusal pauses the upload as a missing copy does.
TEST(RunPutTest, WhatIsNotARegularFileIsRefusedNamingIt) {
  struct Case {
    std::string name;
    bool captured;  // else the upload is still "preparing"
    std::function<std::string(Upload&, const Operation&)> plant;  // returns the planted path
    std::string state;
  };
  auto fifo = [](const std::string& path) {
    ::unlink(path.c_str());
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    return path;
  };
  const Case cases[] = {
      {"a FIFO as the spool copy", true,
       [&](Upload& u, const Operation& op) { return fifo(u.m->store().spoolPath(op)); }, "paused"},
      {"a link as the spool copy", true,
       [](Upload& u, const Operation& op) {
         const std::string copy = u.m->store().spoolPath(op);
         const std::string moved = u.dir / "moved.ready";
         EXPECT_EQ(::rename(copy.c_str(), moved.c_str()), 0);
         EXPECT_EQ(::symlink(moved.c_str(), copy.c_str()), 0);
         return copy;
       },
       "paused"},
      {"a source that became a FIFO after the upload began", false,
       [&](Upload&, const Operation& op) { return fifo(op.SourcePath); }, "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upload u;
    std::atomic<bool> refuse{true};
    u.server->script(
        [&](const Context&, const Request& r, Reader*) -> std::optional<Outcome<Response>> {
          if (r.Operation == PutWindow && refuse) {
            return fail(Error::New("connect Zarar endpoint: refused"));
          }
          return std::nullopt;
        });
    // Stopped where a previous process left it: captured and between two windows, or not yet
    // captured at all (a worker never starts under an ended context).
    Context ended = Context::Background().withCancel();
    ended.cancel();
    Operation op =
        u.settled(u.begin(u.source(2500), c.captured ? Context::Background() : ended).OperationID);
    if (c.captured) {
      ASSERT_EQ(op.State, "failed");
      op.State = "ready";
      op.LastError.clear();
      ASSERT_OK(u.m->store().save(op));
    }
    refuse = false;
    const std::string planted = c.plant(u, op);

    ASSERT_OK(u.m->Resume(Context::Background()));
    op = u.settled(op.OperationID);
    // A reader that waits on the FIFO is let go, so that a failure does not hang the suite.
    if (int w = ::open(planted.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); w >= 0) ::close(w);
    EXPECT_EQ(op.State, c.state);
    EXPECT_EQ(op.LastError, (c.captured ? "Zarar spool payload unavailable: " : "") + planted +
                                " is not a regular file");
    EXPECT_EQ(u.server->windows().size(), c.captured ? 1u : 0u) << "a window was sent";
  }
}

// Answers that would make the record say what is not so (a quote without the revision it stands
// at, a publication that did not happen, bytes acknowledged that were never sent) fail their step
// and leave the record as it was, so that a retry against a sound server finishes.
TEST(RunPutTest, UntruthfulAnswersNeverReachTheRecord) {
  struct Case {
    std::string name;
    std::string_view operation;  // the first request of it gets `lie`
    std::function<Response(const Request&)> lie;
    std::string want;
    std::int64_t bytesHave;  // what the record keeps
    std::string retriedAs;
    PutWindows windows;  // every window sent, the retry's included
  };
  auto commitAnswer = [](std::string state, std::int64_t revision) {
    return [=](const Request& r) { return FakeServer::answer(r, 2500, revision, state); };
  };
  auto discovery = [](std::int64_t revision) {
    return [=](const Request& r) {
      Response answer = FakeServer::answer(r, 0, revision, "awaiting_confirmation");
      answer.Result->Identity =
          Identity{kPutRepo, "docs/big.bin", Uuid::random().str(), 2500, std::string(64, 'a')};
      answer.Result->GenerationID = answer.Result->Identity->GenerationID;
      return answer;
    };
  };
  const PutWindows all{{0, 1000}, {1000, 1000}, {2000, 500}};
  const Case cases[] = {
      {"a discovery without a revision",
       GetDiscover,
       discovery(0),
       "Zarar discovery returned no revision",
       0,
       "quoting",
       {}},
      {"a discovery at a negative revision",
       GetDiscover,
       discovery(-4),
       "Zarar discovery returned no revision",
       0,
       "quoting",
       {}},
      {"a commit answered while still committing", PutCommit, commitAnswer("committing", 0),
       "Zarar commit was not published", 2500, "committing", all},
      {"a commit still committing with a revision", PutCommit, commitAnswer("committing", 9),
       "Zarar commit was not published", 2500, "committing", all},
      {"a publication without a revision", PutCommit, commitAnswer("published", 0),
       "Zarar commit was not published", 2500, "committing", all},
      {"a window acknowledged one byte beyond what was sent",
       PutWindow,
       [](const Request& r) { return FakeServer::answer(r, 1001); },
       "Zarar window acknowledged beyond the bytes sent",
       0,
       "ready",
       {{0, 1000}, {0, 1000}, {1000, 1000}, {2000, 500}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upload u;
    std::atomic<bool> lied{false};
    u.server->script(
        [&](const Context&, const Request& r, Reader*) -> std::optional<Outcome<Response>> {
          if (r.Operation == c.operation && !lied.exchange(true)) return c.lie(r);
          if (r.Operation == GetDiscover) return discovery(7)(r);
          return std::nullopt;
        });
    std::string id;
    if (c.operation == GetDiscover) {
      Outcome<Operation> begun = u.m->BeginGetTarget(Context::Background(), kServer, kPutRepo,
                                                     "docs/big.bin", 3, u.dir / "out.bin");
      ASSERT_TRUE(begun) << begun.error().message();
      id = begun->OperationID;
    } else {
      id = u.begin(u.source(2500)).OperationID;
    }
    Operation op = u.settled(id);
    EXPECT_EQ(op.State, "failed");
    EXPECT_EQ(op.LastError, c.want);
    EXPECT_EQ(op.BytesHave, c.bytesHave);
    EXPECT_EQ(op.PublishedRevision, 0);

    op = u.retry(id, c.retriedAs);
    EXPECT_EQ(u.server->windows(), c.windows);
    if (c.operation == GetDiscover) {
      EXPECT_EQ(op.State, "awaiting_confirmation");
      EXPECT_EQ(op.Revision, 7);
      continue;
    }
    EXPECT_EQ(op.State, "published");
    EXPECT_EQ(op.PublishedRevision, 7);
    EXPECT_TRUE(u.server->stored() == u.data) << "the server holds other bytes";
    int commits = 0;
    for (const FakeServer::Seen& s : u.server->seen()) commits += s.operation == PutCommit;
    EXPECT_EQ(commits, c.operation == PutCommit ? 2 : 1);
  }
}

TEST(ResumeTest, APublishedUploadLosesItsSpoolCopyAndKeepsItsRecord) {
  Upload u;
  u.deps.SpoolCandidates = [&](const std::string&) -> Outcome<std::vector<spoolCandidate>> {
    return std::vector<spoolCandidate>{{u.dir / "spool", "vol", "dev", 1LL << 40}};
  };
  u.open();
  u.server->script(
      [&](const Context&, const Request& r, Reader*) -> std::optional<Outcome<Response>> {
        if (r.Operation == PutCommit) return fail(Error::New("commit answer lost"));
        return std::nullopt;
      });
  Operation op = u.settled(u.begin(u.source(2500)).OperationID);
  ASSERT_EQ(op.State, "failed");
  // As a process that ended after the published record was saved, before its clean-up.
  op.State = "published";
  op.PublishedRevision = 7;
  op.LastError.clear();
  ASSERT_OK(u.m->store().save(op));
  const std::string record = testing::readFile(u.m->store().statePath(op.OperationID));
  ASSERT_TRUE(std::filesystem::exists(u.m->store().spoolPath(op)));

  ASSERT_OK(u.m->Resume(Context::Background()));
  EXPECT_FALSE(std::filesystem::exists(u.m->store().spoolPath(op)));
  EXPECT_FALSE(std::filesystem::exists(u.m->store().spoolDir(op)))
      << "the empty spool directory stayed";
  EXPECT_EQ(testing::readFile(u.m->store().statePath(op.OperationID)), record);
  EXPECT_FALSE(u.m->running(op.OperationID));
}

}  // namespace
}  // namespace vantle::zarar
