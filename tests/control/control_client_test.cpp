/*
 * Runs the control client against a live realm and checks both the answers and the exact error
 * texts. Most tests follow one path: a config taken from the realm makes a client, a fresh ticket
 * goes through Exchange, and the outcome is either an error or a result, which may itself carry an
 * error status. The realm's switches make it refuse, delay, pad or cut off its answers. Two tests
 * also compare the resources held before and after an exchange. The last test needs no server and
 * passes made-up command endings straight to the function that judges them.
 */
#include "control/control_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/timestamp.h"
#include "base/uuid.h"
#include "control/records.h"
#include "ssh/session.h"
#include "support/footprint.h"
#include "support/ok.h"
#include "support/realm_fixture.h"

namespace vantle::control {
namespace {

using namespace std::chrono_literals;
using testing::RealmFixture;
using testing::RealmFront;

// The config is returned by value, so a test can spoil a single field of a working setup and know
// which change caused the error.
Config configFor(const RealmFixture& realm, Duration timeout = Duration(0)) {
  return Config{"127.0.0.1", realm.identity(), realm.knownHosts(), realm.port(), timeout};
}

// Throws because gtest's fatal assertions cannot be used in a function that returns a value; gtest
// reports the exception as a failure of the running test.
Client clientFor(const RealmFixture& realm, Duration timeout = Duration(0)) {
  auto client = Client::New(configFor(realm, timeout));
  if (!client) throw std::runtime_error(client.error().message());
  return *client;
}

// Each call draws new random operation and request ids, so no two tickets are mistaken for the
// same request. The caller has to pair the type with its matching payload, because the template
// accepts any combination.
template <typename P>
Ticket ticket(std::string_view type, const std::string& clientID, const P& payload) {
  auto [t, err] =
      NewTicket(Uuid::random().str(), Uuid::random().str(), type, clientID, payload, systemNow());
  if (err) throw std::runtime_error(err.message());
  return t;
}

// A small, valid request for tests where the behaviour around the exchange matters and not what is
// asked.
Ticket preflight(const RealmFixture& realm) {
  return ticket(StoragePreflight, realm.clientID(), StoragePreflightPayload{10, 1});
}

// Unwraps an answer in three steps: the exchange must have succeeded, the status must be ok, and
// the record must decode strictly as R. R cannot be deduced from the argument, so callers name it.
template <typename R>
R okRecord(const vantle::Outcome<Result>& answer) {
  if (!answer) throw std::runtime_error(answer.error().message());
  if (answer->Status != StatusOK) throw std::runtime_error("status " + answer->Status);
  auto record = decodeStrict<R>(answer->Record);
  if (!record) throw std::runtime_error(record.error().message());
  return *record;
}

std::string svnlook(const std::vector<std::string>& args) {
  std::string out = testing::mustRun("svnlook", args);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(ControlClientTest, ConstructionRefusalsUseTheControlWords) {
  RealmFixture realm;
  // Returns the construction error, or an empty string when the client was made. Nothing is
  // exchanged here, so each refusal comes from Client::New itself.
  auto with = [&](auto change) {
    Config c = configFor(realm);
    change(c);
    auto client = Client::New(c);
    return client ? std::string() : client.error().message();
  };
  EXPECT_EQ(with([](Config& c) { c.IdentityFile = "installation/id_ed25519"; }),
            "control client identity and known_hosts must be absolute");
  EXPECT_EQ(with([](Config& c) { c.Port = 65536; }), "control client SSH port is invalid");
  EXPECT_EQ(with([](Config& c) { c.Address = "127.0.0.1 x"; }),
            "control client server address is invalid");
  EXPECT_EQ(with([](Config& c) { c.IdentityFile = "/nonexistent"; }),
            "read control identity: open /nonexistent: no such file or directory");
  // The known_hosts file exists and can be read, so this gets past the path and open checks and
  // fails because its content is no Ed25519 key.
  EXPECT_EQ(with([&](Config& c) { c.IdentityFile = realm.knownHosts(); }),
            "control identity must be Ed25519");
  EXPECT_EQ(with([](Config& c) { c.KnownHosts = "/nonexistent"; }),
            "load control host pin: open /nonexistent: no such file or directory");
}

TEST(ControlClientTest, ExchangesTheFourSentTypesWithTheRealm) {
  RealmFixture realm;
  Client client = clientFor(realm);
  Context ctx = Context::Background();
  std::string clientID = realm.clientID();
  // Deadlines share one timer thread that stays once started; start it before counting.
  Context armed = Context::Background().withTimeout(1h);
  testing::Footprint before = testing::Footprint::now();

  auto space = okRecord<StoragePreflightResult>(
      client.Exchange(ctx, ticket(StoragePreflight, clientID, StoragePreflightPayload{10, 1})));
  // The requested 10 bytes plus 4096 plus 1048576 make 1052682.
  EXPECT_EQ(space.RequiredBytes, 10 + 4096 + (1 << 20));
  // An answered exchange closes all it opened, the SSH library's copy of the socket included.
  EXPECT_EQ(testing::leftBehind(before, testing::Footprint::now()), "");

  auto created = okRecord<CreateRepositoryResult>(
      client.Exchange(ctx, ticket(CreateRepository, clientID, CreateRepositoryPayload{"docs"})));
  // The steps from here on build on each other: the created repository gets the carrier as its
  // first revision, that commit is acknowledged, and then the dump inside it is loaded.
  std::string repo = realm.dir() + "/repos/" + created.RepoID;
  EXPECT_EQ(svnlook({"youngest", repo}), "0");

  // The carrier: one commit holding one file, a dump of another repository.
  testing::TempDir work;
  testing::mustRun("svnadmin", {"create", work / "source"});
  testing::mustRun("svn", {"mkdir", "-q", "-m", "trunk", "file://" + work / "source" + "/trunk"});
  testing::writeFile(work / "source.dump",
                     testing::mustRun("svnadmin", {"dump", "-q", work / "source"}));
  testing::mustRun("svn", {"import", "-q", "-m", "carrier", work / "source.dump",
                           "file://" + repo + "/source.dump"});

  auto committed = okRecord<InitialCommitResult>(client.Exchange(
      ctx, ticket(InitialCommit, clientID, InitialCommitPayload{created.RepoID, 1, 1})));
  EXPECT_TRUE(committed.Acknowledged);

  // Read before the load, because the load gives the repository another UUID and the old one could
  // no longer be looked up.
  std::string oldUUID = svnlook({"uuid", repo});
  auto loaded = okRecord<LoadRepositoryDumpResult>(client.Exchange(
      ctx, ticket(LoadRepositoryDump, clientID, LoadRepositoryDumpPayload{created.RepoID})));
  EXPECT_EQ(loaded.OldUUID, oldUUID);
  EXPECT_EQ(loaded.NewUUID, svnlook({"uuid", repo}));
  // /trunk exists only in the dumped source, not in the carrier commit, so seeing it here proves
  // that the dump's content was loaded.
  EXPECT_EQ(svnlook({"tree", repo, "/trunk"}), "trunk/");
}

// The realm serves only the four sent types; a ticket of any other type, valid in full, is
// answered with a refusal that itself validates as an error result.
TEST(ControlClientTest, TypesTheRealmDoesNotServeComeBackRefused) {
  RealmFixture realm;
  Client client = clientFor(realm);
  vantle::Outcome<Result> answer = client.Exchange(
      Context::Background(),
      ticket("DELETE_REPOSITORY", realm.clientID(), DeleteRepositoryPayload{Uuid::random().str()}));
  // The refusal travels as a normal result, so the exchange itself succeeds and the error is found
  // inside the answer.
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->Status, StatusError);
  ASSERT_TRUE(answer->Error);
  EXPECT_EQ(answer->Error->Code, "ticket.unsupported");
  EXPECT_OK(answer->Validate());
}

TEST(ControlClientTest, EachMisbehaviourOfTheServerGetsItsError) {
  // The switches go to the realm at its start, so each case needs a realm of its own. The sentinel
  // is null where the text is the only thing to compare.
  struct Case {
    std::vector<std::string> switches;
    std::string want;  // "" for a returned result, else the error's text or its prefix
    const Error* sentinel;
  };
  const std::vector<Case> cases = {
      {{"--result-too-large"}, "repository control result exceeds limit", &ErrResultTooLarge},
      {{"--pad-result", "65536"}, "", nullptr},
      {{"--exit-ticket-too-large"},
       "control ticket exceeds limit: server refused the request",
       &ErrTicketTooLarge},
      {{"--wrong-request-id"}, "repository control result does not match ticket", nullptr},
      {{"--drop-mid-result"}, "repository control result interrupted: ", nullptr},
      {{"--drop-after-result"}, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.switches.front());
    RealmFixture realm(c.switches);
    auto answer = clientFor(realm).Exchange(Context::Background(), preflight(realm));
    // Two cases expect a result: the padded one, and the one whose connection is dropped after the
    // result. A complete result counts even if the connection then ends badly.
    if (c.want.empty()) {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(answer->Status, StatusOK);
      continue;
    }
    ASSERT_FALSE(answer);
    // rfind with position 0 can match only at the start, so this is a prefix test. It leaves open
    // the cause that follows "interrupted: ".
    EXPECT_EQ(answer.error().message().rfind(c.want, 0), 0u) << answer.error().message();
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(is(answer.error(), *c.sentinel));
    }
  }
}

TEST(ControlClientTest, AnErrorResultIsAnAnswer) {
  RealmFixture realm({"--refuse", "STORAGE_PREFLIGHT"});
  auto answer = clientFor(realm).Exchange(Context::Background(), preflight(realm));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->Status, StatusError);
  ASSERT_TRUE(answer->Error);
  EXPECT_EQ(answer->Error->Code, "realm.refused");
}

