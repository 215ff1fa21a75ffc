// The onboarding passport ("onboard.json" in the profile state root): the installation's
// onboarding request for one server and, once the server accepted it, the server worker's key.
// It is born pending with a fixed request ID, turns accepted once and is never rebound.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "activation/bootstrap.h"
#include "activation/server_profile.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/uuid.h"

namespace vantle::activation {

constexpr std::string_view kPassportSchema = "vantle.onboard-passport/v1";
constexpr std::string_view kPassportFile = "onboard.json";

struct OnboardPassport {
  std::string Schema;
  std::string State;  // "pending" or "accepted"
  std::string Email;  // e-mail mode
  std::string InvitationToken;
  std::string InvitationTokenHash;
  std::string ProposedRealmID;
  std::string OnboardingRequestID;
  std::string WorkerPublicKey;  // accepted state only
  std::int64_t RemotePort = 0;
  std::string ServerID;
  std::string ServerAddress;
  std::string KnownHostsPath;

  // The first failing rule's fixed message.
  Error validate() const;
  static const JsonRecord<OnboardPassport>& jsonRecord();
};

// How the passport logic reaches the server; SubmitOnboarding in the program.
using onboardingSubmitter = std::function<Outcome<OnboardResponse>(
    const Context&, const ServerProfile&, const std::string& email, const std::string& requestID)>;

// The work of activate-begin: create or continue the passport and, unless it is accepted
// already, send its request and store the acceptance.
Outcome<OnboardPassport> BeginOnboarding(const Context& ctx, const std::string& stateRoot,
                                         const ServerProfile& profile, const std::string& email);
Outcome<OnboardPassport> beginOnboarding(const Context& ctx, const std::string& stateRoot,
                                         const ServerProfile& profile, const std::string& email,
                                         const onboardingSubmitter& submit,
                                         const UuidSource& newID = {});

// The passport of that server, for the later activation commands.
Outcome<OnboardPassport> LoadOnboardPassport(const std::string& stateRoot,
                                             const ServerProfile& profile);
Outcome<OnboardPassport> loadOnboardPassport(const std::string& path);

}  // namespace vantle::activation
