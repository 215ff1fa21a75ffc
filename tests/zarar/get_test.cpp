/*
 * Drives downloads through a Manager against an in-process server, from the quote over
 * confirmation, windows and digest check to the rename and the release. The fixture hands the
 * manager a FakeGetServer through deps.TransportFor, and the fake logs the requests it gets, so
 * tests can compare their exact order. A test either walks the path from quoted() to ConfirmGet,
 * or saves a record with stored() as an earlier process would have left it and continues from
 * there. Downloads run on worker threads, so results are read through waitFor, which wants the
 * worker idle. Changed dependencies are followed by open(), which puts a new manager over the same
 * stored records.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "base/uuid.h"
#include "ssh/session.h"
#include "support/ok.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "zarar/manager.h"

namespace vantle::zarar {
namespace {

using namespace std::chrono_literals;
using testing::modeOf;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Lower case matters: the same ID in capitals is one of the refused targets below.
constexpr const char* kRepo = "0b8c4d36-4a1f-4f0e-9d52-7a4c1e2b9f10";
constexpr const char* kPath = "docs/a.bin";

// Gives the same bytes for the same size, varying with the position: index 0 gives 0, and index 1
// gives 2654435761 >> 13 = 324027, whose low byte is 0xBB. Bytes stored at a wrong offset
// therefore spoil the comparison.
std::string patternContent(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; i++) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone. An lstat that
// fails for whatever reason counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A server that answers like a sound one: discovery names `identity`, windows come from
// `content`. Tests bend single answers through the public knobs and see every request sent.
class FakeGetServer final : public Exchanger {
 public:
  // The public members are read by worker threads without a lock; mu_ guards the request log
  // alone. Change them while no worker is running, or from inside the hook.
  std::string content;
  Identity identity;
  // Differs from the 3 that quoted() asks for, so a test can tell which of the two a request
  // carries.
  std::int64_t revision = 7;
  // What discovery answers instead of `identity`; nullopt for no identity at all.
  std::optional<std::optional<Identity>> discovered;
  // The state a release answers with; a value such as "materializing" leaves the release
  // unconfirmed.
  std::string releaseState = "local";
  // Runs before each answer; an error is returned instead of the answer.
  std::function<Error(const Context&, const Request&)> before;

  // A given `sha` replaces the real digest, which makes a server whose bytes do not match the
  // identity it announces.
  explicit FakeGetServer(std::string bytes, std::string sha = "") : content(std::move(bytes)) {
    identity = {kRepo, kPath, Uuid::random().str(), static_cast<std::int64_t>(content.size()),
                sha.empty() ? sha256Hex(content) : sha};
  }

  // Validates, logs, runs the hook and then answers, in that order. An invalid request is thus
  // refused before it reaches the log, while one that the hook fails is still in it.
  Outcome<Response> Do(const Context& ctx, const Request& req, Reader*,
                       const std::vector<Writer*>& receivers) const override {
    if (Error err = req.Validate()) return fail(err);
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    }
    // Runs after the lock is released, so a hook may itself look at seen() or trace() without a
    // deadlock.
    if (before) {
      if (Error err = before(ctx, req)) return fail(err);
    }
    Response r{.Schema = std::string(Schema),
               .RequestID = req.RequestID,
               .Operation = req.Operation,
               .Status = std::string(StatusOK),
               .Result = Result{}};
    Result& res = *r.Result;
    res.GenerationID = identity.GenerationID;
    // GET_QUOTE matches none of these branches: its answer is a plain OK with the generation,
    // which is enough when the record already holds the identity.
    if (req.Operation == GetDiscover) {
      res.Revision = revision;
      res.Identity = discovered ? *discovered : identity;
    } else if (req.Operation == GetWindow) {
      if (receivers.size() != 1) return fail(Error::New("window without receiver"));
      // substr cuts the view at the end of the content and throws for an offset beyond it.
      std::string_view bytes = std::string_view(content).substr(
          static_cast<std::size_t>(req.Offset), static_cast<std::size_t>(req.PayloadSize));
      if (Error err = receivers[0]->write(bytes)) return fail(err);
      res.Offset = req.Offset;
      res.PayloadSize = req.PayloadSize;
    } else if (req.Operation == GetRelease) {
      res.State = releaseState;
    }
    return r;
  }

  // Returns a copy taken under the lock, so a caller can walk it while a worker adds to the log.
  std::vector<Request> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // "OPERATION" or "GET_WINDOW@offset+size" per request, in order.
  std::vector<std::string> trace() const {
    std::vector<std::string> out;
    for (const Request& r : seen()) {
      out.push_back(r.Operation == GetWindow
                        ? fmt::format("{}@{}+{}", r.Operation, r.Offset, r.PayloadSize)
                        : r.Operation);
    }
    return out;
  }
  // Starts a new trace, so that a later comparison covers just the requests of the next run.
  void forget() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  // Both are mutable because Do() is const and still has to log.
  mutable std::mutex mu_;
  mutable std::vector<Request> seen_;
};

class GetTest : public ::testing::Test {
 protected:
  // 2500 bytes with windows of 1000 make two full windows and a short one of 500, so the usual run
  // covers both kinds.
  void SetUp() override { useServer(std::make_shared<FakeGetServer>(patternContent(2500))); }

  void useServer(std::shared_ptr<FakeGetServer> s) {
    server = std::move(s);
    // Looks up `server` when a transport is asked for, and shares ownership of the fake with
    // whoever receives it.
    deps.TransportFor = [this](const foundation::Profile&) -> Outcome<std::shared_ptr<Exchanger>> {
      return std::shared_ptr<Exchanger>(server);
    };
    open();
  }

  // A manager over the same root from `deps`, in place of the last one (whose workers end
  // first).
  void open() {
    // Ends the old manager before NewManager opens the same root, so two of them never work on the
    // same records.
    m.reset();
    foundation::Profile p;
    p.ServerID = "realm";
    auto made = NewManager(dir / "ops", {p}, deps);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    m = std::move(*made);
    // A fixed size keeps the offsets in the traces predictable. It is set anew for each manager,
    // so a test that wants another size has to set it after open().
    m->WindowSize = 1000;
  }

  // Lies two levels deep in directories that SetUp does not make, so a download has to create them
  // itself.
  std::string destination() const { return dir / "out/sub/a.bin"; }

  // Waits (bounded) until the stored record is in one of the states, and returns it.
  Operation waitFor(const std::string& id, std::vector<std::string_view> states) {
    auto end = SteadyClock::now() + 30s;
    Outcome<Operation> op = m->Get(id);
    while (SteadyClock::now() < end) {
      // Idle first, then read: a record read before the worker ended may be stale.
      bool idle = !m->running(id);
      op = m->Get(id);
      if (idle && op && std::find(states.begin(), states.end(), op->State) != states.end()) {
        return *op;
      }
      std::this_thread::sleep_for(2ms);
    }
    // Records the failure without leaving the function, so the caller still gets the last record
    // read, or an empty one if reading failed.
    ADD_FAILURE() << "operation still " << (op ? op->State : op.error().message());
    return op ? *op : Operation{};
  }

  // Asks for revision 3 and waits for either outcome, so tests of failing quotes can use it as
  // well.
  Operation quoted() {
    auto op = m->BeginGetTarget(Context::Background(), "realm", kRepo, kPath, 3, destination());
    EXPECT_TRUE(op.has_value()) << op.error().message();
    return waitFor(op->OperationID, {state::AwaitingConfirmation, state::Failed});
  }

  // A confirmed download as a previous process left it: `have` bytes vouched for.
  Operation stored(std::string_view st, std::int64_t have) {
    // Saved straight to the store, past the checks of BeginGetTarget and with no worker started.
    // `have` is a mere claim: a test that needs the partial file or the destination writes it
    // itself.
    Operation op{
        .Schema = std::string(OperationSchema),
        .OperationID = Uuid::random().str(),
        .ServerID = "realm",
        .Direction = std::string(DirectionGet),
        .LogicalRepoID = kRepo,
        .LogicalPath = kPath,
        .GenerationID = server->identity.GenerationID,
        .Identity = server->identity,
        .Revision = 7,
        .DestinationPath = destination(),
        .State = std::string(st),
        .BytesHave = have,
        .CreatedAt = "2026-12-16T01:00:00Z",
    };
    // Has to be the name the manager derives on its own: the destination, a fixed infix and the
    // operation ID.
    op.PartialPath = op.DestinationPath + ".vantle-zarar-" + op.OperationID + ".partial";
    // A token exists from the confirmation on. A record stored as failed gets one too, which makes
    // it look like a download that failed after it was confirmed.
    if (st != state::Quoting && st != state::AwaitingConfirmation) {
      op.ConfirmationToken = Uuid::random().str();
    }
    Error err = m->store().save(op);
    EXPECT_FALSE(err) << err.message();
    return op;
  }

  TempDir dir;
  std::shared_ptr<FakeGetServer> server;
  Dependencies deps;
  // Last of the members, so it is destroyed first, while the server, the dependencies and the
  // directory are still there.
  std::unique_ptr<Manager> m;
};

TEST_F(GetTest, RefusedTargetsSaveNothing) {
  std::string taken = dir.file("taken", "mine");
  // Each row spoils one thing: an existing destination, a relative destination, revision 0, a
  // repository ID in capitals, an unknown server.
  struct Case {
    std::string server, repo, destination;
    std::int64_t revision;
    std::string want;
  } cases[] = {
      {"realm", kRepo, taken, 3, "Zarar destination already exists"},
      {"realm", kRepo, "out/a.bin", 3, "Zarar GET target is invalid"},
      {"realm", kRepo, destination(), 0, "Zarar GET target is invalid"},
      {"realm", "0B8C4D36-4A1F-4F0E-9D52-7A4C1E2B9F10", destination(), 3,
       "Zarar GET target is invalid"},
      {"elsewhere", kRepo, destination(), 3, "Zarar server profile \"elsewhere\" is unavailable"},
  };
  for (const Case& c : cases) {
    auto op = m->BeginGetTarget(Context::Background(), c.server, c.repo, kPath, c.revision,
                                c.destination);
    // A success turns into "ok", which is no row's expected text, so it fails the comparison too.
    EXPECT_EQ(op ? "ok" : op.error().message(), c.want);
  }
  // Each refusal comes before a record is saved or a request is sent, so neither the store nor the
  // log holds anything.
  auto all = m->List();
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
  EXPECT_TRUE(server->seen().empty());
  EXPECT_EQ(readFile(taken), "mine");
}

TEST_F(GetTest, QuoteThenConfirmDownloadsInWindows) {
  Operation q = quoted();
  ASSERT_EQ(q.State, state::AwaitingConfirmation) << q.LastError;
  ASSERT_TRUE(q.Identity.has_value());
  EXPECT_EQ(*q.Identity, server->identity);
  EXPECT_EQ(q.GenerationID, server->identity.GenerationID);
  EXPECT_EQ(q.Revision, 7) << "the revision discovery reports replaces the one asked for";
  EXPECT_EQ(q.PartialPath, destination() + ".vantle-zarar-" + q.OperationID + ".partial");
  EXPECT_FALSE(exists(dir / "out")) << "nothing is written before the confirmation";

  // Every save of a window finds its bytes already in the partial file.
  std::vector<std::string> mismatches;
  deps.OnChange = [&](const Operation& op) {
    // Saves with no bytes yet are passed over, since the partial file need not exist at that
    // point.
    if (op.State != state::Materializing || op.BytesHave == 0) return;
    struct stat st {};
    // A record saying 1000 needs a file of at least 1000 bytes. If the record ran ahead of the
    // file, a crash in between would leave it vouching for bytes that are not there.
    if (::stat(op.PartialPath.c_str(), &st) != 0 || st.st_size < op.BytesHave) {
      mismatches.push_back(std::to_string(op.BytesHave));
    }
  };
  // The new manager gets the hook and finds the quote in the store, so the confirmation does not
  // depend on the manager that made the quote.
  open();
  auto confirmed = m->ConfirmGet(Context::Background(), q.OperationID);
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().message();
  EXPECT_EQ(confirmed->State, state::Materializing);
  EXPECT_TRUE(isCanonicalUUID(confirmed->ConfirmationToken));

  Operation done = waitFor(q.OperationID, {state::Local, state::Failed});
  ASSERT_EQ(done.State, state::Local) << done.LastError;
  EXPECT_EQ(done.BytesHave, 2500);
  EXPECT_EQ(readFile(destination()), server->content);
  EXPECT_EQ(modeOf(destination()), 0600u);
  EXPECT_EQ(modeOf(dir / "out"), 0700u);
  EXPECT_EQ(modeOf(dir / "out/sub"), 0700u);
  EXPECT_FALSE(exists(done.PartialPath));
  EXPECT_TRUE(mismatches.empty());

  EXPECT_EQ(server->trace(),
            (std::vector<std::string>{"GET_DISCOVER", "GET_WINDOW@0+1000", "GET_WINDOW@1000+1000",
                                      "GET_WINDOW@2000+500", "GET_RELEASE"}));
  for (const Request& r : server->seen()) {
    // Discovery carries the 3 the caller named; the later requests carry the 7 it reported.
    EXPECT_EQ(r.Revision, r.Operation == GetDiscover ? 3 : 7) << r.Operation;
    if (r.Operation == GetWindow || r.Operation == GetRelease) {
      // The operation ID doubles as the transfer ID, and the token from the confirmation goes with
      // each window and with the release.
      EXPECT_EQ(r.TransferID, q.OperationID);
      EXPECT_EQ(r.ConfirmationToken, confirmed->ConfirmationToken);
    }
  }
}

// With the default window size the windows adapt (here on a scaled-down schedule of 1000 to
// 8000 bytes, each window taking a second of the test's clock): they double while fast, and one
// that the connection loses above the first size comes again at half the size, which then stays
// the largest.
TEST_F(GetTest, AdaptiveWindowsGrowAndHalveAfterALostWindow) {
  // The size fits the schedule: 1000 + 2000 + 4000 bring the offset to 7000, the window of 8000 is
  // lost there, and three of 4000 cover the remaining 12000.
  useServer(std::make_shared<FakeGetServer>(patternContent(19000)));
  // Atomic because the hook advances it on the worker's thread. No real time enters the
  // measurement.
  std::atomic<std::int64_t> nanos{0};
  deps.windows = WindowPolicy{
      .first = 1000, .max = 8000, .now = [&] { return SteadyClock::time_point(Duration(nanos)); }};
  server->before = [&](const Context&, const Request& r) -> Error {
    if (r.Operation != GetWindow) return {};
    // Counted before the answer, so each window, including the lost one, seems to take exactly one
    // second whatever its size.
    nanos += Duration(1s).count();
    if (r.PayloadSize > 4000) {
      // The ssh::TransportFailure payload marks the error as a lost connection, the case in which
      // the same run asks again with a smaller window.
      return Error::WithPayload("Zarar session failed: connection lost", ssh::TransportFailure{});
    }
    return {};
  };
  Operation q = quoted();
  open();
  // Has to follow open(), which sets a fixed 1000; windows adapt when the size is the default.
  m->WindowSize = DefaultWindowSize;
  ASSERT_TRUE(m->ConfirmGet(Context::Background(), q.OperationID));
  Operation done = waitFor(q.OperationID, {state::Local, state::Failed});
  ASSERT_EQ(done.State, state::Local) << done.LastError;
  EXPECT_EQ(readFile(destination()), server->content);
  EXPECT_EQ(server->trace(),
            (std::vector<std::string>{"GET_DISCOVER", "GET_WINDOW@0+1000", "GET_WINDOW@1000+2000",
                                      "GET_WINDOW@3000+4000", "GET_WINDOW@7000+8000",
                                      "GET_WINDOW@7000+4000", "GET_WINDOW@11000+4000",
                                      "GET_WINDOW@15000+4000", "GET_RELEASE"}));
}

TEST_F(GetTest, DiscoveryWithoutIdentityFailsTheQuote) {
  // The outer optional is set and the inner one is empty. Assigning std::nullopt would clear the
  // outer one instead, and the fake would answer with its normal identity.
  server->discovered = std::optional<Identity>();
  Operation q = quoted();
  EXPECT_EQ(q.State, state::Failed);
  EXPECT_EQ(q.LastError, "Zarar discovery returned no identity");
}

// The record can only hold the identity of the file it asked for; any other answer fails the
// quote visibly instead of leaving it "quoting" or fetching the wrong file.
TEST_F(GetTest, DiscoveryNamingAnotherFileFailsTheQuote) {
  struct Case {
    std::string name;
    std::function<void(Identity&)> bend;
    std::string want;
  } cases[] = {
      {"other repository", [](Identity& id) { id.LogicalRepoID = Uuid::random().str(); },
       "Zarar discovery returned the identity of another file: repository"},
      {"other path", [](Identity& id) { id.LogicalPath = "docs/b.bin"; },
       "Zarar discovery returned the identity of another file: repository \"" + std::string(kRepo) +
           "\" path \"docs/b.bin\""},
      {"invalid digest", [](Identity& id) { id.SHA256 = std::string(64, 'E'); },
       "Zarar discovery returned an invalid identity: sha256 must be 64 lowercase hexadecimal "
       "characters"},
      {"no generation", [](Identity& id) { id.GenerationID.clear(); },
       "Zarar discovery returned an invalid identity: generation_id must be a canonical UUID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bends a copy, so server->identity stays right for the retry at the end of the case.
    Identity bent = server->identity;
    c.bend(bent);
    server->discovered = std::optional<Identity>(bent);
    server->forget();
    Operation q = quoted();
    EXPECT_EQ(q.State, state::Failed);
    // Compares just the beginning, because the first case puts a random repository ID into the
    // rest of the message.
    EXPECT_TRUE(q.LastError.starts_with(c.want)) << q.LastError;
    // Nothing of the rejected answer is kept in the record, so the retry below has to begin with
    // discovery again.
    EXPECT_FALSE(q.Identity.has_value());
    EXPECT_TRUE(q.GenerationID.empty());
    EXPECT_EQ(server->trace(), std::vector<std::string>{"GET_DISCOVER"});

    // A failed quote offers nothing to confirm, even though the operation exists.
    auto refused = m->ConfirmGet(Context::Background(), q.OperationID);
    EXPECT_EQ(refused ? "ok" : refused.error().message(), "Zarar GET is not awaiting confirmation");

    // Once the server answers for the right file, a retry quotes again from discovery.
    server->discovered.reset();
    auto retried = m->Retry(Context::Background(), q.OperationID);
    ASSERT_TRUE(retried.has_value()) << retried.error().message();
    EXPECT_EQ(retried->State, state::Quoting);
    Operation again = waitFor(q.OperationID, {state::AwaitingConfirmation, state::Failed});
    EXPECT_EQ(again.State, state::AwaitingConfirmation) << again.LastError;
    EXPECT_TRUE(again.LastError.empty());
    EXPECT_FALSE(exists(destination()));
  }
}

TEST_F(GetTest, RetriedQuoteWithAKnownIdentityAsksOnlyForAQuote) {
  // Stored as quoting and then turned into a failure, because stored() would give a failed record
  // a confirmation token, and this one has to look as if it was never confirmed.
  Operation op = stored(state::Quoting, 0);
  op.State = std::string(state::Failed);
  op.LastError = "connect Zarar endpoint: refused";
  ASSERT_OK(m->store().save(op));
  auto retried = m->Retry(Context::Background(), op.OperationID);
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_EQ(retried->State, state::Quoting);
  Operation q = waitFor(op.OperationID, {state::AwaitingConfirmation, state::Failed});
  EXPECT_EQ(q.State, state::AwaitingConfirmation) << q.LastError;
  EXPECT_TRUE(q.LastError.empty());
  EXPECT_EQ(*q.Identity, server->identity);
  // The record already names the file, its generation and its revision, so discovery is left out.
  EXPECT_EQ(server->trace(), std::vector<std::string>{"GET_QUOTE"});
  EXPECT_EQ(server->seen()[0].Revision, 7);
}

TEST_F(GetTest, ConfirmationNeedsAQuoteAndRoom) {
  // No worker runs for this record, so it stays in the quoting state while the confirmation is
  // tried.
  Operation quoting = stored(state::Quoting, 0);
  auto early = m->ConfirmGet(Context::Background(), quoting.OperationID);
  EXPECT_EQ(early ? "ok" : early.error().message(), "Zarar GET is not awaiting confirmation");

  // The confirmation wants room for the file's 2500 bytes and a safety margin of 67108864 bytes
  // (64 MiB), so even a small file is refused on a disk of this size.
  testing::SmallDisk disk(dir / "out", 4);
  // Where such a disk cannot be set up, the rest of the test is skipped with the reason given.
  if (!disk.refusal().empty()) GTEST_SKIP() << disk.refusal();
  Operation waiting = stored(state::AwaitingConfirmation, 0);
  auto full = m->ConfirmGet(Context::Background(), waiting.OperationID);
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().message().starts_with("insufficient space for Zarar: available="))
      << full.error().message();
  // The available figure depends on the file system, so the text is checked before and after it.
  EXPECT_TRUE(full.error().message().ends_with(" required=2500 safety=67108864"))
      << full.error().message();
  // The refusal leaves the quote as it was: still waiting, without a token, and without a request
  // to the server. That is why the same operation can be confirmed once there is room.
  auto kept = m->Get(waiting.OperationID);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->State, state::AwaitingConfirmation);
  EXPECT_TRUE(kept->ConfirmationToken.empty());
  EXPECT_TRUE(server->seen().empty());

  disk.resize(80);
  auto roomy = m->ConfirmGet(Context::Background(), waiting.OperationID);
  ASSERT_TRUE(roomy.has_value()) << roomy.error().message();
  EXPECT_EQ(waitFor(waiting.OperationID, {state::Local, state::Failed}).State, state::Local);
  EXPECT_EQ(readFile(destination()), server->content);
}

// A new run trusts only the bytes the record vouches for.
TEST_F(GetTest, PartialFileIsCutBackToTheDurableLength) {
  struct Case {
    std::string name;
    std::string partial;
    std::string wantState, wantError;
    std::vector<std::string> wantTrace;
  } cases[] = {
      {"10 bytes beyond",
       server->content.substr(0, 1000) + std::string(10, 'x'),
       "local",
       "",
       {"GET_WINDOW@1000+1000", "GET_WINDOW@2000+500", "GET_RELEASE"}},
      {"10 bytes short",
       server->content.substr(0, 990),
       "failed",
       "Zarar GET partial is shorter than durable state",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears away the destination or partial file of the case before.
    std::filesystem::remove_all(dir / "out");
    server->forget();
    // The record vouches for 1000 bytes. With 1010 in the file, the ten extra are cut off and the
    // download goes on at offset 1000; with 990 there is a gap that the record denies, so the run
    // fails before it sends a request.
    Operation op = stored(state::Materializing, 1000);
    writeFile(op.PartialPath, c.partial);
    ::chmod(op.PartialPath.c_str(), 0600);
    ASSERT_OK(m->Resume(Context::Background()));
    Operation end = waitFor(op.OperationID, {state::Local, state::Failed});
    EXPECT_EQ(end.State, c.wantState);
    EXPECT_EQ(end.LastError, c.wantError);
    EXPECT_EQ(server->trace(), c.wantTrace);
    if (end.State == state::Local) {
      EXPECT_EQ(readFile(destination()), server->content);
    } else {
      // The failure changes neither side: the record still says 1000 and the file keeps its 990
      // bytes.
      EXPECT_EQ(end.BytesHave, 1000);
      EXPECT_EQ(readFile(op.PartialPath), c.partial);
    }
  }
}

// The destination's directory may be shared, sticky and world-writable: whatever someone put
// under the partial file's name there is never adopted (it would become the user's download with
// that someone's owner and mode), nor written through, nor waited on.
TEST_F(GetTest, AFilePlantedUnderThePartialsNameIsNeverAdopted) {
  const std::string shared = dir / "out/sub";
  std::filesystem::create_directories(shared);
  // Set with chmod, as the umask would take bits away from a mode given at creation.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  struct Case {
    std::string name;
    std::function<void(const std::string& partial)> plant;
    std::string refusal;  // after the path
    // Giving a file to another user takes root, so these cases are passed over in other runs.
    bool rootOnly = false;
  };
  const std::string planted = "planted by someone else";
  auto file = [&](mode_t mode, uid_t owner) {
    // Captures by copy: the returned function runs long after file() has ended, when references to
    // `mode` and `owner` would dangle.
    return [=, this](const std::string& partial) {
      writeFile(partial, planted);
      ASSERT_EQ(::chmod(partial.c_str(), mode), 0);
      if (owner != ::geteuid()) {
        ASSERT_EQ(::chown(partial.c_str(), owner, owner), 0);
      }
    };
  };
  // The third case is wrong in both owner and mode, and its expected message shows that the owner
  // is reported first. The linked cases point at files kept elsewhere, which a run writing through
  // the name would damage.
  const Case cases[] = {
      {"a file anyone may write", file(0666, ::geteuid()), " has mode 0666"},
      {"another user's file", file(0600, 65534), " is owned by uid 65534", true},
      {"another user's file anyone may write", file(0666, 65534), " is owned by uid 65534", true},
      {"a second name of a file of ours",
       [&](const std::string& partial) {
         const std::string elsewhere = dir.file("elsewhere", planted, 0600);
         ASSERT_EQ(::link(elsewhere.c_str(), partial.c_str()), 0);
       },
       " has 2 links"},
      {"a link to a file of ours",
       [&](const std::string& partial) {
         const std::string elsewhere = dir.file("linked", planted, 0600);
         ASSERT_EQ(::symlink(elsewhere.c_str(), partial.c_str()), 0);
       },
       " is not a regular file"},
      {"a FIFO", [](const std::string& partial) { ASSERT_EQ(::mkfifo(partial.c_str(), 0600), 0); },
       " is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rootOnly && ::geteuid() != 0) continue;
    server->forget();
    // No bytes are vouched for yet, so the run could start afresh, and still it must not take over
    // or empty what it finds under the name.
    Operation op = stored(state::Materializing, 0);
    c.plant(op.PartialPath);
    ASSERT_OK(m->Resume(Context::Background()));
    Operation end = waitFor(op.OperationID, {state::Local, state::Failed});
    const std::string refusal = op.PartialPath + c.refusal;
    EXPECT_EQ(end.State, state::Failed);
    // A wrong file type is reported bare; a wrong owner, mode or link count comes behind the
    // privacy message.
    EXPECT_EQ(end.LastError, c.refusal.ends_with("regular file")
                                 ? refusal
                                 : "path is not private to the current user: " + refusal);
    EXPECT_FALSE(exists(destination()));
    EXPECT_TRUE(server->seen().empty()) << "a window was asked for";
    // Reading a FIFO without a writer would block. For the two links, the read goes through to the
    // file elsewhere and shows that it was left alone.
    if (!c.name.starts_with("a FIFO")) {
      EXPECT_EQ(readFile(op.PartialPath), planted);
    }
    ::unlink(op.PartialPath.c_str());
  }

  // A partial file that this program made is taken up, and becomes the destination owner-only.
  Operation op = stored(state::AwaitingConfirmation, 0);
  // The directory is still shared and world-writable here, so the refusals above came from the
  // planted files and not from the directory.
  ASSERT_TRUE(m->ConfirmGet(Context::Background(), op.OperationID).has_value());
  Operation done = waitFor(op.OperationID, {state::Local, state::Failed});
  EXPECT_EQ(done.State, state::Local) << done.LastError;
  EXPECT_EQ(readFile(destination()), server->content);
  EXPECT_EQ(modeOf(destination()), 0600u);
}

TEST_F(GetTest, CancelledRunKeepsItsProgressAndResumes) {
  Context ctx = Context::Background().withCancel();
  // The captured copy shares its cancellation with the context given to ConfirmGet, so cancelling
  // it here stops the run that is making this request.
  server->before = [ctx](const Context& call, const Request& r) -> Error {
    // Offset 1000 is the second window, asked for when the first has been saved; that leaves
    // exactly 1000 bytes of progress to keep.
    if (r.Operation == GetWindow && r.Offset == 1000) {
      ctx.cancel();
      return call.err();
    }
    return {};
  };
  Operation op = stored(state::AwaitingConfirmation, 0);
  ASSERT_TRUE(m->ConfirmGet(ctx, op.OperationID).has_value());
  // Materializing is also the state of a running download; it means a stopped one here because
  // waitFor wants the worker idle as well.
  Operation stopped = waitFor(op.OperationID, {state::Materializing, state::Failed});
  EXPECT_EQ(stopped.State, state::Materializing);
  EXPECT_EQ(stopped.BytesHave, 1000) << fmt::format("{}", fmt::join(server->trace(), " "));
  // A cancellation is no failure: the state stays, no error is recorded, and Resume can take the
  // operation up without a Retry.
  EXPECT_TRUE(stopped.LastError.empty());

  server->before = nullptr;
  server->forget();
  ASSERT_OK(m->Resume(Context::Background()));
  Operation done = waitFor(op.OperationID, {state::Local, state::Failed});
  EXPECT_EQ(done.State, state::Local) << done.LastError;
  EXPECT_EQ(readFile(destination()), server->content);
  EXPECT_EQ(server->trace(), (std::vector<std::string>{"GET_WINDOW@1000+1000",
                                                       "GET_WINDOW@2000+500", "GET_RELEASE"}));
}

// A run that ended between the rename and its last save: the destination holds the content
// and the partial file is gone.
TEST_F(GetTest, CompletedDownloadIsReleasedAgainOnResume) {
  struct Case {
    std::string name;
    std::string destinationContent;
    std::string wantState, wantError;
    std::vector<std::string> wantTrace;
  } cases[] = {
      {"ours", server->content, "local", "", {"GET_RELEASE"}},
      {"someone else's",
       "theirs",
       "failed",
       "Zarar destination conflicts with completed transfer",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->forget();
    // The record claims all 2500 bytes, but there is no partial file, so the destination's content
    // has to decide. If it matches the identity, just the release is left to do; if not, the file
    // belongs to someone else and stays untouched.
    Operation op = stored(state::Verifying, 2500);
    writeFile(destination(), c.destinationContent);
    ASSERT_OK(m->Resume(Context::Background()));
    Operation end = waitFor(op.OperationID, {state::Local, state::Failed});
    EXPECT_EQ(end.State, c.wantState);
    EXPECT_EQ(end.LastError, c.wantError);
    EXPECT_EQ(server->trace(), c.wantTrace);
    EXPECT_EQ(readFile(destination()), c.destinationContent);
    EXPECT_FALSE(exists(op.PartialPath));
    std::filesystem::remove(destination());
  }
}

// The same, with a real kill: the process dies right after the rename was made durable.
TEST_F(GetTest, KilledAfterTheRenameFinishesWithTheReleaseOnly) {
  Operation op = stored(state::AwaitingConfirmation, 0);
  // The child works on its own copy of the manager and the fake server, while the store and the
  // files on disk are shared. Its requests never show up in the parent's log.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it neither returns into gtest nor runs destructors and exit
  // handlers that belong to the parent.
  if (pid == 0) {
    ::setenv("VANTLE_TEST_CRASH", "a.bin:after-rename", 1);
    if (m->ConfirmGet(Context::Background(), op.OperationID)) {
      // The download runs on a worker thread that would end with the process, so the child waits
      // for it, at most 3000 times 10 ms, or 30 seconds.
      for (int i = 0; i < 3000 && m->running(op.OperationID); i++) {
        std::this_thread::sleep_for(10ms);
      }
    }
    ::_exit(3);  // not killed: the parent reports it
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Death by SIGKILL shows that the crash point was reached; an exit with status 3 means the child
  // got past it or never came to it.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  auto left = m->Get(op.OperationID);
  ASSERT_TRUE(left.has_value());
  // The save that follows the rename never happened, so the record lags behind the files: the
  // destination is complete while the state is still verifying.
  EXPECT_EQ(left->State, state::Verifying);
  EXPECT_EQ(left->BytesHave, 2500);
  EXPECT_FALSE(exists(op.PartialPath));
  EXPECT_EQ(readFile(destination()), server->content);

  ASSERT_OK(m->Resume(Context::Background()));
  Operation done = waitFor(op.OperationID, {state::Local, state::Failed});
  EXPECT_EQ(done.State, state::Local) << done.LastError;
  EXPECT_EQ(server->trace(), std::vector<std::string>{"GET_RELEASE"});
}

TEST_F(GetTest, DestinationThatAppearsIsNeverOverwritten) {
  server->before = [this](const Context&, const Request& r) -> Error {
    // The file turns up after the confirmation has accepted the destination and before the second
    // window is answered, so a check made at the start cannot catch it.
    if (r.Operation == GetWindow && r.Offset == 1000) writeFile(destination(), "theirs");
    return {};
  };
  Operation op = stored(state::AwaitingConfirmation, 0);
  ASSERT_TRUE(m->ConfirmGet(Context::Background(), op.OperationID).has_value());
  Operation end = waitFor(op.OperationID, {state::Local, state::Failed});
  EXPECT_EQ(end.State, state::Failed);
  EXPECT_EQ(end.LastError, "Zarar destination appeared during download");
  EXPECT_EQ(readFile(destination()), "theirs");
  // The whole download is kept under the partial name, so nothing fetched is lost to the conflict.
  EXPECT_EQ(readFile(op.PartialPath), server->content);
  EXPECT_EQ(server->trace().back(), "GET_WINDOW@2000+500") << "no release";
}

TEST_F(GetTest, DigestMismatchIsFinalAndKeepsThePartialFile) {
  // The server sends its 2500 bytes faithfully but announces the digest of something else, so the
  // size is right and just the digest check can fail.
  useServer(std::make_shared<FakeGetServer>(patternContent(2500), sha256Hex("other")));
  Operation op = stored(state::AwaitingConfirmation, 0);
  ASSERT_TRUE(m->ConfirmGet(Context::Background(), op.OperationID).has_value());
  Operation end = waitFor(op.OperationID, {state::Local, state::Failed});
  EXPECT_EQ(end.State, state::Failed);
  EXPECT_EQ(end.LastError, "Zarar GET digest mismatch");
  EXPECT_EQ(end.BytesHave, 2500);

  server->forget();
  auto retried = m->Retry(Context::Background(), op.OperationID);
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  // The retry passes through the same state as a download, but with 2500 of 2500 bytes present
  // there is no window left to ask for.
  EXPECT_EQ(retried->State, state::Materializing);
  Operation again = waitFor(op.OperationID, {state::Local, state::Failed});
  EXPECT_EQ(again.LastError, "Zarar GET digest mismatch");
  EXPECT_TRUE(server->seen().empty()) << "a complete partial file is only verified again";
  EXPECT_EQ(readFile(op.PartialPath), server->content);
  EXPECT_FALSE(exists(destination()));
}

TEST_F(GetTest, UnconfirmedReleaseFailsAndARetryReleasesAgain) {
  // The release itself is answered with OK; it is the state inside the answer that does not
  // confirm it.
  server->releaseState = "materializing";
  Operation op = stored(state::AwaitingConfirmation, 0);
  ASSERT_TRUE(m->ConfirmGet(Context::Background(), op.OperationID).has_value());
  Operation end = waitFor(op.OperationID, {state::Local, state::Failed});
  EXPECT_EQ(end.State, state::Failed);
  EXPECT_EQ(end.LastError, "Zarar GET release not confirmed");
  // The rename comes before the release, so the file is already in place when the release fails.
  EXPECT_EQ(readFile(destination()), server->content) << "the destination stays";

  server->releaseState = "local";
  server->forget();
  auto retried = m->Retry(Context::Background(), op.OperationID);
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_EQ(retried->State, state::Materializing);
  EXPECT_TRUE(retried->LastError.empty());
  Operation done = waitFor(op.OperationID, {state::Local, state::Failed});
  EXPECT_EQ(done.State, state::Local) << done.LastError;
  // The retry finds the finished destination and repeats nothing but the release.
  EXPECT_EQ(server->trace(), std::vector<std::string>{"GET_RELEASE"});
}

TEST_F(GetTest, ReleaseFailureKeepsTheTransportError) {
  server->before = [](const Context&, const Request& r) -> Error {
    // Here the request itself fails, where the test above gets an answer with an unexpected state.
    if (r.Operation == GetRelease) return Error::New("connect Zarar endpoint: refused");
    return {};
  };
  Operation op = stored(state::AwaitingConfirmation, 0);
  ASSERT_TRUE(m->ConfirmGet(Context::Background(), op.OperationID).has_value());
  Operation end = waitFor(op.OperationID, {state::Local, state::Failed});
  // The transport's error follows the general message after a colon, so the record says why the
  // release was not confirmed.
  EXPECT_EQ(end.LastError, "Zarar GET release not confirmed: connect Zarar endpoint: refused");
}

TEST_F(GetTest, ResumeOfALocalDownloadRemovesItsLeftoverPartial) {
  Operation op = stored(state::Local, 2500);
  writeFile(destination(), server->content);
  writeFile(op.PartialPath, "left over");
  auto before = m->Get(op.OperationID);
  ASSERT_TRUE(before.has_value());
  // Checked right after the call without waitFor: the cleanup happens within Resume itself and no
  // worker is started.
  ASSERT_OK(m->Resume(Context::Background()));
  EXPECT_FALSE(exists(op.PartialPath));
  EXPECT_EQ(readFile(destination()), server->content);
  auto after = m->Get(op.OperationID);
  ASSERT_TRUE(after.has_value());
  // An unchanged time shows that the finished record was not saved again.
  EXPECT_EQ(after->UpdatedAt, before->UpdatedAt);
  EXPECT_FALSE(m->running(op.OperationID));
  EXPECT_TRUE(server->seen().empty());
}

TEST(DigestPathTest, DigestsWholeFilesAndReportsWhatItCouldNotRead) {
  TempDir dir;
  std::string content = patternContent(3 << 20);
  PathDigest d = digestPath(dir.file("f", content));
  EXPECT_FALSE(d.err);
  EXPECT_EQ(d.sha256, sha256Hex(content));
  EXPECT_EQ(d.bytes, static_cast<std::int64_t>(content.size()));

  PathDigest missing = digestPath(dir / "missing");
  EXPECT_TRUE(missing.err);
  // An empty digest beside the error keeps a failed read from being taken for the digest of an
  // empty file.
  EXPECT_TRUE(missing.sha256.empty());
  // Only what the program wrote by the name itself is digested: a FIFO, a directory or a link in
  // its place is refused at once, naming the path.
  const std::string fifo = dir / "fifo";
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test instead
  // of being refused.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir / "link";
  // Points at the file digested successfully above, so the refusal can come from the link alone.
  ASSERT_EQ(::symlink((dir / "f").c_str(), link.c_str()), 0);
  for (const std::string& path : {fifo, dir.path(), link}) {
    SCOPED_TRACE(path);
    PathDigest refused = digestPath(path);
    EXPECT_EQ(refused.err ? refused.err.message() : "", path + " is not a regular file");
    EXPECT_TRUE(refused.sha256.empty());
  }
}

}  // namespace
}  // namespace vantle::zarar
