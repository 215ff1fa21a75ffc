// The bootstrap onboarding exchange: one pinned SSH connection to the server's onboarding account,
// authenticated with the bootstrap key that every copy of the client shares, carrying one
// onboarding request and bringing back the server's acceptance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "activation/server_profile.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "ssh/signer.h"

namespace vantle::activation {

constexpr std::size_t kOnboardResponseLimit = 16384;

struct OnboardRequest {
  std::string Schema;
  std::string Email;
  std::string InvitationToken;
  std::string ProposedRealmID;
  std::string InstallationUID;
  std::string OnboardingRequestID;
  static const JsonRecord<OnboardRequest>& jsonRecord();
};

struct OnboardResponse {
  std::string Schema;
  std::string Status;
  std::string OnboardingRequestID;
  std::string WorkerPublicKey;
  std::uint16_t AssignedReversePort = 0;
  std::optional<std::int64_t> RetryAfterMinutes;
  static const JsonRecord<OnboardResponse>& jsonRecord();
};

// The bootstrap key of this build. Fails with "invalid compiled bootstrap key seed" when the
// build carries no seed or a malformed one.
Outcome<ssh::Signer> BootstrapSigner();
// The same for a given seed text (64 hexadecimal characters).
Outcome<ssh::Signer> bootstrapSignerFromSeed(std::string_view seedHex);

// Sends the request for this address and request ID and returns the server's acceptance.
Outcome<OnboardResponse> SubmitOnboarding(const Context& ctx, const ServerProfile& profile,
                                          const std::string& email, const std::string& requestID);

// The raw response of the onboarding command, from the bytes of its standard output.
Outcome<OnboardResponse> decodeOnboardResponse(std::string_view stdoutBytes,
                                               const OnboardRequest& request);
// The response when it accepts exactly this request.
Outcome<OnboardResponse> acceptedOnboardResponse(const OnboardRequest& request,
                                                 const OnboardResponse& response);

}  // namespace vantle::activation
