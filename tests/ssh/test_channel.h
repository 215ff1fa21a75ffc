// A channel with words of its own, so that tests see which texts the session layer chose.
#pragma once

#include <chrono>
#include <string_view>

#include "ssh/endpoint.h"

namespace vantle::ssh {

inline const Error ErrTestIdentityRefused = Error::New("test identity refused");

inline Channel testChannel(std::string_view command = "vantle control-v1",
                           bool reportsRefusedIdentity = true) {
  return Channel{
      .user = "_vantle-client",
      .command = command,
      .defaultTimeout = std::chrono::seconds(30),
      .pathsNotAbsolute = "test paths must be absolute",
      .portInvalid = "test port is invalid",
      .addressInvalid = "test address is invalid",
      .readIdentity = "read test identity",
      .identityNotEd25519 = "test identity must be Ed25519",
      .loadPin = "load test pin",
      .connect = "test connect",
      .handshake = "test handshake",
      .start = "test start",
      .identityRefused = reportsRefusedIdentity ? &ErrTestIdentityRefused : nullptr,
  };
}

}  // namespace vantle::ssh