TEST(ControlClientTest, TicketIsCheckedAndSizedBeforeDialling) {
  RealmFixture realm;
  std::string clientID = realm.clientID();
  Ticket probe = ticket(CreateRepository, clientID, CreateRepositoryPayload{"x"});
  std::size_t base = encodeJson(probe, JsonLayout::Compact).size();
  // Builds a ticket whose compact JSON has exactly the given length. The probe's name is one byte
  // long, hence the + 1: with a base of 300, sized(65535) uses a name of 65236 characters, 65235
  // more than the probe. An x needs no escaping, so each adds one byte.
  auto sized = [&](std::size_t bytes) {
    Ticket t = probe;
    t.Payload = RawJson(toJson(CreateRepositoryPayload{std::string(bytes - base + 1, 'x')}));
    EXPECT_EQ(encodeJson(t, JsonLayout::Compact).size(), bytes);
    return t;
  };

  // 65535 bytes is the largest ticket that is sent; one byte more is refused below.
  auto sent = clientFor(realm).Exchange(Context::Background(), sized(65535));
  EXPECT_TRUE(sent) << sent.error().message();

  // Nothing listens here: only a ticket that is sent can fail to connect.
  Config nowhere = configFor(realm);
  nowhere.Port = 1;
  auto client = Client::New(nowhere);
  ASSERT_TRUE(client);
  auto tooLarge = client->Exchange(Context::Background(), sized(65536));
  ASSERT_FALSE(tooLarge);
  EXPECT_TRUE(is(tooLarge.error(), ErrTicketTooLarge));
  // The text lacks the "server refused the request" ending, which marks the same limit when the
  // server reports it.
  EXPECT_EQ(tooLarge.error().message(), "control ticket exceeds limit");
  Ticket invalid = probe;
  invalid.ClientID = " ";
  auto refused = client->Exchange(Context::Background(), invalid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "client_id is required");
  // The counterpart to the two refusals above: the same client does fail to connect once a ticket
  // passes the checks, so those refusals came before any dialling.
  auto connect = client->Exchange(Context::Background(), sized(65535));
  ASSERT_FALSE(connect);
  EXPECT_EQ(connect.error().message(),
            "connect repository control: dial tcp 127.0.0.1:1: connection refused");
}

