/*
 * Turns a reconnect challenge into a signed answer. EncodeReconnectResponse takes the nonce from
 * ParseReconnectChallenge, checks the request ID and the key, then signs the bytes that
 * reconnectMessage lays out. The ID goes both into the signed bytes and in clear into the answer,
 * and the two must be the same string.
 */
#include "activation/reconnect.h"

#include <algorithm>

#include "base/base64.h"
#include "base/uuid.h"

namespace vantle::activation {

namespace {

constexpr std::size_t kPrefixLimit = 256;
// The explicit length keeps the trailing zero byte: 19 characters and the zero make 20.
constexpr std::string_view kMessageContext("vantle-reconnect-v1\0", 20);

}  // namespace

Outcome<std::array<std::uint8_t, 32>> ParseReconnectChallenge(std::string_view challenge) {
  const Error invalid = Error::New("invalid reconnect challenge");
  if (challenge.ends_with('\n')) challenge.remove_suffix(1);
  std::size_t at = challenge.find(kReconnectMarker);
  // The marker ends in a space, so a closing colon must lie after it; this is what leaves the
  // nonce below a last character to cut.
  if (at == std::string_view::npos || !challenge.ends_with(':')) return fail(invalid);
  if (at > 0) {
    std::string_view prefix = challenge.substr(0, at);
    // Text before the marker must open with '(' and close with ") ", as in "(user@host) ".
    if (prefix.size() > kPrefixLimit || !prefix.starts_with('(') || !prefix.ends_with(") ") ||
        prefix.find_first_of("\r\n") != std::string_view::npos) {
      return fail(invalid);
    }
  }
  std::string_view nonce = challenge.substr(at + kReconnectMarker.size());
  nonce.remove_suffix(1);
  auto bytes = decodeBase64(nonce, Base64::UrlSafeNoPad);
  if (!bytes || bytes->size() != 32) return fail(invalid);
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::vector<std::uint8_t> reconnectMessage(std::span<const std::uint8_t> nonce,
                                           std::string_view deployRequestID) {
  // Sized once and filled in place: growing the vector by inserts trips a false bounds warning
  // of this compiler.
  std::vector<std::uint8_t> m(kMessageContext.size() + nonce.size() + 1 + deployRequestID.size());
  // With a 32-byte nonce and a 36-character UUID the size is 20 + 32 + 1 + 36 = 89 bytes, which
  // the copies and the zero fill exactly.
  auto at = std::copy(kMessageContext.begin(), kMessageContext.end(), m.begin());
  at = std::copy(nonce.begin(), nonce.end(), at);
  *at++ = 0;
  std::copy(deployRequestID.begin(), deployRequestID.end(), at);
  return m;
}

Outcome<std::string> EncodeReconnectResponse(std::string_view challenge,
                                             const std::string& deployRequestID,
                                             const ssh::Ed25519KeyPair* signer) {
  auto nonce = ParseReconnectChallenge(challenge);
  if (!nonce) return fail(nonce.error());
  if (!isCanonicalUuid(deployRequestID)) {
    return fail(Error::New("deploy_request_id must be a UUID"));
  }
  if (signer == nullptr || signer->seed.size() != 32) {
    return fail(Error::New("reconnect signer must be Ed25519"));
  }
  auto sig = ssh::signEd25519(*signer, reconnectMessage(*nonce, deployRequestID));
  if (!sig) return fail(sig.error());
  // Neither a UUID nor URL-safe base64 contains a dot, so the answer splits into three parts.
  return std::string(kReconnectTag) + "." + deployRequestID + "." +
         encodeBase64(*sig, Base64::UrlSafeNoPad);
}

}  // namespace vantle::activation
