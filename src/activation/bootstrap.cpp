/*
 * Sends one onboarding request over SSH and turns the answer into an accepted response or an
 * error. SubmitOnboarding checks the input and builds the request, and exchangeOnboarding runs the
 * remote command with the JSON on its standard input. The output then passes two gates:
 * decodeOnboardResponse checks size, form, schema and request ID, and acceptedOnboardResponse
 * checks that it is an acceptance with a usable key and port. The server's host key is checked
 * against the pin file named in the profile, which is loaded before the connection opens.
 */
#include "activation/bootstrap.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "activation/onboarding_rules.h"
#include "base/hex.h"
#include "base/text.h"
#include "base/uuid.h"
#include "ssh/openssh_key.h"
#include "ssh/session.h"
#include "vantle/bootstrap_seed.h"

namespace vantle::activation {
namespace {

constexpr std::string_view kRequestSchema = "vantle.onboard-request/v1";
constexpr std::string_view kResponseSchema = "vantle.onboard-response/v3";

const ssh::Channel kOnboardChannel{
    .user = "_vantle-onboard",
    .command = "vantle onboard-v1",
    .defaultTimeout = std::chrono::seconds(15),
    .connect = "bootstrap SSH connect",
    .handshake = "bootstrap SSH handshake",
    .start = "bootstrap SSH command",
    .connectionDeadline = false,
};

Error mismatch() { return Error::New("bootstrap response does not match request"); }

// The command's standard output, kept up to one byte past the limit so that an oversized answer
// is known as such; the rest is read and dropped so the server is never left blocked.
Outcome<std::string> collectStdout(ssh::Session& session) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = session.readStdout(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    // The inner min keeps the unsigned subtraction from wrapping. With 12000 bytes held, a read of
    // 8192 keeps 16385 - 12000 = 4385, which fills the buffer to 16385; later reads keep 0.
    std::size_t keep =
        std::min(*n, kOnboardResponseLimit + 1 - std::min(out.size(), kOnboardResponseLimit + 1));
    out.append(buf, keep);
  }
}

// Adds what the server wrote to standard error to the message and keeps the original error as the
// cause, so callers can still test for it.
Error commandFailure(const Error& end, const ssh::Session& session) {
  std::string reason(trimSpace(session.stderrCapture().text()));
  if (reason.empty()) return wrap("bootstrap SSH command", end);
  return Error::WithCause(fmt::format("bootstrap SSH command: {}: {}", end.message(), reason), end);
}

// Address, port, signer and pinned key are all settled before the connection opens, so a bad
// profile fails without any network traffic.
Outcome<OnboardResponse> exchangeOnboarding(const Context& ctx, const ServerProfile& profile,
                                            const OnboardRequest& request) {
  auto split = splitServerAddress(profile.Address);
  if (!split) return fail(split.error());
  std::optional<int> port = portNumber(split->second);
  if (!port) return fail(Error::New("server port is invalid"));
  const std::string pinPath = cleanKnownHostsPath(profile.KnownHostsPath);
  auto signer = BootstrapSigner();
  if (!signer) return fail(signer.error());
  auto pin = ssh::KnownHosts::Load(pinPath);
  if (!pin) return fail(wrap("load pinned host key", pin.error()));

  ssh::Endpoint endpoint =
      ssh::Endpoint::Make(kOnboardChannel, split->first, *port, Duration(0),
                          std::make_shared<const ssh::Signer>(std::move(*signer)),
                          ssh::HostKeyCheck::File(std::move(*pin)));
  auto session = ssh::Session::Open(ctx, endpoint);
  if (!session) return fail(session.error());
  ssh::Session& s = **session;
  if (Error err = s.start()) return fail(err);
  std::string input = encodeJson(request, JsonLayout::Compact) + "\n";
  // A failed write is only remembered here. The command may have ended early, and its standard
  // error and exit status, collected below, then explain more than the write error does.
  Error sent = s.writeStdin(input);
  if (!sent) sent = s.closeStdin();
  auto out = collectStdout(s);
  Error end = s.wait();
  // The command's own failure ranks first, then a read error, then the send error. Decoding is
  // reached only when none is set, which is what makes *out valid there.
  if (!end && !out) end = out.error();
  if (!end && sent) end = sent;
  if (end) return fail(commandFailure(end, s));
  return decodeOnboardResponse(*out, request);
}

}  // namespace

const JsonRecord<OnboardRequest>& OnboardRequest::jsonRecord() {
  using R = OnboardRequest;
  // OmitEmpty fields are left out of the JSON when empty. SubmitOnboarding fills schema, email and
  // request ID, so just those three are sent.
  static const JsonRecord<R> record{
      member("schema", &R::Schema),
      member("email", &R::Email, JsonPresence::OmitEmpty),
      member("invitation_token", &R::InvitationToken, JsonPresence::OmitEmpty),
      member("proposed_realm_id", &R::ProposedRealmID, JsonPresence::OmitEmpty),
      member("installation_uid", &R::InstallationUID, JsonPresence::OmitEmpty),
      member("onboarding_request_id", &R::OnboardingRequestID),
  };
  return record;
}