TEST(ControlClientTest, ARefusedIdentityNeedsAnAcceptedPin) {
  RealmFixture realm({"--refuse-installation-key"});
  auto refused = clientFor(realm).Exchange(Context::Background(), preflight(realm));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), ErrIdentityRefused));
  EXPECT_EQ(refused.error().message().rfind("control identity refused by pinned server: ", 0), 0u)
      << refused.error().message();

  testing::TempDir dir;
  // An empty file is enough to construct the client; the missing pin shows only when the server
  // presents its host key.
  testing::writeFile(dir / "known_hosts", "");
  Config unpinned = configFor(realm);
  unpinned.KnownHosts = dir / "known_hosts";
  auto handshake = Client::New(unpinned)->Exchange(Context::Background(), preflight(realm));
  ASSERT_FALSE(handshake);
  // This realm would refuse the key as well, but SSH verifies the host before it authenticates the
  // user. Without a pin the failure must not be reported as a refused identity.
  EXPECT_FALSE(is(handshake.error(), ErrIdentityRefused));
  EXPECT_EQ(handshake.error().message(),
            fmt::format("repository control SSH handshake: no host key is pinned for "
                        "[127.0.0.1]:{}",
                        realm.port()));
}

TEST(ControlClientTest, CancellingEndsTheExchangeAtOnceAndLeavesNothingBehind) {
  RealmFixture realm({"--delay", "30"});
  Client client = clientFor(realm);
  Ticket t = preflight(realm);
  // Deadlines share one timer thread that stays once started; start it before counting.
  Context armed = Context::Background().withTimeout(1h);
  testing::Footprint before = testing::Footprint::now();

  Context ctx = Context::Background().withCancel();
  // Written by the canceller thread and read here only after join(), so the two accesses cannot
  // race.
  SteadyClock::time_point cancelled;
  // Long enough for the handshake and the ticket even on a loaded machine under the sanitizers,
  // so that the cancellation meets the wait for the result.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(2s);
    cancelled = SteadyClock::now();
    ctx.cancel();
  });
  auto answer = client.Exchange(ctx, t);
  // Taken before the join, so the time the other thread needs to finish is not counted against the
  // exchange.
  SteadyClock::time_point returned = SteadyClock::now();
  canceller.join();

  ASSERT_FALSE(answer);
  EXPECT_TRUE(is(answer.error(), ErrCanceled)) << answer.error().message();
  EXPECT_EQ(answer.error().message(), "repository control result interrupted: context canceled");
  // The realm is still holding back its answer at this point, so returning within a second shows
  // that the cancellation ended the wait, not the server.
  EXPECT_LT(returned - cancelled, 1s);
  EXPECT_EQ(testing::leftBehind(before, testing::Footprint::now()), "");
}

