#include "ssh/openssh_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ssh/signer.h"

namespace vantle::ssh {
namespace {

Ed25519KeyPair fixedPair() {
  std::vector<std::uint8_t> seed(32, 3);
  auto pair = ed25519FromSeed(seed);
  EXPECT_TRUE(pair.has_value());
  return std::move(*pair);
}

SecretBytes encoded(const Ed25519KeyPair& pair) {
  auto pem = encodeOpenSSHPrivateKey(pair, "vantle-test", [](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), std::uint8_t{0x5a});
    return Error();
  });
  EXPECT_TRUE(pem.has_value());
  return std::move(*pem);
}

TEST(OpenSSHKeyTest, ReadersAgreeOnAnEncodedKey) {
  const Ed25519KeyPair pair = fixedPair();
  const SecretBytes pem = encoded(pair);
  auto decoded = decodeOpenSSHEd25519(pem);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(std::ranges::equal(decoded->seed.span(), pair.seed.span()));
  EXPECT_EQ(decoded->publicKey, pair.publicKey);
  auto pub = publicOfPrivateKey(pem);
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(pub->blob, ed25519PublicKey(pair.publicKey).blob);
  EXPECT_TRUE(Signer::Parse(pem).has_value());
}

// An empty key file (a key written by hand, or cut short by another program) is no key to any
// of the readers; the readers that hand the text to the SSH library once copied from the empty
// buffer's missing storage.
TEST(OpenSSHKeyTest, UnreadableTextsAreRefused) {
  const SecretBytes whole = encoded(fixedPair());
  const std::string cut(whole.view().substr(0, whole.size() / 2));
  for (const std::string& text : {std::string(), std::string("not a key"), cut}) {
    SCOPED_TRACE(text.size());
    const SecretBytes pem(text);
    auto decoded = decodeOpenSSHEd25519(pem);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_TRUE(is(decoded.error(), ErrUnreadablePrivateKey));
    auto pub = publicOfPrivateKey(pem);
    ASSERT_FALSE(pub.has_value());
    EXPECT_TRUE(is(pub.error(), ErrUnreadablePrivateKey));
    auto signer = Signer::Parse(pem);
    ASSERT_FALSE(signer.has_value());
    EXPECT_TRUE(is(signer.error(), ErrNotEd25519));
  }
}

}  // namespace
}  // namespace vantle::ssh
