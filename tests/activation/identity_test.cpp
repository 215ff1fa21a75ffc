/*
 * Exercises the generation of an installation identity in real directories, with ssh-keygen as an
 * independent reader of the keys. Calls go through generateIn, and the state that matters lies on
 * disk: a JSON record, a private key and a public key under one root. The tests go from refused
 * arguments through repeated calls and foreign keys to killed and competing processes. They rely
 * on the write order of record first, then private key, then public key, then the record again as
 * active.
 */
#include "activation/identity.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/cli_runner.h"
#include "support/temp_dir.h"

namespace vantle::activation {
namespace {

using testing::modeOf;
using testing::mustRun;
using testing::readFile;
using testing::TempDir;

const std::string kOp = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
// Differs from kOp in the first digit only, so it is equally well formed and a refusal must come
// from comparing it with the stored record.
const std::string kOtherOp = "8d444840-9dc0-11d1-b245-5ffdce74fad2";

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Builds a new generator for each call, so nothing is carried over in memory and a repeated call
// can learn of an earlier one only from the files under root.
Outcome<Identity> generateIn(const std::string& root, const std::string& op = kOp,
                             const std::string& client = "client-1") {
  IdentityGenerator g;
  g.Root = root;
  return g.GenerateInstallationIdentity(op, client);
}

TEST(IdentityTest, RefusesBadArgumentsInOrderBeforeTouchingTheDisk) {
  TempDir tmp;
  const std::string root = tmp / "identity";
  struct Case {
    std::string op, client, root, error;
  };
  // Each row corrects one more argument than the row before. The first has all three wrong and
  // must report the operation ID, the second reports the client and the third the root, which pins
  // the order of the checks.
  const std::vector<Case> cases = {
      {"nope", " ", "relative", "operation_id must be UUID: "},
      {kOp, " \t", "relative", "client_id is required"},
      {kOp, "c", "relative", "identity root must be absolute"},
  };
  for (const Case& c : cases) {
    auto got = generateIn(c.root, c.op, c.client);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
  }
  EXPECT_FALSE(exists(root));
}

TEST(IdentityTest, MakesAKeyThatOpenSSHReadsAndReturnsTheSameIdentityAgain) {
  TempDir tmp;
  const std::string root = tmp / "identity";
  // The blanks around the client ID are trimmed before it is stored, so the later call with plain
  // "client-1" counts as the same client.
  auto first = generateIn(root, kOp, "  client-1 ");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->State, "active");
  EXPECT_EQ(first->ClientID, "client-1");
  EXPECT_EQ(first->PrivateKeyPath, root + "/id_ed25519");
  EXPECT_TRUE(first->PublicKey.starts_with("ssh-ed25519 "));
  EXPECT_TRUE(first->PublicKey.ends_with(" vantle:client-1"));
  EXPECT_TRUE(first->Fingerprint.starts_with("SHA256:"));
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(root + "/identity.json"), 0600u);
  EXPECT_EQ(modeOf(root + "/id_ed25519"), 0600u);
  EXPECT_EQ(modeOf(root + "/id_ed25519.pub"), 0644u);
  EXPECT_EQ(readFile(root + "/id_ed25519.pub"), first->PublicKey + "\n");
  EXPECT_EQ(loadIdentity(root + "/identity.json").value(), *first);

  // A copy without its .pub beside it, so that ssh-keygen reads the private key itself.
  std::filesystem::create_directories(tmp / "alone");
  std::filesystem::copy_file(root + "/id_ed25519", tmp / "alone/key");
  std::string derived = mustRun("ssh-keygen", {"-y", "-f", tmp / "alone/key"});
  // Cutting at the last space drops the comment and leaves type and key data. The comments can't
  // be compared, because the one inside the private key also carries the operation ID, as the
  // listing below shows.
  std::string keyPart = first->PublicKey.substr(0, first->PublicKey.rfind(' '));
  EXPECT_EQ(derived.substr(0, keyPart.size()), keyPart) << derived;
  std::string listed = mustRun("ssh-keygen", {"-l", "-f", tmp / "alone/key"});
  EXPECT_EQ(listed, "256 " + first->Fingerprint + " vantle:client-1:" + kOp + " (ED25519)\n");

  std::string key = readFile(root + "/id_ed25519");
  // Same operation and client: the stored identity comes back and the private key file keeps its
  // bytes.
  auto second = generateIn(root, kOp, "client-1");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(readFile(root + "/id_ed25519"), key);

  std::string record = readFile(root + "/identity.json");
  auto other = generateIn(root, kOtherOp, "client-1");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(ErrIdentityConflict));
  EXPECT_EQ(other.error().message(), "installation identity belongs to another deploy operation");
  EXPECT_EQ(readFile(root + "/identity.json"), record);
  EXPECT_FALSE(generateIn(root, kOp, "client-2"));

  // With the record gone, nothing says who owns the key. The generator refuses and leaves the key
  // alone, since its own order of writes puts the record on disk before the key.
  std::filesystem::remove(root + "/identity.json");
  auto orphan = generateIn(root, kOp, "client-1");
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().is(ErrIdentityConflict));
  EXPECT_EQ(orphan.error().message(),
            "installation identity belongs to another deploy operation: private key exists "
            "without deploy state");
  EXPECT_EQ(readFile(root + "/id_ed25519"), key);
}