TEST(ControlClientTest, TheEarlierOfTimeoutAndContextDeadlineEndsTheExchange) {
  RealmFixture realm({"--delay", "30"});
  // The limit comes first from the client's own timeout, with a context that has no deadline, and
  // then from the context, with a client timeout of an hour. Both must give the same error.
  auto byTimeout = clientFor(realm, 1s).Exchange(Context::Background(), preflight(realm));
  ASSERT_FALSE(byTimeout);
  EXPECT_TRUE(is(byTimeout.error(), ErrDeadlineExceeded)) << byTimeout.error().message();

  auto byContext =
      clientFor(realm, 1h).Exchange(Context::Background().withTimeout(1s), preflight(realm));
  ASSERT_FALSE(byContext);
  EXPECT_TRUE(is(byContext.error(), ErrDeadlineExceeded)) << byContext.error().message();
}

TEST(ControlClientTest, ExchangesThroughOpenSSH) {
  if (::geteuid() != 0) GTEST_SKIP() << "sshd switches to the realm's account: needs root";
  RealmFixture realm({}, RealmFront::OpenSSH);
  // The same preflight as elsewhere, but with OpenSSH's server in front of the realm, which shows
  // that the client does not depend on the fixture's default front.
  auto answer = clientFor(realm).Exchange(Context::Background(), preflight(realm));
  ASSERT_TRUE(answer) << answer.error().message() << "\n" << realm.log();
  EXPECT_EQ(answer->Status, StatusOK);
}

