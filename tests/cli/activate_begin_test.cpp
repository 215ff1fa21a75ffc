// activate-begin as a user runs it, against the reference realm's onboarding account.
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <nlohmann/json.hpp>

#include "activation/bootstrap.h"
#include "support/cli_runner.h"
#include "support/development_seed.h"
#include "support/realm_fixture.h"

namespace vantle::cli {
namespace {

using testing::CliRun;
using testing::readFile;
using testing::RealmFixture;
using testing::runCli;

// One user's setup against a realm. Only the address changes between calls of run(), so repeated
// runs meet the same state directory and the passport left there. realm is held by reference and
// has to outlive this object.
struct Begin {
  const RealmFixture& realm;
  std::string stateRoot;
  std::string knownHosts;

  CliRun run(const std::string& email) const {
    return runCli({"activate-begin", "-server-id", "realm:1", "-server",
                   "127.0.0.1:" + std::to_string(realm.port()), "-known-hosts", knownHosts,
                   "-state-root", stateRoot, "-email", email});
  }
  // The colon of realm:1 appears as +3A in the directory name.
  std::string dir() const { return stateRoot + "/realm+3A1"; }
  nlohmann::json passport() const {
    return nlohmann::json::parse(readFile(dir() + "/onboard.json"));
  }
};

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  // Resumes one character past each hit, so overlapping matches count too: "aa" occurs twice in
  // "aaa".
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    n++;
  return n;
}

TEST(ActivateBeginTest, OnboardsOnceAndThenAnswersFromThePassport) {
  REQUIRE_DEVELOPMENT_SEED();
  RealmFixture realm;
  testing::TempDir tmp;
  Begin begin{realm, tmp / "state", realm.knownHosts()};

  CliRun first = begin.run("Ops@Example.COM");
  ASSERT_EQ(first.status, 0) << first.err;
  nlohmann::json p = begin.passport();
  const std::string id = p["onboarding_request_id"];
  EXPECT_EQ(first.out, "accepted server_id=realm:1 onboarding_request_id=" + id + "\n");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(testing::modeOf(begin.dir()), 0700u);
  EXPECT_EQ(testing::modeOf(begin.dir() + "/onboard.json"), 0600u);
  EXPECT_EQ(p["state"], "accepted");
  EXPECT_EQ(p["email"], "Ops@example.com");
  std::string worker = readFile(realm.dir() + "/worker_ed25519.pub");
  // The public key file holds type, key and comment. The added space demands that the passport's
  // key end where the comment begins, so a shortened key would not match.
  EXPECT_EQ(worker.rfind(p["worker_public_key"].get<std::string>() + " ", 0), 0u) << worker;
  EXPECT_GT(p["remote_port"].get<int>(), 0);
  auto ticket = nlohmann::json::parse(
      RealmFixture::realmTool({"onboard-ticket", realm.dir(), "Ops@example.com"}));
  EXPECT_EQ(ticket["onboarding_request_id"], id);
  EXPECT_EQ(count(realm.log(), "onboarding request " + id), 1);

  CliRun second = begin.run("Ops@example.com");
  EXPECT_EQ(second.status, 0) << second.err;
  // The same line means the same request id, now taken from the passport.
  EXPECT_EQ(second.out, first.out);
  CliRun other = begin.run("dev@example.com");
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.out, "");
  EXPECT_EQ(other.err, "activate-begin: onboard passport belongs to another delivery address\n");
  // Still one request after three runs: neither the repeat nor the refused address led to another.
  EXPECT_EQ(count(realm.log(), "onboarding request"), 1);

  CliRun extra = runCli({"activate-begin", "-server-id", "x", "stray"});
  // Wrong usage gives status 2, apart from the 1 of a command that ran and failed.
  EXPECT_EQ(extra.status, 2);
  EXPECT_EQ(extra.err, "");
}

TEST(ActivateBeginTest, AFailedExchangeLeavesThePassportPendingForTheSameRequest) {
  REQUIRE_DEVELOPMENT_SEED();
  struct Case {
    std::vector<std::string> switches;
    std::string error;  // prefix
  };
  const std::vector<Case> cases = {
      {{"--onboard-refuse", "realm is full"},
       "activate-begin: bootstrap SSH command: remote command exited with status 3: realm is "
       "full\n"},
      {{"--onboard-worker-comment"},
       "activate-begin: accepted onboard passport contains an invalid worker key\n"},
      {{"--onboard-drop"}, "activate-begin: bootstrap SSH command: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.switches.front());
    // A realm and a state directory for each case keep the log counts below free of the other
    // cases.
    RealmFixture realm(c.switches);
    testing::TempDir tmp;
    Begin begin{realm, tmp / "state", realm.knownHosts()};
    // The second round must send the id that the first left in the pending passport. The log then
    // has that id twice; a fresh id for each round would give a count of 1.
    for (int round = 0; round < 2; round++) {
      CliRun run = begin.run("ops@example.com");
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err.rfind(c.error, 0), 0u) << run.err;
    }
    nlohmann::json p = begin.passport();
    EXPECT_EQ(p["state"], "pending");
    EXPECT_EQ(
        count(realm.log(), "onboarding request " + p["onboarding_request_id"].get<std::string>()),
        2);
  }
}

TEST(ActivateBeginTest, KeepsTheFirst64KiBOfTheCommandsExplanation) {
  REQUIRE_DEVELOPMENT_SEED();
  RealmFixture realm({"--onboard-refuse", "realm is full", "--onboard-explain", "1000000"});
  testing::TempDir tmp;
  Begin begin{realm, tmp / "state", realm.knownHosts()};
  CliRun run = begin.run("ops@example.com");
  EXPECT_EQ(run.status, 1);
  // The realm is told to explain itself at a length far over the bound. 64 * 1024 = 65536
  // characters may come through, and comparing the whole text shows that only the line feed
  // follows them.
  EXPECT_EQ(run.err,
            "activate-begin: bootstrap SSH command: remote command exited with status 3: " +
                std::string(65536, 'x') + "\n");
}

TEST(ActivateBeginTest, RefusesAServerWhoseHostKeyIsNotPinned) {
  REQUIRE_DEVELOPMENT_SEED();
  RealmFixture realm;
  testing::TempDir tmp;
  std::string pin = readFile(realm.knownHosts());
  std::string other = readFile(realm.dir() + "/worker_ed25519.pub");
  // Joins the host field of the real pin, up to its first space, with the type and key of the
  // worker's public key, less the comment. The entry is well formed and names the right host, so
  // what fails is the comparison of keys.
  std::string pinned = tmp.file(
      "pin", pin.substr(0, pin.find(' ')) + " " + other.substr(0, other.rfind(' ')) + "\n");
  Begin begin{realm, tmp / "state", pinned};
  CliRun run = begin.run("ops@example.com");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("activate-begin: bootstrap SSH handshake: ", 0), 0u) << run.err;
  EXPECT_EQ(count(realm.log(), "onboarding request"), 0);
  // The passport is saved before the handshake, so it exists as pending although the realm has
  // logged no request.
  EXPECT_EQ(begin.passport()["state"], "pending");
}

}  // namespace
}  // namespace vantle::cli
