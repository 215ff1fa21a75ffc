// The reconnect challenge: the keyboard-interactive question of the tunnel, answered with a
// signature of its nonce.
#include <openssl/evp.h>

#include <memory>

#include "activation/reconnect.h"
#include "base/base64.h"
#include "fuzz_input.h"

namespace {

constexpr std::string_view kDeploy = "3d1c5b7a-9e2f-4a60-8b13-c4d5e6f70812";

bool verifies(const vantle::ssh::Ed25519KeyPair& pair, std::span<const std::uint8_t> message,
              std::span<const std::uint8_t> sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pair.publicKey.data(),
                                  pair.publicKey.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return key && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(md.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantle;
  static const ssh::Ed25519KeyPair pair = [] {
    std::vector<std::uint8_t> seed(32, 0x42);
    auto p = ssh::ed25519FromSeed(seed);
    if (!p) std::abort();
    return std::move(*p);
  }();
  const std::string_view challenge = fuzz::bytes(data, size);
  auto nonce = activation::ParseReconnectChallenge(challenge);
  auto response = activation::EncodeReconnectResponse(challenge, std::string(kDeploy), &pair);
  fuzz::check(nonce.has_value() == response.has_value());
  if (!nonce) return 0;

  // The nonce written back in the plain form of the question parses to the same nonce.
  const std::string plain = std::string(activation::kReconnectMarker) +
                            encodeBase64(*nonce, Base64::UrlSafeNoPad) + ":";
  auto reparsed = activation::ParseReconnectChallenge(plain);
  fuzz::check(reparsed.has_value() && *reparsed == *nonce);

  // "VANTLE-R1.<deploy request id>.<signature>", and the signature is the key's over the nonce.
  const std::string head = std::string(activation::kReconnectTag) + "." + std::string(kDeploy) + ".";
  fuzz::check(response->starts_with(head));
  auto sig = decodeBase64(std::string_view(*response).substr(head.size()), Base64::UrlSafeNoPad);
  fuzz::check(sig.has_value() && sig->size() == 64);
  fuzz::check(verifies(pair, activation::reconnectMessage(*nonce, kDeploy), *sig));
  return 0;
}
