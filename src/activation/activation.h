// The activation runner: the work of activate-finish and activate-resume. It prepares the
// durable activation state (the deploy request ID, the helper host key, the reconnect key),
// starts the deploy helper and opens the activation tunnel, through which the server has the
// installation identity generated and proved. Every preparation step reads what exists before
// it creates anything, so a command repeated after any failure continues with the same deploy
// request ID and keys.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "activation/passport.h"
#include "activation/server_profile.h"
#include "activation/service_proof.h"
#include "activation/tunnel.h"
#include "base/context.h"
#include "base/error.h"
#include "ssh/openssh_key.h"
#include "ssh/signer.h"

namespace vantle::activation {

constexpr std::string_view kActivationSessionSchema = "vantle.activation-session/v1";
constexpr std::string_view kActivationSessionFile = "activation.json";
constexpr std::string_view kHelperHostKeyFile = "helper_host_ed25519";
constexpr std::string_view kReconnectKeyFile = "reconnect_ed25519";

struct ActivationOptions {
  std::string Root;
  ServerProfile Server;
  std::int64_t RemotePort = 0;
};

struct ActivationSession {
  std::string Schema;
  std::string DeployRequestID;
  static const JsonRecord<ActivationSession>& jsonRecord();
};

struct ReconnectIdentity {
  std::string DeployRequestID;
  std::string PrivateKeyPath;
  std::string PublicKey;  // "ssh-ed25519 <base64>"
};

Error RunActivation(const Context& ctx, const OnboardPassport& passport,
                    const ActivationOptions& options, std::span<const std::uint8_t> password);
Error ResumeActivation(const Context& ctx, const OnboardPassport& passport,
                       const ActivationOptions& options);

// The deploy request ID of the profile state root, made once.
Outcome<ActivationSession> prepareActivationSession(const std::string& root);
Outcome<ReconnectIdentity> PrepareReconnectIdentity(const std::string& root,
                                                    const std::string& deployRequestID,
                                                    const ssh::RandomSource& random = {});
Outcome<ssh::Signer> prepareHelperHostSigner(const std::string& root,
                                             const std::string& deployRequestID);

}  // namespace vantle::activation
