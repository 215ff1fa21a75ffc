/*
 * Tests the known_hosts reader in its two steps: KnownHosts::Load parses a file or fails as a
 * whole, and check() then judges a presented key against the entries for a host and port. The keys
 * are built in memory in the SSH wire layout, so no server is needed, and ssh-keygen serves only
 * to hash host names. An accepted key gives an empty Error, while a refusal carries a
 * HostKeyRefusal whose problem tells unknown, changed and revoked hosts apart.
 */
#include "ssh/known_hosts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/base64.h"
#include "support/cli_runner.h"

namespace vantle::ssh {
namespace {

using testing::TempDir;

// A syntactically valid public key of `type` whose key bytes are all `fill`.
PublicKey makeKey(const std::string& type, char fill) {
  std::string wire;
  // Appends a string as SSH does, a four-byte big-endian length and then the bytes. For
  // "ssh-ed25519" that is 0, 0, 0, 11 and the 11 characters; with the 32 key bytes and their own
  // length the blob has 51 bytes.
  auto put = [&](const std::string& s) {
    std::uint32_t n = static_cast<std::uint32_t>(s.size());
    wire += static_cast<char>(n >> 24);
    wire += static_cast<char>(n >> 16);
    wire += static_cast<char>(n >> 8);
    wire += static_cast<char>(n);
    wire += s;
  };
  // The type is inside the blob as well as beside it, which lets Load notice a line whose named
  // type differs from its key.
  put(type);
  put(std::string(32, fill));
  return {type, std::vector<std::uint8_t>(wire.begin(), wire.end())};
}

// kA is the key presented in every check; kB differs from it only in its key bytes, kRsa also in
// its type.
const PublicKey kA = makeKey("ssh-ed25519", 'a');
const PublicKey kB = makeKey("ssh-ed25519", 'b');
const PublicKey kRsa = makeKey("ssh-rsa", 'r');

// The "type base64" part of a line, without a host, so that a case can put its own patterns or
// marker in front.
std::string entry(const PublicKey& key) {
  return key.type + " " +
         encodeBase64(std::string(key.blob.begin(), key.blob.end()), Base64::Standard);
}

struct PinCase {
  std::string name;
  std::string pin;  // known_hosts text
  bool hashed;      // run through OpenSSH's own hashing first
  std::string host;
  int port;
  PublicKey presented;
  // Empty when the key must be accepted.
  std::optional<HostKeyProblem> refused;
};

TEST(KnownHostsTest, MatchesLikeOpenSSH) {
  const std::string a = entry(kA), b = entry(kB);
  // Port 22 is looked up by the bare host and other ports as "[host]:port", so "example.com" at
  // 2222 misses an entry for "example.com". Changed means that lines name the host but none has
  // the presented key, even if their key is of another type; Unknown means that no line applies. A
  // mismatch must not end the search, since a later line may hold the right key, and a revocation
  // beats a matching line.
  const std::vector<PinCase> cases = {
      {"port 22 under the host", "# pin\n\nexample.com " + a + " comment\n", false, "example.com",
       22, kA, std::nullopt},
      {"a port 22 entry does not cover other ports", "example.com " + a, false, "example.com", 2222,
       kA, HostKeyProblem::Unknown},
      {"other ports in brackets", "[example.com]:2222 " + a, false, "example.com", 2222, kA,
       std::nullopt},
      {"a bracketed entry is only for its port", "[example.com]:2222 " + a, false, "example.com",
       22, kA, HostKeyProblem::Unknown},
      {"patterns ignore case", "*.EXAMPLE.com,other " + a, false, "Good.example.COM", 22, kA,
       std::nullopt},
      {"a negated pattern rules the line out", "*.example.com,!bad.example.com " + a, false,
       "bad.example.com", 22, kA, HostKeyProblem::Unknown},
      {"a changed key", "example.com " + b, false, "example.com", 22, kA, HostKeyProblem::Changed},
      {"a key of another type for the host", "example.com " + entry(kRsa), false, "example.com", 22,
       kA, HostKeyProblem::Changed},
      {"any of several keys", "example.com " + b + "\nexample.com " + a, false, "example.com", 22,
       kA, std::nullopt},
      {"a revocation wins over a pinned line", "@revoked * " + a + "\nexample.com " + a, false,
       "example.com", 22, kA, HostKeyProblem::Revoked},
      {"certificate authorities are not host keys", "@cert-authority example.com " + a, false,
       "example.com", 22, kA, HostKeyProblem::Unknown},
      {"IPv6 on port 22, bare", "::1 " + a, false, "::1", 22, kA, std::nullopt},
      {"IPv6 on port 22, bracketed", "[::1] " + a, false, "::1", 22, kA, std::nullopt},
      {"IPv6 on another port", "[::1]:922 " + a, false, "::1", 922, kA, std::nullopt},
      {"hashed, with its port", "[127.0.0.1]:2222 " + a, true, "127.0.0.1", 2222, kA, std::nullopt},
      {"hashed, other port", "[127.0.0.1]:2222 " + a, true, "127.0.0.1", 22, kA,
       HostKeyProblem::Unknown},
      {"hashed, changed key", "example.com " + b, true, "example.com", 22, kA,
       HostKeyProblem::Changed},
      {"an empty pin", "", false, "example.com", 22, kA, HostKeyProblem::Unknown},
  };
  for (const PinCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case also takes away the unhashed copy that ssh-keygen -H leaves
    // beside the file.
    TempDir dir;
    std::string path = dir / "known_hosts";
    testing::writeFile(path, c.pin);
    if (c.hashed) {
      testing::mustRun("ssh-keygen", {"-q", "-H", "-f", path});
      // Makes sure the names really were hashed; left in plain text, these cases would test
      // nothing new.
      ASSERT_EQ(testing::readFile(path).rfind("|1|", 0), 0u) << testing::readFile(path);
    }
    auto pin = KnownHosts::Load(path);
    ASSERT_TRUE(pin) << pin.error().message();
    Error err = pin->check(c.host, c.port, c.presented);
    if (!c.refused) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    ASSERT_TRUE(err);
    // Guards the dereference below and fails if the refusal is some other kind of error.
    ASSERT_NE(err.as<HostKeyRefusal>(), nullptr);
    EXPECT_EQ(err.as<HostKeyRefusal>()->problem, *c.refused) << err.message();
  }
}

TEST(KnownHostsTest, RefusalsNameTheLookupName) {
  TempDir dir;
  testing::writeFile(dir / "known_hosts", "[127.0.0.1]:2222 " + entry(kB) + "\n");
  auto pin = KnownHosts::Load(dir / "known_hosts");
  ASSERT_TRUE(pin);
  // The same host gives two names: bracketed with its port at 2222, where kB is pinned, and bare
  // at 22, where nothing is.
  EXPECT_EQ(pin->check("127.0.0.1", 2222, kA).message(),
            "host key for [127.0.0.1]:2222 does not match the pinned key");
  EXPECT_EQ(pin->check("127.0.0.1", 22, kA).message(), "no host key is pinned for 127.0.0.1");
}

TEST(KnownHostsTest, UnreadableLinesFailTheLoad) {
  const std::string a = entry(kA);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"example.com " + a + "\n@revokd * " + a + "\n", ":2: unknown marker \"@revokd\""},
      {"example.com ssh-ed25519\n", ":1: missing host, key type or key"},
      {"example.com ssh-ed25519 !!!!\n", ":1: invalid key: "},
      {"example.com ssh-rsa " + a.substr(a.find(' ') + 1) + "\n",
       ":1: key type does not match the key"},
      {"|1|c2FsdA==|aGFzaA== " + a + "\n", ":1: invalid hashed host"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    TempDir dir;
    std::string path = dir / "known_hosts";
    testing::writeFile(path, text);
    auto pin = KnownHosts::Load(path);
    ASSERT_FALSE(pin);
    EXPECT_EQ(pin.error().message().rfind(path + want, 0), 0u) << pin.error().message();
  }
  // A missing file is an error, unlike an empty one, which loads and pins nothing.
  auto missing = KnownHosts::Load("/nonexistent/known_hosts");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("open /nonexistent/known_hosts: ", 0), 0u);
}

}  // namespace
}  // namespace vantle::ssh