const JsonRecord<OnboardResponse>& OnboardResponse::jsonRecord() {
  using R = OnboardResponse;
  static const JsonRecord<R> record{
      member("schema", &R::Schema),
      member("status", &R::Status),
      member("onboarding_request_id", &R::OnboardingRequestID),
      member("worker_public_key", &R::WorkerPublicKey),
      member("assigned_reverse_port", &R::AssignedReversePort),
      member("retry_after_minutes", &R::RetryAfterMinutes, JsonPresence::OmitEmpty),
  };
  return record;
}

// Decodes 64 hexadecimal characters into a 32-byte seed and derives the key pair from it, so the
// same seed gives the same key each time. The pair goes through its OpenSSH text because the
// signer is made by parsing that form.
Outcome<ssh::Signer> bootstrapSignerFromSeed(std::string_view seedHex) {
  const Error invalid = Error::New("invalid compiled bootstrap key seed");
  auto decoded = decodeHex(seedHex);
  if (!decoded) return fail(invalid);
  SecretBytes seed(std::move(*decoded));
  if (seed.size() != 32) return fail(invalid);
  auto pair = ssh::ed25519FromSeed(seed.span());
  if (!pair) return fail(pair.error());
  auto pem = ssh::encodeOpenSSHPrivateKey(*pair, "");
  if (!pem) return fail(pem.error());
  return ssh::Signer::Parse(*pem);
}

Outcome<ssh::Signer> BootstrapSigner() {
  // sizeof counts the array's terminating zero, which must not reach the hex decoder, so one is
  // taken off.
  return bootstrapSignerFromSeed(std::string_view(kBootstrapSeedHex, sizeof kBootstrapSeedHex - 1));
}

Outcome<OnboardResponse> decodeOnboardResponse(std::string_view stdoutBytes,
                                               const OnboardRequest& request) {
  // collectStdout keeps at most 16385 bytes, so this tells a full answer of 16384, which passes,
  // from a longer one that was cut.
  if (stdoutBytes.size() > kOnboardResponseLimit) {
    return fail(Error::New("bootstrap SSH response exceeds 16 KiB"));
  }
  auto prefix = parseJsonPrefix(stdoutBytes);
  if (!prefix) return fail(wrap("decode bootstrap response", prefix.error()));
  if (!prefix->value.is_object()) {
    return fail(wrap("decode bootstrap response", Error::New("response is not a JSON object")));
  }
  auto response = fromJson<OnboardResponse>(prefix->value);
  if (!response) return fail(wrap("decode bootstrap response", response.error()));
  // Trailing data is looked for last, so a malformed record is reported as such even when more
  // text follows it.
  if (checkJsonTrailing(*prefix).failed())
    return fail(Error::New("bootstrap response contains trailing JSON"));
  if (response->Schema != kResponseSchema ||
      response->OnboardingRequestID != request.OnboardingRequestID) {
    return fail(mismatch());
  }
  return response;
}

// Repeats the schema and ID checks, so it also holds for a response that did not come through the
// decoder. Port 0 is the field's default and counts as no port assigned. Any status but accepted
// gives the same mismatch error, so a retry delay in the response does not reach the caller.
Outcome<OnboardResponse> acceptedOnboardResponse(const OnboardRequest& request,
                                                 const OnboardResponse& response) {
  if (response.Schema != kResponseSchema || response.Status != "accepted" ||
      response.OnboardingRequestID != request.OnboardingRequestID ||
      response.AssignedReversePort == 0) {
    return fail(mismatch());
  }
  auto key = ssh::parseAuthorizedKey(trimSpace(response.WorkerPublicKey));
  if (!key || key->key.type != "ssh-ed25519") return fail(mismatch());
  return response;
}

Outcome<OnboardResponse> SubmitOnboarding(const Context& ctx, const ServerProfile& profile,
                                          const std::string& email, const std::string& requestID) {
  if (Error err = profile.validate()) return fail(err);
  auto canonical = CanonicalEmail(email);
  if (!canonical) return fail(canonical.error());
  if (!parseUuid(requestID)) return fail(Error::New("onboarding_request_id must be a UUID"));
  OnboardRequest request;
  request.Schema = kRequestSchema;
  request.Email = *canonical;
  // The ID is sent just as the caller wrote it, because the answer's ID is compared with it as
  // text.
  request.OnboardingRequestID = requestID;
  auto response = exchangeOnboarding(ctx, profile, request);
  if (!response) return fail(response.error());
  return acceptedOnboardResponse(request, *response);
}

}  // namespace vantle::activation