TEST(IdentityTest, AForeignKeyUnderAGeneratingRecordIsRefusedAndKept) {
  struct Case {
    std::vector<std::string> keygen;
    std::string error;
  };
  // The RSA key can be parsed but has the wrong type. The other key has the right type but is
  // encrypted with a passphrase, so it already fails at parsing.
  const std::vector<Case> cases = {
      {{"-t", "rsa", "-b", "1024", "-N", ""}, "existing installation private key is not Ed25519"},
      {{"-t", "ed25519", "-N", "secret"}, "parse existing installation private key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keygen[1]);
    TempDir tmp;
    const std::string root = tmp / "identity";
    std::filesystem::create_directories(root);
    // Operation and client must match what generateIn passes by default. Otherwise the call would
    // end in an ownership conflict and never get as far as the key.
    tmp.file("identity/identity.json",
             R"({"schema":"vantle.installation-identity/v1","operation_id":")" + kOp +
                 R"(","client_id":"client-1","state":"generating"})");
    std::vector<std::string> args = {"-q", "-f", root + "/id_ed25519", "-C", "x"};
    args.insert(args.end(), c.keygen.begin(), c.keygen.end());
    mustRun("ssh-keygen", args);
    std::string key = readFile(root + "/id_ed25519");
    auto got = generateIn(root);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    EXPECT_EQ(readFile(root + "/id_ed25519"), key);
  }
}

// Each row stops a generator at one durable step, as a crash would, and checks what the disk
// holds; the next call must complete the same identity.
TEST(IdentityTest, EveryCrashPointIsRecoverable) {
  struct Case {
    std::string crash;
    bool record, key, pub;
  };
  // Rows follow the order of writes. A stop before the link leaves that name absent, and a stop
  // after the directory sync leaves it present. In the last row all three files exist, yet the
  // record still says "generating", because the rename that would replace it has not happened.
  const std::vector<Case> cases = {
      {"identity.json:before-link", false, false, false},
      {"identity.json:after-syncdir", true, false, false},
      {"id_ed25519:before-link", true, false, false},
      {"id_ed25519:after-syncdir", true, true, false},
      {"id_ed25519.pub:after-syncdir", true, true, true},
      {"identity.json:before-rename", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crash);
    TempDir tmp;
    const std::string root = tmp / "identity";
    // The death test runs this block in a child process, so neither the variable nor the kill
    // reaches the test itself, while the files stay behind. A crash point that is never reached
    // ends in _Exit(0), which fails the expectation.
    EXPECT_EXIT(
        {
          ::setenv("VANTLE_TEST_CRASH", c.crash.c_str(), 1);
          (void)generateIn(root);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(exists(root + "/identity.json"), c.record);
    EXPECT_EQ(exists(root + "/id_ed25519"), c.key);
    EXPECT_EQ(exists(root + "/id_ed25519.pub"), c.pub);
    if (c.record) {
      EXPECT_EQ(loadIdentity(root + "/identity.json")->State, "generating");
    }
    // Recovery must keep a private key that was already written; a new one would be a different
    // identity.
    std::string key = c.key ? readFile(root + "/id_ed25519") : "";

    auto done = generateIn(root);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->State, "active");
    if (c.key) {
      EXPECT_EQ(readFile(root + "/id_ed25519"), key);
    }
    EXPECT_EQ(readFile(root + "/id_ed25519.pub"), done->PublicKey + "\n");
  }
}

TEST(IdentityTest, GeneratorsInSeparateProcessesAgreeOnOneIdentity) {
  TempDir tmp;
  const std::string root = tmp / "identity";
  const std::string go = tmp / "go";
  std::vector<pid_t> children;
  for (int i = 0; i < 4; i++) {
    // Every child spins until the go file appears, and that is created only after the last fork,
    // so the four start at nearly the same moment.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      while (!std::filesystem::exists(go)) std::this_thread::yield();
      auto got = generateIn(root);
      if (!got) ::_exit(1);
      // The temporary stream is closed at the end of this statement. That matters because _exit
      // flushes no C++ streams and runs no destructors of the objects copied from the parent.
      std::ofstream(tmp / ("out-" + std::to_string(i))) << got->PublicKey;
      ::_exit(0);
    }
    children.push_back(pid);
  }
  std::ofstream(go).put('x');
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto record = loadIdentity(root + "/identity.json");
  // Exit codes alone would not reveal four different keys, so each child's output is compared with
  // the one record, and the record with the private key on disk.
  ASSERT_TRUE(record);
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(readFile(tmp / ("out-" + std::to_string(i))), record->PublicKey);
  std::string derived = mustRun("ssh-keygen", {"-y", "-f", root + "/id_ed25519"});
  EXPECT_TRUE(derived.starts_with(record->PublicKey.substr(0, record->PublicKey.rfind(' '))));
}

}  // namespace
}  // namespace vantle::activation
