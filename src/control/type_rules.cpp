#include "control/type_rules.h"

#include <string>
#include <vector>

#include "base/text.h"
#include "base/uuid.h"
#include "control/records.h"

namespace vantle::control {

Error validateUUID(std::string_view label, std::string_view value) {
  if (vantle::Outcome<Uuid> id = parseUuid(value); !id) {
    return wrap(fmt::format("{} must be UUID", label), id.error());
  }
  return {};
}

namespace {

bool blank(std::string_view s) { return trimSpace(s).empty(); }

// --- Rules of the types this program sends ----------------------------------------------------

Error storagePreflightPayload(const StoragePreflightPayload& p, const Ticket&) {
  if (p.contentBytes < 0 || p.paths < 0) {
    return Error::New("STORAGE_PREFLIGHT sizes cannot be negative");
  }
  return {};
}

Error storagePreflightResult(const StoragePreflightResult& r, const Result&) {
  if (r.availableBytes < 0 || r.requiredBytes < 0) {
    return Error::New("STORAGE_PREFLIGHT result sizes cannot be negative");
  }
  if (!r.reservationExpiresAt.empty()) {
    if (vantle::Outcome<SystemTime> t = parseRFC3339(r.reservationExpiresAt); !t) {
      return wrap("invalid STORAGE_PREFLIGHT reservation expiry", t.error());
    }
  }
  return {};
}

Error createRepositoryPayload(const CreateRepositoryPayload& p, const Ticket&) {
  if (blank(p.name)) return Error::New("CREATE_REPOSITORY payload.name is required");
  return {};
}

// The server names its repositories as it likes; only their presence is checked.
Error createRepositoryResult(const CreateRepositoryResult& r, const Result&) {
  if (blank(r.repoID) || blank(r.repoURL)) {
    return Error::New("CREATE_REPOSITORY result requires repo_id and repo_url");
  }
  return {};
}

Error initialCommitPayload(const InitialCommitPayload& p, const Ticket&) {
  if (Error err = validateUUID("INITIAL_COMMIT payload.repo_id", p.repoID)) return err;
  if (p.revision < 0) return Error::New("INITIAL_COMMIT payload.revision cannot be negative");
  if (p.paths < 0) return Error::New("INITIAL_COMMIT payload.paths cannot be negative");
  if (p.revision == 0 && p.paths != 0) {
    return Error::New("INITIAL_COMMIT revision zero requires an empty snapshot");
  }
  return {};
}

Error initialCommitResult(const InitialCommitResult& r, const Result&) {
  if (!r.acknowledged) return Error::New("INITIAL_COMMIT result must be acknowledged");
  return {};
}

Error loadRepositoryDumpPayload(const LoadRepositoryDumpPayload& p, const Ticket&) {
  if (Error err = validateUUID("LOAD_REPOSITORY_DUMP payload.repo_id", p.repoID)) return err;
  if (p.keepLastRevisions && *p.keepLastRevisions < 1) {
    return Error::New("LOAD_REPOSITORY_DUMP payload.keep_last_revisions must be at least 1");
  }
  return {};
}

Error loadRepositoryDumpResult(const LoadRepositoryDumpResult& r, const Result&) {
  if (Error err = validateUUID("LOAD_REPOSITORY_DUMP result.repo_id", r.repoID)) return err;
  if (blank(r.oldUUID) || blank(r.newUUID)) {
    return Error::New("LOAD_REPOSITORY_DUMP result requires old_uuid and new_uuid");
  }
  // Untrimmed on purpose: the server reports the identities exactly as the repository has them.
  if (r.oldUUID == r.newUUID) {
    return Error::New("LOAD_REPOSITORY_DUMP result must report a fresh new_uuid");
  }
  if (blank(r.sourceRevisionRange)) {
    return Error::New("LOAD_REPOSITORY_DUMP result requires source_revision_range");
  }
  if (r.toolVersions.empty())
    return Error::New("LOAD_REPOSITORY_DUMP result requires tool_versions");
  return {};
}

// --- The table of types -----------------------------------------------------------------------

template <typename R, typename Envelope>
using Rules = Error (*)(const R&, const Envelope&);

// How a decoding failure of one side is worded: by default "<TYPE> payload: <cause>" (or
// "result"); some families share a label, and a few return the cause bare.
struct Wording {
  std::string_view label;  // empty: the type's own name
  bool bare = false;
};
constexpr Wording kBare{{}, true};

template <typename R, typename Envelope>
std::function<Error(const Envelope&)> side(std::string_view name, std::string_view word,
                                           const RawJson Envelope::*raw, Rules<R, Envelope> rules,
                                           Wording wording) {
  std::string label;
  if (!wording.bare) {
    label = wording.label.empty() ? fmt::format("{} {}", name, word) : std::string(wording.label);
  }
  return [label, raw, rules](const Envelope& envelope) -> Error {
    vantle::Outcome<R> record = decodeStrict<R>(envelope.*raw);
    if (!record) return label.empty() ? record.error() : wrap(label, record.error());
    return rules ? rules(*record, envelope) : Error{};
  };
}

template <typename P, typename R>
TypeContract type(std::string_view name, Rules<P, Ticket> payloadRules = nullptr,
                  Rules<R, Result> resultRules = nullptr, Wording payloadWording = {},
                  Wording resultWording = {}) {
  return {name, side<P>(name, "payload", &Ticket::payload, payloadRules, payloadWording),
          side<R>(name, "result", &Result::result, resultRules, resultWording)};
}

const std::vector<TypeContract>& typeTable() {
  constexpr Wording grant{"realm grant result"};
  constexpr Wording branding{"REALM_PUBLIC_BRANDING result"};
  constexpr Wording share{"public share result"};
  constexpr Wording channel{"upload channel result"};
  constexpr Wording lockRelease{"lock release result"};
  constexpr Wording decision{"lock release decision payload"};
  static const std::vector<TypeContract> table{
      type<StoragePreflightPayload, StoragePreflightResult>(
          StoragePreflight, storagePreflightPayload, storagePreflightResult),
      type<CreateRepositoryPayload, CreateRepositoryResult>(
          CreateRepository, createRepositoryPayload, createRepositoryResult),
      type<InitialCommitPayload, InitialCommitResult>(InitialCommit, initialCommitPayload,
                                                      initialCommitResult),
      type<LoadRepositoryDumpPayload, LoadRepositoryDumpResult>(
          LoadRepositoryDump, loadRepositoryDumpPayload, loadRepositoryDumpResult),
      type<DeleteRepositoryPayload, DeleteRepositoryResult>("DELETE_REPOSITORY"),
      type<PrepareRepositoryRecoveryPayload, PrepareRepositoryRecoveryResult>(
          "PREPARE_REPOSITORY_RECOVERY"),
      type<SetRepositoryEditingPolicyPayload, SetRepositoryEditingPolicyResult>(
          "SET_REPOSITORY_EDITING_POLICY"),
      type<GrantAccessPayload, RealmGrantResult>("GRANT_ACCESS", nullptr, nullptr, {}, grant),
      type<RevokeAccessPayload, RealmGrantResult>("REVOKE_ACCESS", nullptr, nullptr, {}, grant),
      type<ListGrantRecipientsPayload, ListGrantRecipientsResult>("LIST_GRANT_RECIPIENTS"),
      type<ResolveOwnerLabelsPayload, ResolveOwnerLabelsResult>("RESOLVE_OWNER_LABELS"),
      type<ClaimRealmAliasPayload, ClaimRealmAliasResult>("CLAIM_REALM_ALIAS"),
      type<SetRealmDirectoryVisibilityPayload, SetRealmDirectoryVisibilityResult>(
          "SET_REALM_DIRECTORY_VISIBILITY"),
      type<EmptyPayload, RealmPublicBrandingResult>("GET_REALM_PUBLIC_BRANDING", nullptr, nullptr,
                                                    {}, branding),
      type<RealmPublicBrandingPayload, RealmPublicBrandingResult>("SET_REALM_PUBLIC_BRANDING",
                                                                  nullptr, nullptr, {}, branding),
      type<RealmRemoveRequestPayload, RealmRemoveRequestResult>("REALM_REMOVE_REQUEST"),
      type<RealmRemoveConfirmPayload, RealmRemoveConfirmResult>("REALM_REMOVE_CONFIRM"),
      type<ClientDeactivatePayload, ClientDeactivateResult>("CLIENT_DEACTIVATE"),
      type<MobilePairingPayload, MobilePairingResult>("MOBILE_PAIRING"),
      type<EmptyPayload, guiblob::State>("GET_GUI_BLOB", nullptr, nullptr, kBare, kBare),
      type<guiblob::Write, guiblob::State>("SET_GUI_BLOB", nullptr, nullptr, kBare, kBare),
      type<ListPublicSharesPayload, ListPublicSharesResult>("LIST_PUBLIC_SHARES"),
      type<CreatePublicSharePayload, PublicShareResult>("CREATE_PUBLIC_SHARE", nullptr, nullptr, {},
                                                        share),
      type<UpdatePublicSharePayload, PublicShareResult>("UPDATE_PUBLIC_SHARE", nullptr, nullptr, {},
                                                        share),
      type<RevokePublicSharePayload, PublicShareResult>("REVOKE_PUBLIC_SHARE", nullptr, nullptr, {},
                                                        share),
      type<DeletePublicSharePayload, PublicShareResult>("DELETE_PUBLIC_SHARE", nullptr, nullptr, {},
                                                        share),
      type<ListUploadChannelsPayload, ListUploadChannelsResult>("LIST_UPLOAD_CHANNELS"),
      type<CreateUploadChannelPayload, UploadChannelResult>("CREATE_UPLOAD_CHANNEL", nullptr,
                                                            nullptr, {}, channel),
      type<UpdateUploadChannelPayload, UploadChannelResult>("UPDATE_UPLOAD_CHANNEL", nullptr,
                                                            nullptr, {}, channel),
      type<RevokeUploadChannelPayload, UploadChannelResult>("REVOKE_UPLOAD_CHANNEL", nullptr,
                                                            nullptr, {}, channel),
      type<DeleteUploadChannelPayload, UploadChannelResult>("DELETE_UPLOAD_CHANNEL", nullptr,
                                                            nullptr, {}, channel),
      type<ListShelfPayload, ListShelfResult>("LIST_SHELF"),
      type<ListQuarantinePayload, ListQuarantineResult>("LIST_QUARANTINE"),
      type<FetchQuarantinePayload, FetchQuarantineResult>("FETCH_QUARANTINE"),
      type<HideQuarantinePayload, HideQuarantineResult>("HIDE_QUARANTINE"),
      type<RequestLockReleasePayload, LockReleaseResult>("REQUEST_LOCK_RELEASE", nullptr, nullptr,
                                                         {}, lockRelease),
      type<DecideLockReleasePayload, LockReleaseResult>("ACCEPT_LOCK_RELEASE", nullptr, nullptr,
                                                        decision, lockRelease),
      type<DecideLockReleasePayload, LockReleaseResult>("DISMISS_LOCK_RELEASE", nullptr, nullptr,
                                                        decision, lockRelease),
      type<PassportExecutionPayload, PassportExecutionResult>("ARM_PASSPORT_ACQUISITION", nullptr,
                                                              nullptr, kBare, kBare),
      type<PassportExecutionPayload, PassportExecutionResult>("SETTLE_PASSPORT_ACQUISITION",
                                                              nullptr, nullptr, kBare, kBare),
      type<PassportExecutionPayload, PassportExecutionResult>("EXPIRE_PASSPORT_PATH", nullptr,
                                                              nullptr, kBare, kBare),
      type<PreparePassportReplacementPayload, PreparePassportReplacementResult>(
          "PREPARE_PASSPORT_REPLACEMENT", nullptr, nullptr, kBare, kBare),
      type<CancelPassportPreparationPayload, CancelPassportPreparationResult>(
          "CANCEL_PASSPORT_PREPARATION", nullptr, nullptr, kBare, kBare),
  };
  return table;
}

}  // namespace

const TypeContract* findTicketType(std::string_view name) {
  for (const TypeContract& contract : typeTable()) {
    if (contract.name == name) return &contract;
  }
  return nullptr;
}

}  // namespace vantle::control
