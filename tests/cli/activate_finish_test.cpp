// activate-finish as a user runs it: onboarding with the reference realm, the one-time password
// from the realm's outbox, and the activation through the tunnel.
#include <dirent.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "activation/bootstrap.h"
#include "activation/identity.h"
#include "activation/service_proof.h"
#include "support/cli_runner.h"
#include "support/development_seed.h"
#include "support/ok.h"
#include "support/realm_fixture.h"

namespace vantle::cli {
namespace {

using testing::CliRun;
using testing::readFile;
using testing::RealmFixture;
using testing::runCli;

constexpr const char* kEmail = "ops@example.com";

// Holds what the activate commands share, so that begin, finish and resume work on one state
// directory under one server id. Order matters: begin writes the passport from which
// passportPort() reads the port, and the tests fetch the password with otp() only after begin.
// realm is a reference and must outlive this object.
struct Activation {
  const RealmFixture& realm;
  std::string stateRoot;

  // Callers append what their command needs besides, such as -email or -remote-port.
  std::vector<std::string> flags(const std::string& command) const {
    return {command,
            "-server-id",
            "realm:1",
            "-server",
            "127.0.0.1:" + std::to_string(realm.port()),
            "-known-hosts",
            realm.knownHosts(),
            "-state-root",
            stateRoot};
  }
  CliRun begin() const {
    auto args = flags("activate-begin");
    args.insert(args.end(), {"-email", kEmail});
    return runCli(args);
  }
  // input becomes the command's standard input. An empty remotePort stands for the port in the
  // passport, which must then exist; a test without a passport, or one that wants a bad port, has
  // to pass its own.
  CliRun finish(const std::string& input, const std::string& remotePort = {}) const {
    auto args = flags("activate-finish");
    args.insert(args.end(), {"-remote-port", remotePort.empty() ? passportPort() : remotePort});
    return runCli(args, {}, input);
  }
  std::string dir() const { return stateRoot + "/realm+3A1"; }
  std::string passportPort() const {
    auto p = nlohmann::json::parse(readFile(dir() + "/onboard.json"));
    return std::to_string(p["remote_port"].get<int>());
  }
  std::string otp() const {
    // Reads the password from the realm's side, as the state directory is not where it is
    // delivered.
    auto ticket =
        nlohmann::json::parse(RealmFixture::realmTool({"onboard-ticket", realm.dir(), kEmail}));
    return ticket["otp"];
  }
};

TEST(ActivateFinishTest, ActivatesThroughTheTunnelAndTheNewIdentityLogsIn) {
  REQUIRE_DEVELOPMENT_SEED();
  RealmFixture realm;
  testing::TempDir tmp;
  Activation a{realm, tmp / "state"};
  ASSERT_EQ(a.begin().status, 0);

  // The line feed is part of the input: without it the command reports EOF.
  CliRun run = a.finish(a.otp() + "\n");
  ASSERT_EQ(run.status, 0) << run.err << realm.log();
  EXPECT_EQ(run.out, "active server_id=realm:1\n");
  EXPECT_EQ(run.err, "");
  // The realm's log confirms the end of the tunnel independently of what the command prints.
  EXPECT_NE(realm.log().find("tunnel: activation complete"), std::string::npos) << realm.log();

  auto session = nlohmann::json::parse(readFile(a.dir() + "/activation.json"));
  // This id ties the results together: it names the directory of the reconnect key and is the
  // OperationID stored in the identity.
  const std::string deploy = session["deploy_request_id"];
  EXPECT_EQ(testing::modeOf(a.dir() + "/activation.json"), 0600u);
  EXPECT_EQ(testing::modeOf(a.dir() + "/helper_host_ed25519"), 0600u);
  EXPECT_EQ(testing::modeOf(a.dir() + "/" + deploy + "/reconnect_ed25519"), 0600u);
  auto identity = activation::loadIdentity(a.dir() + "/identity/identity.json");
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(identity->State, "active");
  EXPECT_EQ(identity->OperationID, deploy);

  // The new identity logs in to the client account on its own.
  activation::ServerProfile profile{"realm:1", "127.0.0.1:" + std::to_string(realm.port()),
                                    realm.knownHosts()};
  // The prover is given the server profile and the identity directory, but neither the password
  // nor the session record, so success shows that the identity suffices.
  auto prover = activation::NewServiceAccessProver(profile, a.dir() + "/identity");
  ASSERT_TRUE(prover);
  EXPECT_OK(prover->ProveServiceAccess(identity->OperationID, identity->ClientID));
}

TEST(ActivateFinishTest, ResumeFinishesATunnelThatDroppedAfterTheIdentity) {
  REQUIRE_DEVELOPMENT_SEED();
  RealmFixture realm({"--tunnel-drop-after-identity"});
  testing::TempDir tmp;
  Activation a{realm, tmp / "state"};
  ASSERT_EQ(a.begin().status, 0);

  CliRun dropped = a.finish(a.otp() + "\n");
  ASSERT_EQ(dropped.status, 1);
  EXPECT_EQ(dropped.err.rfind("activate-finish: bootstrap SSH tunnel: ", 0), 0u) << dropped.err;
  // The tunnel broke after the identity was stored, so these files exist in spite of status 1.
  // They are read now to be compared after the resume.
  const std::string session = readFile(a.dir() + "/activation.json");
  const std::string helperKey = readFile(a.dir() + "/helper_host_ed25519");
  const std::string deploy = nlohmann::json::parse(session)["deploy_request_id"];
  const std::string reconnectKey = readFile(a.dir() + "/" + deploy + "/reconnect_ed25519");
  const std::string identity = readFile(a.dir() + "/identity/id_ed25519");
  const std::string record = readFile(a.dir() + "/identity/identity.json");

  auto args = a.flags("activate-resume");
  args.insert(args.end(), {"-remote-port", a.passportPort()});
  // No password is supplied this time; what the first run saved has to be enough.
  CliRun resumed = runCli(args);
  ASSERT_EQ(resumed.status, 0) << resumed.err << realm.log();
  EXPECT_EQ(resumed.out, "active server_id=realm:1\n");
  // Equal bytes show that resume continues the same session with the same keys and identity. Newly
  // made ones would differ here even if the activation succeeded.
  EXPECT_EQ(readFile(a.dir() + "/activation.json"), session);
  EXPECT_EQ(readFile(a.dir() + "/helper_host_ed25519"), helperKey);
  EXPECT_EQ(readFile(a.dir() + "/" + deploy + "/reconnect_ed25519"), reconnectKey);
  EXPECT_EQ(readFile(a.dir() + "/identity/id_ed25519"), identity);
  EXPECT_EQ(readFile(a.dir() + "/identity/identity.json"), record);
}

TEST(ActivateFinishTest, PasswordInputBounds) {
  REQUIRE_DEVELOPMENT_SEED();
  RealmFixture realm;
  testing::TempDir tmp;
  Activation a{realm, tmp / "state"};
  ASSERT_EQ(a.begin().status, 0);
  // The longest password that is accepted: 1024 characters and "\n" are sent. A carriage return
  // counts towards the limit, so the same password with "\r\n" is refused, as is one with a
  // further character.
  const std::string longest(1024, 'p');
  // This text comes from a login attempt, so a row that expects it shows that its input passed the
  // command's own checks.
  const std::string refused =
      "activate-finish: bootstrap SSH tunnel: 127.0.0.1: Permission denied (keyboard-interactive)";
  // The rows tell three outcomes apart: no line feed within the bound of the read, a line that is
  // empty, too long or holds a NUL, and a password that is sent and turned down.
  struct Case {
    std::string input;
    std::string err;  // the start of standard error
  } cases[] = {
      {"", "activate-finish: read OTP: EOF\n"},
      {"no line feed", "activate-finish: read OTP: EOF\n"},
      // The read stops at its bound: the input ended there without a line feed.
      {std::string(1026, 'p'), "activate-finish: read OTP: EOF\n"},
      {std::string(1500, 'p') + "\n", "activate-finish: read OTP: EOF\n"},
      {"\n", "activate-finish: invalid OTP input\n"},
      {"\r\n", "activate-finish: invalid OTP input\n"},
      {longest + "\r\n", "activate-finish: invalid OTP input\n"},
      {longest + "x\n", "activate-finish: invalid OTP input\n"},
      // The password goes out as a C string: cut at the NUL, the first would activate and the
      // second send an empty answer.
      {a.otp() + std::string("\0x\n", 3), "activate-finish: invalid OTP input\n"},
      {std::string("\0", 1) + a.otp() + "\n", "activate-finish: invalid OTP input\n"},
      // Read whole and sent: the realm refuses a wrong password.
      {longest + "\n", refused},
      {"wrong\r\n", refused},
  };
  // The rows share one realm and one onboarding, which works because none of them may get as far
  // as an activation.
  for (const Case& c : cases) {
    CliRun run = a.finish(c.input);
    EXPECT_EQ(run.status, 1) << c.input.size();
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << c.input.size() << ": " << run.err;
    EXPECT_EQ(run.out, "");
  }

  // The port must be "0" here, since an empty string would fall back to the one in the passport.
  CliRun port = a.finish("x\n", "0");
  EXPECT_EQ(port.err, "activate-finish: activation remote port is invalid\n");
}

TEST(ActivateFinishTest, TheActivationLimitEndsAStalledTunnel) {
  REQUIRE_DEVELOPMENT_SEED();
  // The realm takes the password and the session record, then never ends the tunnel command.
  // The test hook shortens the commands' 45-second limit to 5 s.
  RealmFixture realm({"--tunnel-stall"});
  testing::TempDir tmp;
  Activation a{realm, tmp / "state"};
  ASSERT_EQ(a.begin().status, 0);
  const std::vector<std::string> shortLimit = {"VANTLE_TEST_ACTIVATION_TIMEOUT=5s"};

  auto finish = a.flags("activate-finish");
  finish.insert(finish.end(), {"-remote-port", a.passportPort()});
  auto started = std::chrono::steady_clock::now();
  CliRun timedOut = runCli(finish, shortLimit, a.otp() + "\n");
  // 40 s leaves a slow machine ample time over the 5 s limit but stays under the usual 45 s, so
  // the test also fails if the hook has no effect.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
  EXPECT_EQ(timedOut.status, 1);
  EXPECT_EQ(timedOut.err, "activate-finish: activation timed out\n");
  EXPECT_EQ(timedOut.out, "");
  // Shows that the stall came after the session record went out; a timeout while still connecting
  // could end in the same message.
  ASSERT_NE(realm.log().find("tunnel: deploy request"), std::string::npos) << realm.log();

  // activate-resume has no message of its own for it: the chain names the deadline.
  auto resume = a.flags("activate-resume");
  resume.insert(resume.end(), {"-remote-port", a.passportPort()});
  // Starts from the session that the timed-out finish left behind, and meets the same stall.
  CliRun resumed = runCli(resume, shortLimit);
  EXPECT_EQ(resumed.status, 1);
  EXPECT_EQ(resumed.err.rfind("activate-resume: reconnect SSH tunnel: ", 0), 0u) << resumed.err;
  // Only the start and the end are pinned, the failed step and the cause, and the links of the
  // chain between them are free to change.
  EXPECT_TRUE(resumed.err.ends_with(": context deadline exceeded\n")) << resumed.err;
  EXPECT_EQ(resumed.out, "");
}

TEST(ActivateFinishTest, RefusesBeforeOnboardingAndExtraArguments) {
  testing::TempDir tmp;
  RealmFixture realm;
  Activation a{realm, tmp / "state"};
  // There is no passport to take a port from yet, so one is given by hand; the error has to name
  // the file that is absent.
  CliRun early = a.finish("x\n", "42000");
  EXPECT_EQ(early.status, 1);
  EXPECT_NE(early.err.find("activate-finish: "), std::string::npos);
  EXPECT_NE(early.err.find("onboard.json"), std::string::npos) << early.err;

  auto args = a.flags("activate-finish");
  args.push_back("stray");
  CliRun extra = runCli(args, {}, "x\n");
  // The stray word is a usage error, so the status is 2 even though the passport is absent as
  // well.
  EXPECT_EQ(extra.status, 2);
}

}  // namespace
}  // namespace vantle::cli