// Ends no server produces on demand, judged the way an exchange judges them.
TEST(ControlClientTest, JudgesTheCommandsEnd) {
  Ticket t = ticket(StoragePreflight, "client", StoragePreflightPayload{});
  // Uses the ticket's own ids so that the result matches it. Doubled braces are fmt's escape for a
  // single one. A negative number gives well-formed JSON that fails only when its values are
  // validated.
  auto answerWith = [&](int available) {
    return fmt::format(
        R"({{"schema":"vantle.control/v1","operation_id":"{}","request_id":"{}",)"
        R"("type":"STORAGE_PREFLIGHT","status":"ok","completed_at":"2025-01-31T08:15:00Z",)"
        R"("result":{{"available_bytes":{},"required_bytes":5}}}})",
        t.OperationID, t.RequestID, available);
  };
  std::string answer = answerWith(10);
  Error exit3 = Error::WithPayload("remote command exited with status 3", ssh::ExitStatus{3, ""});
  Error lost = Error::WithPayload("Socket error: disconnected", ssh::TransportFailure{});
  // An empty end stands for a command that finished with success. Exit status 3 fails the exchange
  // even when a whole result was printed, and the diagnostic decides whether it becomes the size
  // error. With the exit status missing, the output decides: a whole result is accepted, while its
  // first 40 characters, which stop inside the second key, count as interrupted.
  struct Case {
    std::string name;
    std::string out;
    Error end;
    std::string diagnostic;
    std::string want;  // "" for the result
  };
  const std::vector<Case> cases = {
      {"success with blanks around", " \n" + answer + "\n\n", {}, "", ""},
      {"failed command", answer, exit3, "  why\n",
       "repository control failed: remote command exited with status 3:   why\n"},
      {"server's size refusal", "", exit3, "control ticket exceeds limit\n",
       "control ticket exceeds limit: server refused the request"},
      {"whole result, no exit status", answer, ssh::ErrExitMissing, "", ""},
      {"half a result, no exit status", answer.substr(0, 40), ssh::ErrExitMissing, "",
       "repository control result interrupted: remote command exited without exit status"},
      {"half a result, connection lost", answer.substr(0, 40), lost, "",
       "repository control result interrupted: Socket error: disconnected"},
      {"output that is no result", "ok\n", {}, "", "parse repository control result: "},
      {"invalid result",
       answerWith(-1),
       {},
       "",
       "parse repository control result: STORAGE_PREFLIGHT result sizes cannot be negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto judged = judgeControlAnswer(t, c.out, c.end, c.diagnostic);
    if (c.want.empty()) {
      ASSERT_TRUE(judged) << judged.error().message();
      EXPECT_EQ(judged->RequestID, t.RequestID);
      continue;
    }
    ASSERT_FALSE(judged);
    // Again a prefix test, so the parse error may end in the JSON reader's own words.
    EXPECT_EQ(judged.error().message().rfind(c.want, 0), 0u) << judged.error().message();
  }
  // The table compares texts only; this checks that callers can also recognise the server's size
  // refusal by its sentinel.
  auto refused = judgeControlAnswer(t, "", exit3, "control ticket exceeds limit\n");
  EXPECT_TRUE(is(refused.error(), ErrTicketTooLarge));
}

}  // namespace
}  // namespace vantle::control
