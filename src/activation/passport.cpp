/*
 * Keeps an onboarding request for a server profile on disk and carries it from pending to
 * accepted. beginOnboarding loads the passport or creates it, checks that it fits the address and
 * the server, submits its stored request ID and replaces the file with the accepted form. Loading
 * goes through loadOnboardPassport, which decodes and validates, so later commands work on a
 * passport that has passed the same rules. The file is the shared state: it must exist before the
 * request goes out, since a repeated run takes the ID from it.
 */
#include "activation/passport.h"

#include "activation/files.h"
#include "activation/onboarding_rules.h"
#include "base/text.h"
#include "foundation/durable.h"
#include "ssh/openssh_key.h"

namespace vantle::activation {
namespace {

constexpr std::string_view kPending = "pending";
constexpr std::string_view kAccepted = "accepted";

// Upper-case digits are refused, so a hash has one accepted spelling.
bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isUuid(std::string_view s) { return parseUuid(s).has_value(); }

ServerProfile profileOf(const OnboardPassport& p) {
  return {p.ServerID, p.ServerAddress, p.KnownHostsPath};
}

// The passport's path is compared as stored, because beginOnboarding writes it already cleaned;
// the profile's is cleaned here, so "/a/b/../pins" still matches a stored "/a/pins".
bool sameServer(const OnboardPassport& p, const ServerProfile& profile) {
  return p.ServerID == profile.ID && p.ServerAddress == profile.Address &&
         p.KnownHostsPath == cleanKnownHostsPath(profile.KnownHostsPath);
}

const Error& anotherServer() {
  static const Error err = Error::New("onboard passport belongs to another server profile");
  return err;
}

}  // namespace

const JsonRecord<OnboardPassport>& OnboardPassport::jsonRecord() {
  using P = OnboardPassport;
  // Members marked OmitEmpty depend on the passport's mode or state; validate() demands a value
  // for each unmarked one.
  static const JsonRecord<P> record{
      member("schema", &P::Schema),
      member("state", &P::State),
      member("email", &P::Email, JsonPresence::OmitEmpty),
      member("invitation_token", &P::InvitationToken, JsonPresence::OmitEmpty),
      member("invitation_token_hash", &P::InvitationTokenHash, JsonPresence::OmitEmpty),
      member("proposed_realm_id", &P::ProposedRealmID, JsonPresence::OmitEmpty),
      member("onboarding_request_id", &P::OnboardingRequestID),
      member("worker_public_key", &P::WorkerPublicKey, JsonPresence::OmitEmpty),
      member("remote_port", &P::RemotePort, JsonPresence::OmitEmpty),
      member("server_id", &P::ServerID),
      member("server_address", &P::ServerAddress),
      member("known_hosts_path", &P::KnownHostsPath),
  };
  return record;
}

Error OnboardPassport::validate() const {
  if (Schema != kPassportSchema) return Error::New("unsupported onboard passport schema");
  // A non-empty Email selects e-mail mode, in which the three invitation fields must be empty; an
  // empty one selects invitation mode. CanonicalEmail serves as a check here, and its result is
  // not compared with the stored spelling.
  if (!Email.empty()) {
    if (auto email = CanonicalEmail(Email); !email) return email.error();
    if (!InvitationToken.empty() || !InvitationTokenHash.empty() || !ProposedRealmID.empty()) {
      return Error::New("email onboard passport contains invitation state");
    }
  } else {
    if (!isUuid(ProposedRealmID)) {
      return Error::New("onboard passport proposed realm ID must be UUID");
    }
    // The token may stay only while the request is pending; with another state it must be gone
    // from the passport.
    if (State == kPending) {
      if (Error err = ValidateInvitationToken(InvitationToken)) return err;
    } else if (!InvitationToken.empty()) {
      return Error::New("accepted invitation passport retains a capability");
    }
    if (!InvitationTokenHash.empty() && !isHex64(InvitationTokenHash)) {
      return Error::New("invitation passport token hash is invalid");
    }
  }
  if (!isUuid(OnboardingRequestID)) {
    return Error::New("onboard passport request ID must be UUID");
  }
  if (Error err = profileOf(*this).validate()) return wrap("onboard passport server profile", err);
  if (State != kPending && State != kAccepted)
    return Error::New("onboard passport state is invalid");
  // A pending passport ends here, so the port and key rules below apply to accepted ones alone.
  if (State == kPending) {
    if (!WorkerPublicKey.empty()) {
      return Error::New("pending onboard passport contains a worker key");
    }
    return {};
  }
  // The port is demanded in invitation mode; an accepted e-mail passport may carry 0.
  if (Email.empty() && (RemotePort < 1 || RemotePort > 65535)) {
    return Error::New("accepted onboard passport contains an invalid remote port");
  }
  if (!ssh::isBareEd25519(trimSpace(WorkerPublicKey))) {
    return Error::New("accepted onboard passport contains an invalid worker key");
  }
  return {};
}

Outcome<OnboardPassport> loadOnboardPassport(const std::string& path) {
  auto text = readStateFile(path);
  // Passed on without added text; beginOnboarding tests this error with isNotExist to decide
  // whether to create the file.
  if (!text) return fail(text.error());
  auto prefix = parseJsonPrefix(*text);
  if (!prefix) return fail(wrap("decode onboard passport", prefix.error()));
  if (!prefix->value.is_object()) {
    return fail(wrap("decode onboard passport", Error::New("passport is not a JSON object")));
  }
  auto passport = fromJson<OnboardPassport>(prefix->value);
  if (!passport) return fail(wrap("decode onboard passport", passport.error()));
  if (Error err = passport->validate()) return fail(err);
  return passport;
}

Outcome<OnboardPassport> LoadOnboardPassport(const std::string& stateRoot,
                                             const ServerProfile& profile) {
  // Loading also goes through profileStateRoot, so it validates the profile and creates the
  // directory if needed.
  auto root = profileStateRoot(stateRoot, profile);
  if (!root) return fail(root.error());
  auto passport = loadOnboardPassport(joinPath(*root, std::string(kPassportFile)));
  if (!passport) return passport;
  // The directory is named after the profile's ID alone, so a changed address or pin path still
  // leads to the old passport; this comparison refuses it.
  if (!sameServer(*passport, profile)) return fail(anotherServer());
  return passport;
}

Outcome<OnboardPassport> beginOnboarding(const Context& ctx, const std::string& stateRoot,
                                         const ServerProfile& profile, const std::string& email,
                                         const onboardingSubmitter& submit,
                                         const UuidSource& newID) {
  auto root = profileStateRoot(stateRoot, profile);
  if (!root) return fail(root.error());
  // Canonicalised before the passport is touched, so a bad address leaves no file behind.
  auto canonical = CanonicalEmail(email);
  if (!canonical) return fail(canonical.error());
  const std::string path = joinPath(*root, std::string(kPassportFile));

  // Read before creating, so that a crash or a refusal never changes the request ID.
  auto passport = loadOnboardPassport(path);
  // A missing file is the one failure that leads to a new passport; a damaged or unreadable one is
  // returned as an error below and stays as it is.
  if (!passport && isNotExist(passport.error())) {
    OnboardPassport fresh;
    fresh.Schema = kPassportSchema;
    fresh.State = kPending;
    fresh.Email = *canonical;
    fresh.OnboardingRequestID = (newID ? newID() : Uuid::random()).str();
    fresh.ServerID = profile.ID;
    fresh.ServerAddress = profile.Address;
    fresh.KnownHostsPath = cleanKnownHostsPath(profile.KnownHostsPath);
    auto created = foundation::writeJSONExclusive(path, toJson(fresh), 0600);
    if (!created) return fail(created.error());
    // When the exclusive write reports that it created nothing, the file found at the path is
    // loaded, so the request ID already there wins over the fresh one.
    passport = *created ? Outcome<OnboardPassport>(fresh) : loadOnboardPassport(path);
  }
  if (!passport) return passport;
  if (Error err = passport->validate()) return fail(err);
  // An invitation passport has an empty Email and is refused here too.
  if (passport->Email != *canonical) {
    return fail(Error::New("onboard passport belongs to another delivery address"));
  }
  if (!sameServer(*passport, profile)) return fail(anotherServer());
  if (passport->State == kAccepted) return passport;

  // Until the write below succeeds the file stays pending, so a run after a failed submission
  // sends the same request ID again.
  auto response = submit(ctx, profile, passport->Email, passport->OnboardingRequestID);
  if (!response) return fail(response.error());
  OnboardPassport accepted = *passport;
  accepted.State = kAccepted;
  accepted.WorkerPublicKey = std::string(trimSpace(response->WorkerPublicKey));
  accepted.RemotePort = response->AssignedReversePort;
  // The server's answer is checked before it is written: an invalid worker key leaves the pending
  // file in place.
  if (Error err = accepted.validate()) return fail(err);
  if (Error err = foundation::writeJSONAtomic(path, toJson(accepted), 0600)) {
    return fail(wrap("publish onboard passport", err));
  }
  return accepted;
}

Outcome<OnboardPassport> BeginOnboarding(const Context& ctx, const std::string& stateRoot,
                                         const ServerProfile& profile, const std::string& email) {
  return beginOnboarding(ctx, stateRoot, profile, email, SubmitOnboarding);
}

}  // namespace vantle::activation
