/*
 * Exercises the reverse tunnel that lets the server reach a helper on this machine. A tunnel is
 * described by a spec, resolved into checked endpoints, and then run with a one-time password
 * until the server ends it, an error occurs or the caller's context expires. The tests go from
 * pure checks on records and specs, through a server that stays silent, to full runs against a
 * realm fixture with misbehaviour switched on by flags. Full runs also compare the threads and
 * descriptors of the process before and after, so background work must be finished when the call
 * returns.
 */
#include "activation/tunnel.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "activation/activation.h"
#include "activation/bootstrap.h"
#include "activation/identity.h"
#include "activation/passport.h"
#include "ssh/openssh_key.h"
#include "support/cli_runner.h"
#include "support/development_seed.h"
#include "support/footprint.h"
#include "support/realm_fixture.h"
#include "support/temp_dir.h"

namespace vantle::activation {
namespace {

using namespace std::chrono_literals;
using testing::Footprint;
using testing::leftBehind;
using testing::readFile;
using testing::RealmFixture;
using testing::TempDir;

const std::string kTunnelDeploy = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

// The private half is dropped on return, so the result is a well-formed key that no peer in these
// tests can prove it holds. The line has no comment field, as the session record requires.
std::string freshKey() {
  auto pair = ssh::generateEd25519();
  return ssh::authorizedKey(ssh::ed25519PublicKey(pair->publicKey));
}

// A loopback listener that never answers: a helper that hangs.
struct SilentListener {
  int fd = -1;
  std::string address;
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which makes the kernel pick a free one; getsockname below then reads
    // back which. Tests can therefore run side by side without agreeing on ports.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    // Nothing calls accept. The kernel still completes connections from the backlog, so a client
    // connects normally and then waits for bytes that do not come.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~SilentListener() { ::close(fd); }
};

// An onboarded installation against one realm: the settings of its tunnel and its password.
struct Tunnel {
  const RealmFixture& realm;
  TempDir tmp;
  SilentListener helper;
  std::string otp;
  TunnelSpec spec;

