/*
 * Runs the service access proof against a realm fixture over SSH. A prover is built from a profile
 * and an identity directory, then logs in with the installation key after checking the host key,
 * which is pinned either by a known_hosts file or by a single key. The tests move the fault from
 * stage to stage (missing identity, wrong pin, key not admitted, failing remote command, unusable
 * address) and tell the stages apart by the start of the message.
 */
#include "activation/service_proof.h"

#include <gtest/gtest.h>

#include "activation/identity.h"
#include "support/ok.h"
#include "support/realm_fixture.h"

namespace vantle::activation {
namespace {

using testing::readFile;
using testing::RealmFixture;
using testing::TempDir;

const std::string kProofOp = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

std::string keyOnly(const std::string& pubFile) {
  std::string line = readFile(pubFile);
  // Cuts at the second space to drop the comment: in "ssh-ed25519 AAAA me" the spaces are at 11
  // and 16, so the first 16 characters remain. With no second space the whole line is returned,
  // including its newline.
  return line.substr(0, line.find(' ', line.find(' ') + 1));
}

// Holds the realm by reference, so the realm must outlive it. The member tmp has to stay declared
// before root, whose initializer uses it.
struct ProofSetup {
  RealmFixture& realm;
  TempDir tmp;
  std::string root = tmp / "identity";

  ServerProfile profile(const std::string& pin) const {
    return {"realm", "127.0.0.1:" + std::to_string(realm.port()), pin};
  }
  // A fresh identity; admitted by the realm when `authorize`.
  void makeIdentity(bool authorize) {
    IdentityGenerator g;
    g.Root = root;
    auto id = g.GenerateInstallationIdentity(kProofOp, "client-1");
    // A failed ASSERT returns from this helper alone; the calling test carries on without an
    // identity.
    ASSERT_TRUE(id) << id.error().message();
    if (authorize) RealmFixture::realmTool({"authorize", realm.dir(), root + "/id_ed25519.pub"});
  }
};

TEST(ServiceProofTest, ProvesThroughThePinFileOrOnePinnedKey) {
  RealmFixture realm;
  ProofSetup s{realm};
  s.makeIdentity(true);

  auto prover = NewServiceAccessProver(s.profile(realm.knownHosts()), s.root);
  ASSERT_TRUE(prover) << prover.error().message();
  EXPECT_EQ(prover->Address, "127.0.0.1:" + std::to_string(realm.port()));
  EXPECT_OK(prover->ProveServiceAccess(kProofOp, "client-1"));
  EXPECT_EQ(prover->ProveServiceAccess(kProofOp, "client-2").message(),
            "installation identity does not match service proof");

  const std::string host = keyOnly(realm.dir() + "/host_ed25519.pub");
  const std::string other = keyOnly(realm.dir() + "/worker_ed25519.pub");
  struct Case {
    std::string hostKey, error;
  };
  // Surrounding whitespace is tolerated, but a trailing comment makes the pin invalid. The
  // worker's key is well formed, so it passes that check and fails later, against the key the host
  // presents.
  const std::vector<Case> cases = {
      {" " + host + "\n", ""},
      {host + " realm-host", "service host key pin is invalid"},
      {other, "service proof SSH: service host key mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostKey);
    // Works on a copy so that each case starts from the same prover. The file path is cleared to
    // leave the single key as the pin in use.
    SSHAccessProver single = *prover;
    single.KnownHostsPath.clear();
    single.HostPublicKey = c.hostKey;
    Error err = single.ProveServiceAccess(kProofOp, "client-1");
    EXPECT_EQ(err ? err.message() : "", c.error);
  }

  std::string pin = readFile(realm.knownHosts());
  std::string changed = s.tmp.file("changed", pin.substr(0, pin.find(' ')) + " " + other + "\n");
  auto wrongPin = NewServiceAccessProver(s.profile(changed), s.root);
  // Construction succeeds because the file is a readable pin for the right host; the wrong key
  // shows up at the connection.
  ASSERT_TRUE(wrongPin);
  Error refused = wrongPin->ProveServiceAccess(kProofOp, "client-1");
  EXPECT_TRUE(refused.message().starts_with("service proof SSH: ")) << refused.message();
}

TEST(ServiceProofTest, FailsOnAnIdentityTheServiceDoesNotAdmit) {
  RealmFixture realm({"--proof-exit", "1"});
  ProofSetup s{realm};
  auto early = NewServiceAccessProver(s.profile(realm.knownHosts()), s.root);
  // Building the prover does not need the identity files. They are opened by the proof itself,
  // hence the "open " error.
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->ProveServiceAccess(kProofOp, "client-1").message().starts_with("open "));

  s.makeIdentity(false);
  auto prover = NewServiceAccessProver(s.profile(realm.knownHosts()), s.root);
  Error unknown = prover->ProveServiceAccess(kProofOp, "client-1");
  EXPECT_TRUE(unknown.message().starts_with("service proof SSH: ")) << unknown.message();

  RealmFixture::realmTool({"authorize", realm.dir(), s.root + "/id_ed25519.pub"});
  // The same prover now gets past the login, so the failure moves from the SSH label to the exit
  // status the realm was told to give.
  EXPECT_EQ(prover->ProveServiceAccess(kProofOp, "client-1").message(),
            "service access proof: remote command exited with status 1");

  EXPECT_EQ(NewServiceAccessProver(s.profile(realm.knownHosts()), "identity").error().message(),
            "service proof identity and known_hosts paths must be absolute");
  EXPECT_TRUE(NewServiceAccessProver(s.profile("/nonexistent/pin"), s.root)
                  .error()
                  .message()
                  .starts_with("load service host pin: "));
}

// A prover built by hand carries whatever address it was given; a port that is no port must be
// refused with a message, not end the process.
TEST(ServiceProofTest, RefusesAHandBuiltAddressWithoutAUsablePort) {
  TempDir tmp;
  IdentityGenerator g;
  g.Root = tmp / "identity";
  auto id = g.GenerateInstallationIdentity(kProofOp, "client-1");
  ASSERT_TRUE(id) << id.error().message();
  for (std::string address : {"realm", "127.0.0.1:", "127.0.0.1:ssh", "127.0.0.1:99999",
                              "127.0.0.1:-22", ":22", "[::1:22"}) {
    SSHAccessProver prover;
    prover.Address = address;
    prover.IdentityRoot = g.Root;
    // A well-formed key is needed here so that the address is the part refused; no host ever has
    // to present it.
    prover.HostPublicKey = keyOnly(g.Root + "/id_ed25519.pub");
    EXPECT_EQ(prover.ProveServiceAccess(kProofOp, "client-1").message(),
              "service proof address \"" + address + "\" is invalid");
  }
}

}  // namespace
}  // namespace vantle::activation
