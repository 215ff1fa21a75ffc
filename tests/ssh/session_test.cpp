#include "ssh/session.h"

#include <gtest/gtest.h>

#include "ssh/test_channel.h"
#include "support/ok.h"
#include "support/realm_fixture.h"

namespace vantle::ssh {
namespace {

using testing::RealmFixture;

// Throws on failure because gtest's ASSERT macros cannot be used in a function that returns a
// value. An empty knownHosts selects the realm's own pin.
Endpoint endpointFor(const RealmFixture& realm, const Channel& channel,
                     const std::string& knownHosts = {}) {
  Config config{"127.0.0.1", realm.identity(), knownHosts.empty() ? realm.knownHosts() : knownHosts,
                realm.port(), Duration(0)};
  auto endpoint = Endpoint::New(config, channel);
  if (!endpoint) throw std::runtime_error(endpoint.error().message());
  return *endpoint;
}

// Returns what has arrived when the output ends or a read fails; the two are not told apart here.
std::string readAll(Session& session) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = session.readStdout(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(SessionTest, RunsOneCommandAndReportsHowItEnded) {
  RealmFixture realm;
  struct Case {
    std::string command;
    std::string input;
    int status;
    std::string diagnostic;
  };
  // Both commands end with a nonzero status. Even one that is not offered starts without error,
  // and its refusal shows only in the exit status and on standard error.
  const std::vector<Case> cases = {
      {"vantle control-v1", "not a ticket\n", 2, "control ticket is invalid"},
      {"nonsense", "", 127, "realm: command not offered: nonsense\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Endpoint endpoint = endpointFor(realm, testChannel(c.command));
    auto session = Session::Open(Context::Background(), endpoint);
    ASSERT_TRUE(session) << session.error().message();
    ASSERT_OK((*session)->start());
    EXPECT_OK((*session)->writeStdin(c.input));
    EXPECT_OK((*session)->closeStdin());
    // Output is drained before wait(), and must be empty as the diagnostics belong on standard
    // error.
    EXPECT_EQ(readAll(**session), "");
    Error end = (*session)->wait();
    ASSERT_NE(end.as<ExitStatus>(), nullptr) << end.message();
    EXPECT_EQ(end.as<ExitStatus>()->status, c.status);
    EXPECT_EQ(end.message(), fmt::format("remote command exited with status {}", c.status));
    EXPECT_NE((*session)->stderrCapture().text().find(c.diagnostic), std::string::npos)
        << (*session)->stderrCapture().text();
  }
}

// The realm refuses every key, so the only question is how far the handshake got.
TEST(SessionTest, ARefusedIdentityIsToldApartOnlyBehindAnAcceptedPin) {
  RealmFixture realm({"--refuse-installation-key"});
  testing::TempDir dir;
  std::string otherKey = dir / "other_known_hosts";
  std::string unknownHost = dir / "unknown_known_hosts";
  std::string pinLine = testing::readFile(realm.knownHosts());
  std::string otherHost = dir / "other_host_key";
  testing::mustRun("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", otherHost});
  std::string otherPub = testing::readFile(otherHost + ".pub");
  // Keeps the realm's host field, up to the first blank, and puts another key behind it: a changed
  // key.
  testing::writeFile(otherKey, pinLine.substr(0, pinLine.find(' ') + 1) + otherPub);
  // The reverse: the realm's true key, filed under port 1, so that no line names the host.
  testing::writeFile(unknownHost, "[127.0.0.1]:1 " + pinLine.substr(pinLine.find(' ') + 1));
  std::string name = fmt::format("[127.0.0.1]:{}", realm.port());

  struct Case {
    std::string name;
    std::string knownHosts;
    bool reportsRefusal;
    std::string want;  // prefix
    bool refused;
  };
  // The first two rows meet the same denial; without identityRefused in the channel it is reported
  // as a plain handshake failure. In the last two the host key is rejected first, so the identity
  // is never blamed although the channel could report it.
  const std::vector<Case> cases = {
      {"pinned host, key denied", realm.knownHosts(), true,
       "test identity refused: Access denied for 'publickey'.", true},
      {"pinned host, channel without the case", realm.knownHosts(), false,
       "test handshake: Access denied for 'publickey'.", false},
      {"host key changed", otherKey, true,
       "test handshake: host key for " + name + " does not match the pinned key", false},
      {"host not in the pin", unknownHost, true,
       "test handshake: no host key is pinned for " + name, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint endpoint =
        endpointFor(realm, testChannel("vantle control-v1", c.reportsRefusal), c.knownHosts);
    auto session = Session::Open(Context::Background(), endpoint);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message().rfind(c.want, 0), 0u) << session.error().message();
    EXPECT_EQ(is(session.error(), ErrTestIdentityRefused), c.refused);
  }
}

TEST(SessionTest, LimitedBufferKeepsTheFirstBytesAndTakesAll) {
  // Of 8 bytes, the first write fills 5, the second adds "678" and the third nothing. Each still
  // returns its full length, so the writer does not see a short write.
  limitedBuffer capture(8);
  EXPECT_EQ(capture.write("12345"), 5u);
  EXPECT_EQ(capture.write("6789abc"), 7u);
  EXPECT_EQ(capture.write("more"), 4u);
  EXPECT_EQ(capture.text(), "12345678");
}

}  // namespace
}  // namespace vantle::ssh
