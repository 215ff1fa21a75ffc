// Rules of the realm's own types: owner labels, alias, directory listing, branding, removal,
// client deactivation, mobile pairing and the GUI blob.
#include <set>

#include "base/text.h"
#include "control/realm_branding.h"
#include "control/records.h"
#include "control/rule_table.h"
#include "control/validators.h"

namespace vantle::control::rules {
namespace {

// The list is bounded before the loop, so at most 128 identifiers are parsed and stored. An empty
// request is an error, not a request for nothing.
Error ownerIDs(const ResolveOwnerLabelsPayload& p, const Frame&) {
  if (p.OwnerIDs.empty() || p.OwnerIDs.size() > 128) {
    return Error::New("RESOLVE_OWNER_LABELS requires 1 to 128 owner IDs");
  }
  std::set<std::string> seen;
  for (const std::string& id : p.OwnerIDs) {
    if (Error err = validateUUID("RESOLVE_OWNER_LABELS owner_id", id)) return err;
    // insert reports false when the text is already in the set, so the list a, b, a fails at its
    // third entry.
    if (!seen.insert(id).second) {
      return Error::New("RESOLVE_OWNER_LABELS contains duplicate owner ID");
    }
  }
  return {};
}
constexpr Rule<ResolveOwnerLabelsPayload> kResolveOwnerLabelsPayload[] = {custom(ownerIDs)};

// The labels are checked on their own and not against the owners asked for: an empty result
// passes, and 129 labels fail before one is read.
Error ownerLabels(const ResolveOwnerLabelsResult& r, const Frame&) {
  if (r.Labels.size() > 128) {
    return Error::New("RESOLVE_OWNER_LABELS result contains too many labels");
  }
  for (const auto& [id, label] : r.Labels) {
    if (Error err = validateUUID("RESOLVE_OWNER_LABELS result owner_id", id)) return err;
    // checkText is called directly because the label is an entry of a container; the text() rules
    // elsewhere take a pointer to a member.
    if (Error err = checkText(Check::Alias, label, "RESOLVE_OWNER_LABELS result label", {})) {
      return err;
    }
  }
  return {};
}
constexpr Rule<ResolveOwnerLabelsResult> kResolveOwnerLabelsResult[] = {custom(ownerLabels)};

constexpr Rule<ClaimRealmAliasPayload> kClaimRealmAliasPayload[] = {
    text(Check::Alias, &ClaimRealmAliasPayload::Alias, "CLAIM_REALM_ALIAS alias"),
};
constexpr Rule<ClaimRealmAliasResult> kClaimRealmAliasResult[] = {
    text(Check::Alias, &ClaimRealmAliasResult::Alias, "CLAIM_REALM_ALIAS result alias"),
};

// Request and answer share this list, so a visibility added here is accepted in both directions.
constexpr std::string_view kVisibility[] = {"hidden", "listed"};
constexpr Rule<SetRealmDirectoryVisibilityPayload> kVisibilityPayload[] = {
    oneOf(&SetRealmDirectoryVisibilityPayload::Visibility, kVisibility,
          "SET_REALM_DIRECTORY_VISIBILITY visibility must be hidden or listed"),
};
constexpr Rule<SetRealmDirectoryVisibilityResult> kVisibilityResult[] = {
    oneOf(&SetRealmDirectoryVisibilityResult::Visibility, kVisibility,
          "SET_REALM_DIRECTORY_VISIBILITY result is invalid"),
};

// Brandings travel only in canonical form: the peer normalises before it sends.
Error brandingPayload(const RealmPublicBrandingPayload& p, const Frame&) {
  // A branding that differs from its canonical form is refused and not rewritten; the payload is
  // const here.
  if (!realmbranding::IsCanonical(p.Branding)) {
    return Error::New("SET_REALM_PUBLIC_BRANDING payload is invalid or non-canonical");
  }
  return {};
}
constexpr Rule<RealmPublicBrandingPayload> kBrandingPayload[] = {custom(brandingPayload)};
Error brandingResult(const RealmPublicBrandingResult& r, const Frame&) {
  if (!realmbranding::IsCanonical(r.Branding)) {
    return Error::New("REALM_PUBLIC_BRANDING result is invalid or non-canonical");
  }
  return {};
}
constexpr Rule<RealmPublicBrandingResult> kBrandingResult[] = {custom(brandingResult)};

constexpr Rule<RealmRemoveRequestPayload> kRemoveRequestPayload[] = {
    text(Check::Mailbox, &RealmRemoveRequestPayload::NotificationEmail,
         "REALM_REMOVE_REQUEST notification_email"),
    text(Check::RecoveryKey, &RealmRemoveRequestPayload::RecoveryPublicKey,
         "REALM_REMOVE_REQUEST recovery_public_key"),
};
// Counts of zero pass. The three counts share one message, so it does not tell which of them was
// negative.
constexpr Rule<RealmRemoveRequestResult> kRemoveRequestResult[] = {
    text(Check::Time, &RealmRemoveRequestResult::ExpiresAt, "invalid REALM_REMOVE_REQUEST expiry"),
    number(Check::NonNegative, &RealmRemoveRequestResult::ActiveClientCount,
           "REALM_REMOVE_REQUEST result counts cannot be negative"),
    number(Check::NonNegative, &RealmRemoveRequestResult::OwnedRepositoryCount,
           "REALM_REMOVE_REQUEST result counts cannot be negative"),
    number(Check::NonNegative, &RealmRemoveRequestResult::ForeignGrantCount,
           "REALM_REMOVE_REQUEST result counts cannot be negative"),
    text(Check::MailboxPlain, &RealmRemoveRequestResult::AdminContact,
         "REALM_REMOVE_REQUEST admin contact is invalid"),
};

// An empty Error means success. The message leaves out the code that was entered.
Error removalCode(const RealmRemoveConfirmPayload& p, const Frame&) {
  return validRealmRemovalOTP(p.OTP) ? Error{} : Error::New("REALM_REMOVE_CONFIRM otp is invalid");
}
constexpr Rule<RealmRemoveConfirmPayload> kRemoveConfirmPayload[] = {custom(removalCode)};

constexpr std::string_view kCompleted[] = {"completed"};
// The manifest check is shared with PREPARE_REPOSITORY_RECOVERY, so the wrap adds which type
// failed.
Error removalManifest(const RealmRemoveConfirmResult& r, const Frame&) {
  if (Error err = validateRealmRecoveryManifest(r.Manifest)) {
    return wrap("REALM_REMOVE_CONFIRM recovery manifest", err);
  }
  return {};
}
// Ties the manifest to the envelope around it: a well-formed manifest from operation A inside the
// result of operation B is refused. The rule reads frame.result, so it belongs only in a result
// list.
Error removalOperation(const RealmRemoveConfirmResult& r, const Frame& frame) {
  if (r.Manifest.OperationID != frame.result->OperationID) {
    return Error::New("REALM_REMOVE_CONFIRM manifest belongs to another operation");
  }
  return {};
}
// The text given with MailboxPlain is a whole message, while Check::Mailbox in the request rules
// is given a field label; keep to the form that goes with the check when adding a rule.
constexpr Rule<RealmRemoveConfirmResult> kRemoveConfirmResult[] = {
    oneOf(&RealmRemoveConfirmResult::State, kCompleted,
          "REALM_REMOVE_CONFIRM result state is invalid"),
    custom(removalManifest),
    custom(removalOperation),
    text(Check::MailboxPlain, &RealmRemoveConfirmResult::AdminContact,
         "REALM_REMOVE_CONFIRM admin contact is invalid"),
};

// The revision must be at least 1; unlike the counts of a removal request, zero is refused.
constexpr Rule<ClientDeactivateResult> kClientDeactivateResult[] = {
    number(Check::Positive, &ClientDeactivateResult::ServiceRevision,
           "CLIENT_DEACTIVATE result service revision must be positive"),
};

constexpr Rule<MobilePairingResult> kMobilePairingResult[] = {
    text(Check::NotBlank, &MobilePairingResult::Token, "MOBILE_PAIRING result requires token"),
    text(Check::Time, &MobilePairingResult::ExpiresAt, "invalid MOBILE_PAIRING expires_at"),
};

// The blob records carry their own Validate, so these functions only adapt them to the signature
// that custom() takes. A state is checked as a write of its data, with its version in the place of
// the expected one.
Error guiWrite(const guiblob::Write& w, const Frame&) { return w.Validate(); }
constexpr Rule<guiblob::Write> kGuiWrite[] = {custom(guiWrite)};
Error guiState(const guiblob::State& s, const Frame&) { return s.Validate(); }
constexpr Rule<guiblob::State> kGuiState[] = {custom(guiState)};

// An empty span: the payload still has to decode, but no rule looks at its values.
constexpr std::span<const Rule<EmptyPayload>> kNoRules;
// Reading and setting the branding answer with the same record, so both use this wording instead
// of their type name.
constexpr Wording kBranding{"REALM_PUBLIC_BRANDING result"};

}  // namespace

// Ticket::Validate and Result::Validate refuse a name that findTicketType does not find, so a type
// with rules above but no entry here would be unsupported in both directions.
void addRealmTypes(std::vector<TypeContract>& t) {
  t.push_back(type<ResolveOwnerLabelsPayload, ResolveOwnerLabelsResult>(
      "RESOLVE_OWNER_LABELS", kResolveOwnerLabelsPayload, kResolveOwnerLabelsResult));
  t.push_back(type<ClaimRealmAliasPayload, ClaimRealmAliasResult>(
      "CLAIM_REALM_ALIAS", kClaimRealmAliasPayload, kClaimRealmAliasResult));
  t.push_back(type<SetRealmDirectoryVisibilityPayload, SetRealmDirectoryVisibilityResult>(
      "SET_REALM_DIRECTORY_VISIBILITY", kVisibilityPayload, kVisibilityResult));
  t.push_back(type<EmptyPayload, RealmPublicBrandingResult>("GET_REALM_PUBLIC_BRANDING", kNoRules,
                                                            kBrandingResult, {}, kBranding));
  t.push_back(type<RealmPublicBrandingPayload, RealmPublicBrandingResult>(
      "SET_REALM_PUBLIC_BRANDING", kBrandingPayload, kBrandingResult, {}, kBranding));
  t.push_back(type<RealmRemoveRequestPayload, RealmRemoveRequestResult>(
      "REALM_REMOVE_REQUEST", kRemoveRequestPayload, kRemoveRequestResult));
  t.push_back(type<RealmRemoveConfirmPayload, RealmRemoveConfirmResult>(
      "REALM_REMOVE_CONFIRM", kRemoveConfirmPayload, kRemoveConfirmResult));
  t.push_back(type<ClientDeactivatePayload, ClientDeactivateResult>("CLIENT_DEACTIVATE", kNoRules,
                                                                    kClientDeactivateResult));
  t.push_back(type<MobilePairingPayload, MobilePairingResult>("MOBILE_PAIRING", kNoRules,
                                                              kMobilePairingResult));
  // The blob types pass kBare on both sides, as the passport types do, so decoding failures come
  // through unwrapped.
  t.push_back(
      type<EmptyPayload, guiblob::State>("GET_GUI_BLOB", kNoRules, kGuiState, kBare, kBare));
  t.push_back(
      type<guiblob::Write, guiblob::State>("SET_GUI_BLOB", kGuiWrite, kGuiState, kBare, kBare));
}

}  // namespace vantle::control::rules
