/*
 * Exercises Endpoint::New, which turns a Config into an endpoint or an error: the address it
 * settles on, which check reports first, which identity files it takes and the timeout it keeps.
 * The key files are made once for the suite with ssh-keygen, and a test starts from the acceptable
 * config() and spoils the fields it is about. Failures are compared by text, and those texts come
 * from testChannel(), so a match also shows that the channel's wording was used.
 */
#include "ssh/endpoint.h"

#include <gtest/gtest.h>

#include <memory>

#include "ssh/test_channel.h"
#include "support/cli_runner.h"

namespace vantle::ssh {
namespace {

using namespace std::chrono_literals;

class EndpointTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = std::make_unique<testing::TempDir>();
    auto keygen = [](const std::vector<std::string>& args, const std::string& name) {
      // The caller's args must bring -N, since ssh-keygen otherwise asks for a passphrase at the
      // terminal.
      std::vector<std::string> all{"-q", "-C", "", "-f", *keys_ / name};
      all.insert(all.end(), args.begin(), args.end());
      testing::mustRun("ssh-keygen", all);
    };
    keygen({"-t", "ed25519", "-N", ""}, "ed25519");
    keygen({"-t", "rsa", "-b", "2048", "-N", ""}, "rsa");
    keygen({"-t", "ecdsa", "-N", ""}, "ecdsa");
    keygen({"-t", "ed25519", "-N", "secret"}, "ed25519_encrypted");
    keygen({"-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "secret"}, "rsa_pem_encrypted");
    testing::writeFile(*keys_ / "garbage", "not a key\n");
    // An empty pin file loads without error, which is enough here because no test in the suite
    // connects.
    testing::writeFile(*keys_ / "known_hosts", "");
  }
  static void TearDownTestSuite() { keys_.reset(); }

  static Config config(const std::string& address = "127.0.0.1", std::int64_t port = 22) {
    return Config{address, *keys_ / "ed25519", *keys_ / "known_hosts", port, 0s};
  }
  // Gives "" when the endpoint was made, so comparing with "" means "accepted".
  static std::string newError(const Config& c) {
    auto e = Endpoint::New(c, testChannel());
    return e ? "" : e.error().message();
  }

  static std::unique_ptr<testing::TempDir> keys_;
};
std::unique_ptr<testing::TempDir> EndpointTest::keys_;

TEST_F(EndpointTest, DialAddressIgnoresThePortInTheAddress) {
  // The configured port replaces one written in the address: "host1:922" with 22 gives "host1:22".
  // A bare "::1" is a host as a whole, not a host and a port, and gains brackets in the result.
  const std::vector<std::tuple<std::string, std::int64_t, std::string>> cases = {
      {"host1:922", 22, "host1:22"},
      {"[::1]", 922, "[::1]:922"},
      {"::1", 922, "[::1]:922"},
      {" \texample.com \n", 22, "example.com:22"},
      {"[example.com]:80", 2222, "example.com:2222"},
      {"127.0.0.1", 1, "127.0.0.1:1"},
      {"127.0.0.1", 65535, "127.0.0.1:65535"},
  };
  for (const auto& [address, port, want] : cases) {
    auto e = Endpoint::New(config(address, port), testChannel());
    ASSERT_TRUE(e) << address << ": " << e.error().message();
    EXPECT_EQ(e->address(), want) << address;
  }
}

TEST_F(EndpointTest, ChecksRunInOrderWithTheChannelsWords) {
  Config relative = config();
  relative.IdentityFile = "id_ed25519";
  // With two faults at once, the expected paths message shows that paths are checked before the
  // port.
  relative.Port = 0;
  Config noPin = config();
  noPin.KnownHosts = "";
  // One above the highest port, with a key that does not exist: the port is judged before the
  // identity is read.
  Config badPortMissingKey = config("127.0.0.1", 65536);
  badPortMissingKey.IdentityFile = "/nonexistent/key";
  Config missingKey = config();
  missingKey.IdentityFile = "/nonexistent/key";
  Config missingPin = config();
  missingPin.KnownHosts = "/nonexistent/known_hosts";
  Config blankAddress = config("  ");
  // Likewise, a blank address is reported before the missing key.
  blankAddress.IdentityFile = "/nonexistent/key";

  EXPECT_EQ(newError(relative), "test paths must be absolute");
  EXPECT_EQ(newError(noPin), "test paths must be absolute");
  EXPECT_EQ(newError(badPortMissingKey), "test port is invalid");
  EXPECT_EQ(newError(config("127.0.0.1", 0)), "test port is invalid");
  EXPECT_EQ(newError(config("bad host")), "test address is invalid");
  EXPECT_EQ(newError(config("[]:22")), "test address is invalid");
  EXPECT_EQ(newError(blankAddress), "test address is invalid");
  // Only the start is compared, as the system's reason follows it.
  EXPECT_EQ(newError(missingKey).rfind("read test identity: open /nonexistent/key: ", 0), 0u);
  EXPECT_EQ(newError(missingPin).rfind("load test pin: open /nonexistent/known_hosts: ", 0), 0u);
}

TEST_F(EndpointTest, OnlyAnUnencryptedEd25519KeyIsAccepted) {
  for (const char* name :
       {"rsa", "ecdsa", "ed25519_encrypted", "rsa_pem_encrypted", "garbage", "ed25519.pub"}) {
    Config c = config();
    c.IdentityFile = *keys_ / name;
    EXPECT_EQ(newError(c), "test identity must be Ed25519") << name;
  }
  // The control: the same Config with the plain key passes, so the refusals above are due to the
  // identity file alone.
  EXPECT_EQ(newError(config()), "");
}

TEST_F(EndpointTest, TimeoutBelowOneNanosecondTakesTheChannelDefault) {
  for (Duration given : {Duration(0), Duration(-5s)}) {
    Config c = config();
    c.Timeout = given;
    EXPECT_EQ(Endpoint::New(c, testChannel())->timeout(), Duration(30s));
  }
  Config c = config();
  // The smallest positive duration is kept as given, neither rounded nor replaced by the default.
  c.Timeout = 1ns;
  EXPECT_EQ(Endpoint::New(c, testChannel())->timeout(), Duration(1ns));
}

}  // namespace
}  // namespace vantle::ssh