  // Onboards for real, since the remote port and the password both come from the realm. The ticket
  // is requested for the same mail address that was onboarded.
  explicit Tunnel(const RealmFixture& r) : realm(r) {
    ServerProfile profile{"realm:1", "127.0.0.1:" + std::to_string(realm.port()),
                          realm.knownHosts()};
    auto passport = BeginOnboarding(Context::Background().withTimeout(20s), tmp / "state",
                                    profile, "ops@example.com");
    EXPECT_TRUE(passport) << passport.error().message();
    auto ticket = nlohmann::json::parse(
        RealmFixture::realmTool({"onboard-ticket", realm.dir(), "ops@example.com"}));
    otp = ticket["otp"];
    // A constructor cannot use ASSERT, so a failed onboarding goes on with port 0, which the
    // tunnel refuses as outside 1..65535.
    spec.RemotePort = passport ? passport->RemotePort : 0;
    spec.Helper = HelperEndpoint{helper.address, freshKey(), ""};
    spec.DeployRequestID = kTunnelDeploy;
    spec.ReconnectPublicKey = freshKey();
    spec.Server = profile;
  }
  // Runs the tunnel and checks that it leaves no descriptor or thread behind once it returned.
  Error run(const Context& ctx = Context::Background().withTimeout(40s)) const {
    // Deadlines share one timer thread that stays once started; start it before counting.
    static const Context timer = Context::Background().withTimeout(1h);
    // The count is taken as late as possible, so that the shared timer thread is already part of
    // it and is not mistaken for a leftover.
    Footprint before = Footprint::now();
    Error err = RunActivationTunnel(
        ctx, spec, std::span(reinterpret_cast<const std::uint8_t*>(otp.data()), otp.size()));
    // The message is cut to 200 bytes because it may carry up to 16 KiB of server output.
    EXPECT_EQ(leftBehind(before, Footprint::now()), "") << err.message().substr(0, 200);
    return err;
  }
};

// Shortens the keepalive setting shared by the whole process and puts the old value back on
// destruction, also when a test returns early. The member initializer saves the old value before
// the constructor body overwrites it. Create it before running the tunnel that should see the
// short values.
struct ShortKeepAlive {
  KeepAlive saved = tunnelKeepAlive();
  ShortKeepAlive() { tunnelKeepAlive() = {200ms, 2}; }
  ~ShortKeepAlive() { tunnelKeepAlive() = saved; }
};

TEST(TunnelTest, SessionRecordRulesAndEncoding) {
  const std::string key = freshKey();
  TunnelSession good{"vantle.tunnel-session/v2", kTunnelDeploy, key, key};
  auto line = EncodeTunnelSession(good);
  ASSERT_TRUE(line);
  // The record is one JSON line with a fixed field order and a closing newline, compared byte for
  // byte.
  EXPECT_EQ(*line, R"({"schema":"vantle.tunnel-session/v2","deploy_request_id":")" + kTunnelDeploy +
                       R"(","helper_host_public_key":")" + key + R"(","reconnect_public_key":")" +
                       key + "\"}\n");
  // Each case spoils one field and leaves the others valid, so the message can be traced to that
  // field. The UUID has the right digits and is refused for its upper case.
  struct Case {
    TunnelSession s;
    std::string err;
  } cases[] = {
      {{"v1", kTunnelDeploy, key, key}, "unsupported tunnel session schema \"v1\""},
      {{good.Schema, "7D444840-9DC0-11D1-B245-5FFDCE74FAD2", key, key},
       "deploy_request_id must be a UUID"},
      {{good.Schema, kTunnelDeploy, key + " comment", key},
       "helper_host_public_key must be one bare ssh-ed25519 key"},
      {{good.Schema, kTunnelDeploy, key, "ssh-rsa AAAA"},
       "reconnect_public_key must be one bare ssh-ed25519 key"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeTunnelSession(c.s).error().message(), c.err);
}

TEST(TunnelTest, ResolveRefusesBeforeAnyConnection) {
  TunnelSpec spec;
  spec.RemotePort = 42000;
  spec.Helper = HelperEndpoint{"127.0.0.1:2222", freshKey(), ""};
  spec.DeployRequestID = kTunnelDeploy;
  spec.ReconnectPublicKey = freshKey();
  spec.Server = {"realm:1", "127.0.0.1:22", "/tmp/pins"};
  // The unchanged spec has to pass first; otherwise the refusals below could come from something
  // other than the change under test.
  ASSERT_TRUE(resolveTunnel(spec));
  // The listening end is on the server's own loopback, at the port given by onboarding.
  EXPECT_EQ(resolveTunnel(spec)->remote, "127.0.0.1:42000");
  // The helper must be given as a literal loopback address: "localhost" is refused just like
  // 10.0.0.5. Ports are tried on both sides of the range, 0 and 65536.
  struct Case {
    std::function<void(TunnelSpec&)> change;
    std::string err;
  } cases[] = {
      {[](TunnelSpec& s) { s.RemotePort = 0; }, "bootstrap remote port is outside 1..65535"},
      {[](TunnelSpec& s) { s.RemotePort = 65536; }, "bootstrap remote port is outside 1..65535"},
      {[](TunnelSpec& s) { s.Helper.Address = "10.0.0.5:2222"; },
       "reverse tunnel destination must be loopback"},
      {[](TunnelSpec& s) { s.Helper.Address = "localhost:2222"; },
       "reverse tunnel destination must be loopback"},
      {[](TunnelSpec& s) { s.Helper.Address = "127.0.0.1:0"; }, "helper endpoint port is invalid"},
  };
  for (const Case& c : cases) {
    // Changes go into a copy, so they do not add up from case to case.
    TunnelSpec s = spec;
    c.change(s);
    EXPECT_EQ(resolveTunnel(s).error().message(), c.err);
  }
  // One byte over the limit of 1024. The other passwords are empty, have a carriage return inside,
  // or end in a line feed.
  const std::string tooLong(1025, 'p');
  for (const std::string& otp : {std::string(), tooLong, std::string("a\rb"), std::string("a\n")}) {
    EXPECT_EQ(RunActivationTunnel(Context::Background(), spec,
                                  std::span(reinterpret_cast<const std::uint8_t*>(otp.data()),
                                            otp.size()))
                  .message(),
              "bootstrap OTP must contain 1..1024 bytes without newlines");
  }
}

TEST(TunnelTest, AServerSilentInTheHandshakeIsNotTheCallersTimeout) {
  // The handshake has its own 30-second bound. Its end is a failed handshake, not the caller's
  // deadline, which activate-finish would report as the whole activation timing out.
  TempDir tmp;
  // An empty pin file is enough, as the server never gets as far as presenting a host key.
  testing::writeFile(tmp / "pins", "");
  SilentListener server;
  TunnelSpec spec;
  spec.RemotePort = 42000;
  spec.Helper = HelperEndpoint{"127.0.0.1:2222", freshKey(), ""};
  spec.DeployRequestID = kTunnelDeploy;
  spec.ReconnectPublicKey = freshKey();
  spec.Server = {"realm:1", server.address, tmp / "pins"};
  const std::string otp = "password";
  auto started = std::chrono::steady_clock::now();
  Error err =
      RunActivationTunnel(Context::Background().withTimeout(120s), spec,
                          std::span(reinterpret_cast<const std::uint8_t*>(otp.data()), otp.size()));
  // 100 seconds lies between the 30-second handshake bound and the caller's 120, so passing proves
  // that the inner bound ended the call, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100s);
  EXPECT_EQ(err.message().rfind("bootstrap SSH tunnel: ", 0), 0u) << err.message();
  EXPECT_TRUE(err.message().ends_with(": i/o timeout")) << err.message();
  EXPECT_FALSE(err.is(ErrDeadlineExceeded)) << err.message();
}

TEST(TunnelTest, DiagnosticKeepsTheFirst16KiBTrimmed) {
  boundedDiagnostic d;
  // The full length is reported, 3 + 20480 = 20483, although less is stored, so a writer does not
  // see a short write.
  EXPECT_EQ(d.write("  \n" + std::string(20 * 1024, 'x')), 3u + 20 * 1024);
  // The limit applies before trimming: the two spaces and the line feed use up 3 of the 16384
  // bytes, which leaves 16381 of the x's.
  EXPECT_EQ(d.text(), std::string(16384 - 3, 'x'));
  boundedDiagnostic bad;
  // The byte 0xff is not valid UTF-8 and comes out as U+FFFD, three bytes long. The literal is
  // split because b is a hex digit and would otherwise join the escape.
  bad.write("a\xff" "b\n");
  EXPECT_EQ(bad.text(), "a\xEF\xBF\xBD" "b");
}

TEST(TunnelTest, HandshakeErrorsNameTheHost) {
  REQUIRE_DEVELOPMENT_SEED();
  RealmFixture realm;
  Tunnel t(realm);
  TempDir pins;
  const std::string label = "bootstrap SSH tunnel: ";

  // No key for the host.
  Tunnel unknown(realm);
  testing::writeFile(pins / "empty", "");
  unknown.spec.Server.KnownHostsPath = pins / "empty";
  Error err = unknown.run();
  EXPECT_EQ(err.message().rfind(label + "No ED25519 host key is known for 127.0.0.1 and you have "
                                        "requested strict checking. Host key verification failed: ",
                                0),
            0u)
      << err.message();

  // Another key for the host.
  std::string pin = readFile(realm.knownHosts());
  // Keeps the host field of the real pin, so the entry matches the server and the key alone
  // differs. With another host field this would be the unknown-host case again.
  std::string host = pin.substr(0, pin.find(' '));
  testing::writeFile(pins / "changed", host + " " + freshKey() + "\n");
  unknown.spec.Server.KnownHostsPath = pins / "changed";
  err = unknown.run();
  EXPECT_EQ(err.message().rfind(label + "REMOTE HOST IDENTIFICATION HAS CHANGED for 127.0.0.1. ", 0),
            0u)
      << err.message();

  // A password the realm never issued.
  Tunnel wrong(realm);
  // The text meets the password format rules, so the refusal has to come from the server.
  wrong.otp = "not-the-password";
  err = wrong.run();
  EXPECT_EQ(err.message().rfind(label + "127.0.0.1: Permission denied (keyboard-interactive): ", 0),
            0u)
      << err.message();
}

// Each block has its own scope, so its tunnel and realm are gone before the next realm starts with
// other flags.
TEST(TunnelTest, ServerMisbehaviourIsReportedWithTheLabel) {
  REQUIRE_DEVELOPMENT_SEED();
  {
    RealmFixture realm({"--tunnel-two-questions"});
    Tunnel t(realm);
    Error err = t.run();
    EXPECT_NE(err.message().find("Permission denied (keyboard-interactive)."), std::string::npos)
        << err.message();
  }
  {
    // A further question after the answer is refused like a second question in one round.
    RealmFixture realm({"--tunnel-second-question"});
    Tunnel t(realm);
    Error err = t.run();
    EXPECT_EQ(err.message().rfind("bootstrap SSH tunnel: ", 0), 0u) << err.message();
    EXPECT_NE(err.message().find("Permission denied (keyboard-interactive)."), std::string::npos)
        << err.message();
    // The log shows that the first answer was taken and the further question really asked; the
    // message alone looks the same as in the block above.
    EXPECT_NE(realm.log().find("tunnel: asking one more question"), std::string::npos) << realm.log();
  }
  {
    RealmFixture realm({"--tunnel-refuse-forward"});
    Tunnel t(realm);
    Error err = t.run();
    EXPECT_EQ(err.message().rfind("bootstrap SSH tunnel: Error: remote port forwarding failed for "
                                  "listen port " +
                                      std::to_string(t.spec.RemotePort) + ": ",
                                  0),
              0u)
        << err.message();
  }
  {
    RealmFixture realm({"--tunnel-exit", "5", "--tunnel-explain", std::to_string(20 * 1024)});
    Tunnel t(realm);
    Error err = t.run();
    // The server sends 20480 bytes of explanation, and the error carries the first 16384 after the
    // exit status.
    EXPECT_EQ(err.message(), "bootstrap SSH tunnel: exit status 5: " + std::string(16384, 'x'));
  }
  {
    // Declared first, so it is destroyed last and the short setting holds for the whole life of
    // the tunnel.
    ShortKeepAlive shortAlive;
    RealmFixture realm({"--tunnel-ignore-keepalive"});
    Tunnel t(realm);
    Error err = t.run();
    EXPECT_EQ(err.message().rfind("bootstrap SSH tunnel: Timeout, server 127.0.0.1 not responding.", 0),
              0u)
        << err.message();
  }
  {
    // The caller's time ends the tunnel and stays recognisable.
    RealmFixture realm;
    Tunnel t(realm);
    // The realm behaves and the helper stays silent, so the three seconds are what ends the run.
    // Unlike the handshake timeout, this error must still match the deadline error through its
    // label.
    Error err = t.run(Context::Background().withTimeout(3s));
    EXPECT_TRUE(err.is(ErrDeadlineExceeded)) << err.message();
  }
}

TEST(TunnelTest, ActivationCarriesTwoHelperConnectionsAtOnceAndLeavesNothingBehind) {
  REQUIRE_DEVELOPMENT_SEED();
  // The realm's worker logs in to the helper twice and sends both requests only once both
  // connections stand, so the tunnel carries two forwarded connections at the same time.
  RealmFixture realm({"--tunnel-parallel-worker"});
  TempDir tmp;
  ServerProfile profile{"realm:1", "127.0.0.1:" + std::to_string(realm.port()),
                        realm.knownHosts()};
  auto passport = BeginOnboarding(Context::Background().withTimeout(20s), tmp / "state", profile,
                                  "ops@example.com");
  ASSERT_TRUE(passport) << passport.error().message();
  auto ticket = nlohmann::json::parse(
      RealmFixture::realmTool({"onboard-ticket", realm.dir(), "ops@example.com"}));
  const std::string otp = ticket["otp"];

  static const Context timer = Context::Background().withTimeout(1h);
  // RunActivation gets no helper endpoint from the test, so this comparison covers the helper side
  // as well as the tunnel. It is checked before the result, so leftovers are reported even when
  // activation fails.
  Footprint before = Footprint::now();
  Error err = RunActivation(Context::Background().withTimeout(40s), *passport,
                            ActivationOptions{tmp / "state", profile, passport->RemotePort},
                            std::span(reinterpret_cast<const std::uint8_t*>(otp.data()), otp.size()));
  // The helper's listener, its connections and threads, and the tunnel's are all gone.
  EXPECT_EQ(leftBehind(before, Footprint::now()), "");
  ASSERT_FALSE(err) << err.message() << realm.log();
  EXPECT_NE(realm.log().find("tunnel: 2 helper connections at once answered"), std::string::npos)
      << realm.log();
  EXPECT_NE(realm.log().find("tunnel: activation complete"), std::string::npos) << realm.log();
  // The profile ID "realm:1" appears escaped in the path. Reading the file back shows that the
  // final state was written to disk and not just returned.
  auto identity = loadIdentity(tmp / "state/realm+3A1/identity/identity.json");
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(identity->State, "active");
}

}  // namespace
}  // namespace vantle::activation
