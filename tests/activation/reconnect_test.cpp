/*
 * Checks the reconnect path: a nonce parsed from the server's challenge text is signed together
 * with the deploy request ID, and the signing key is read back from a file on disk. The reconnect
 * key, the activation session and the helper host key are created under a temporary root and then
 * asked for again, to show that stored state is reused. Refusals are compared by message text, so
 * rewording an error in the implementation breaks these tests. ssh-keygen must be on the machine,
 * since two of the refused keys are made with it.
 */
#include "activation/reconnect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "activation/activation.h"
#include "activation/tunnel.h"
#include "base/base64.h"
#include "support/cli_runner.h"
#include "support/temp_dir.h"

namespace vantle::activation {
namespace {

using testing::TempDir;

const std::string kDeploy = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
// 43 base64 characters carry 258 bits, two more than 32 bytes need. Q stands for 010000, so the
// two spare bits are zero and the text is a canonical encoding.
const std::string kNonce = std::string(42, 'A') + "Q";  // 32 bytes, URL-safe, unpadded

TEST(ReconnectTest, ChallengeShapes) {
  const std::string marker = "Vantle authentication nonce: ";
  EXPECT_TRUE(ParseReconnectChallenge(marker + kNonce + ":"));
  EXPECT_TRUE(ParseReconnectChallenge("(x) " + marker + kNonce + ":\n"));
  // This prefix is 1 + 253 + 2 = 256 bytes, the longest one accepted; the refused list below has
  // the same shape with one byte more.
  EXPECT_TRUE(ParseReconnectChallenge("(" + std::string(253, 'p') + ") " + marker + kNonce + ":"));
  for (const std::string& bad : {
           marker + kNonce,                                                 // no final colon
           "(x)" + marker + kNonce + ":",                                  // prefix without ") "
           "(" + std::string(254, 'p') + ") " + marker + kNonce + ":",     // 257-byte prefix
           "(x\n) " + marker + kNonce + ":",                               // line feed in prefix
           marker + std::string(41, 'A') + "Q:",                           // 31 bytes
           std::string("Password:"),
       }) {
    auto parsed = ParseReconnectChallenge(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message(), "invalid reconnect challenge");
  }
}

TEST(ReconnectTest, ResponseSignsNonceAndDeployRequest) {
  auto pair = ssh::generateEd25519();
  ASSERT_TRUE(pair);
  const std::string challenge = "Vantle authentication nonce: " + kNonce + ":";
  auto nonce = ParseReconnectChallenge(challenge);
  ASSERT_TRUE(nonce);
  EXPECT_EQ(reconnectMessage(*nonce, kDeploy).size(), 89u);
  auto response = EncodeReconnectResponse(challenge, kDeploy, &*pair);
  ASSERT_TRUE(response) << response.error().message();
  // The fixed start takes 10 + 36 + 1 = 47 characters. The 86 left over are the length of a
  // 64-byte Ed25519 signature in unpadded base64.
  EXPECT_EQ(response->size(), 133u);
  EXPECT_EQ(response->rfind("VANTLE-R1." + kDeploy + ".", 0), 0u);
  // Ed25519 is deterministic: the same key signs the same message the same way.
  EXPECT_EQ(*response, *EncodeReconnectResponse(challenge, kDeploy, &*pair));
  EXPECT_EQ(EncodeReconnectResponse(challenge, "not-a-uuid", &*pair).error().message(),
            "deploy_request_id must be a UUID");
  EXPECT_EQ(EncodeReconnectResponse(challenge, kDeploy, nullptr).error().message(),
            "reconnect signer must be Ed25519");
}

TEST(ReconnectTest, KeyFilesAreRefusedForModeLinkTypeAndEncryption) {
  TempDir tmp;
  auto identity = PrepareReconnectIdentity(tmp / "root", kDeploy);
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(identity->PrivateKeyPath, tmp / "root" + "/" + kDeploy + "/reconnect_ed25519");
  // The second call has to load the stored key; generating again would give another public key.
  auto again = PrepareReconnectIdentity(tmp / "root", kDeploy);
  EXPECT_EQ(again->PublicKey, identity->PublicKey);
  ASSERT_TRUE(loadReconnectSigner(identity->PrivateKeyPath));

  const std::string key = identity->PrivateKeyPath;
  const std::string open = tmp / "open";
  // The copy holds valid key bytes, so its 0644 mode is the one thing left to refuse. The other
  // file cases follow the same idea: the link points at the good key, and the ssh-keygen files
  // differ in key type or in having a passphrase.
  testing::writeFile(open, testing::readFile(key));
  ::chmod(open.c_str(), 0644);
  const std::string link = tmp / "link";
  ASSERT_EQ(::symlink(key.c_str(), link.c_str()), 0);
  const std::string rsa = tmp / "rsa";
  testing::mustRun("ssh-keygen", {"-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", rsa});
  const std::string locked = tmp / "locked";
  testing::mustRun("ssh-keygen", {"-q", "-t", "ed25519", "-N", "secret-pass", "-f", locked});
  struct Case {
    std::string path;
    std::string err;  // the start of the message
  } cases[] = {
      {"relative/key", "reconnect private key path must be absolute"},
      {open, "reconnect private key must be owner-only: "},
      {link, "reconnect private key must be a regular file"},
      {rsa, "reconnect private key must be unencrypted Ed25519"},
      {locked, "reconnect private key must be unencrypted Ed25519"},
  };
  for (const Case& c : cases) {
    auto loaded = loadReconnectSigner(c.path);
    ASSERT_FALSE(loaded) << c.path;
    EXPECT_EQ(loaded.error().message().rfind(c.err, 0), 0u) << loaded.error().message();
  }

  // The spec carries nothing but a public key from a new pair, which cannot match the stored
  // private key. Getting the mismatch message with no server or helper filled in shows that the
  // binding is compared before those fields are needed.
  TunnelSpec spec;
  spec.ReconnectPublicKey = ssh::authorizedKey(ssh::ed25519PublicKey(ssh::generateEd25519()->publicKey));
  EXPECT_EQ(RunReconnectTunnel(Context::Background(), key, spec).message(),
            "reconnect private key does not match tunnel binding");
}

TEST(ReconnectTest, ActivationStateIsMadeOnceAndKeptByEveryRun) {
  TempDir tmp;
  const std::string root = tmp / "root";
  auto first = prepareActivationSession(root);
  ASSERT_TRUE(first) << first.error().message();
  // An equal ID means the second call read the stored session back instead of drawing a new one.
  EXPECT_EQ(prepareActivationSession(root)->DeployRequestID, first->DeployRequestID);
  auto host = prepareHelperHostSigner(root, first->DeployRequestID);
  ASSERT_TRUE(host);
  const std::string hostKey = testing::readFile(root + "/helper_host_ed25519");

  // A new session file means a new deploy request; the helper host key stays.
  ASSERT_EQ(::unlink((root + "/activation.json").c_str()), 0);
  auto second = prepareActivationSession(root);
  ASSERT_TRUE(second);
  EXPECT_NE(second->DeployRequestID, first->DeployRequestID);
  ASSERT_TRUE(prepareHelperHostSigner(root, second->DeployRequestID));
  EXPECT_EQ(testing::readFile(root + "/helper_host_ed25519"), hostKey);

  // The ID "x" is no UUID either, so the expected message also fixes the order: the schema is
  // judged before the ID.
  testing::writeFile(root + "/activation.json", R"({"schema":"v0","deploy_request_id":"x"})");
  EXPECT_EQ(prepareActivationSession(root).error().message(),
            "unsupported activation session schema");
  EXPECT_EQ(prepareActivationSession("relative").error().message(),
            "activation session root must be absolute");
}

}  // namespace
}  // namespace vantle::activation
