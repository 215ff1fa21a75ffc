// The reconnect proof of a resumed activation: the tunnel's one keyboard-interactive question
// is a challenge carrying a nonce, and the answer is a signature of the nonce and the deploy
// request ID by the reconnect key that the first, password-authorised run registered.
#pragma once

#include <array>
#include <span>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ssh/openssh_key.h"

namespace vantle::activation {

constexpr std::string_view kReconnectMarker = "Vantle authentication nonce: ";
constexpr std::string_view kReconnectTag = "VANTLE-R1";

// The 32-byte nonce of a challenge; "invalid reconnect challenge" otherwise.
Outcome<std::array<std::uint8_t, 32>> ParseReconnectChallenge(std::string_view challenge);

// "vantle-reconnect-v1", a zero byte, the nonce, a zero byte, the deploy request ID.
std::vector<std::uint8_t> reconnectMessage(std::span<const std::uint8_t> nonce,
                                           std::string_view deployRequestID);

// "VANTLE-R1.<deploy request id>.<signature, URL-safe base64 without padding>".
Outcome<std::string> EncodeReconnectResponse(std::string_view challenge,
                                             const std::string& deployRequestID,
                                             const ssh::Ed25519KeyPair* signer);

}  // namespace vantle::activation
