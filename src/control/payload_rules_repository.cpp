// Rules of the repository and grant types, among them the four this program sends.
#include <set>

#include "base/text.h"
#include "control/records.h"
#include "control/rule_table.h"
#include "control/validators.h"

namespace vantle::control::rules {
namespace {

// Permitted values for the oneOf rules of the grant types. Grant and revocation answer with the
// same record, and these lists are what make an answer valid for one of them and not the other.
constexpr std::string_view kAccess[] = {"r", "rw"};
constexpr std::string_view kActive[] = {"active"};
constexpr std::string_view kRevoked[] = {"revoked"};
constexpr std::string_view kNone[] = {""};

// --- The four sent types --------------------------------------------------------------------

constexpr Rule<StoragePreflightPayload> kStoragePreflightPayload[] = {
    number(Check::NonNegative, &StoragePreflightPayload::ContentBytes,
           "STORAGE_PREFLIGHT sizes cannot be negative"),
    number(Check::NonNegative, &StoragePreflightPayload::Paths,
           "STORAGE_PREFLIGHT sizes cannot be negative"),
};
// Only signs are checked: 10 bytes available against 20 required is still a valid answer, and the
// comparison is left to whoever reads it. The reservation expiry may be absent, but must be a time
// once it is set.
constexpr Rule<StoragePreflightResult> kStoragePreflightResult[] = {
    number(Check::NonNegative, &StoragePreflightResult::AvailableBytes,
           "STORAGE_PREFLIGHT result sizes cannot be negative"),
    number(Check::NonNegative, &StoragePreflightResult::RequiredBytes,
           "STORAGE_PREFLIGHT result sizes cannot be negative"),
    text(Check::TimeIfSet, &StoragePreflightResult::ReservationExpiresAt,
         "invalid STORAGE_PREFLIGHT reservation expiry"),
};

constexpr Rule<CreateRepositoryPayload> kCreateRepositoryPayload[] = {
    text(Check::NotBlank, &CreateRepositoryPayload::Name,
         "CREATE_REPOSITORY payload.name is required"),
};
// The server names its repositories as it likes; only their presence is checked.
constexpr Rule<CreateRepositoryResult> kCreateRepositoryResult[] = {
    text(Check::NotBlank, &CreateRepositoryResult::RepoID,
         "CREATE_REPOSITORY result requires repo_id and repo_url"),
    text(Check::NotBlank, &CreateRepositoryResult::RepoURL,
         "CREATE_REPOSITORY result requires repo_id and repo_url"),
};

// Revision 0 with 3 paths is refused, while revision 5 with no paths passes. The test can be != 0
// because negative values have a rule of their own in the list below.
Error emptySnapshotAtZero(const InitialCommitPayload& p, const Frame&) {
  if (p.Revision == 0 && p.Paths != 0) {
    return Error::New("INITIAL_COMMIT revision zero requires an empty snapshot");
  }
  return {};
}
// A condition on two fields does not fit a rule that takes a single member, so the last entry is a
// custom rule beside the field rules.
constexpr Rule<InitialCommitPayload> kInitialCommitPayload[] = {
    text(Check::Uuid, &InitialCommitPayload::RepoID, "INITIAL_COMMIT payload.repo_id"),
    number(Check::NonNegative, &InitialCommitPayload::Revision,
           "INITIAL_COMMIT payload.revision cannot be negative"),
    number(Check::NonNegative, &InitialCommitPayload::Paths,
           "INITIAL_COMMIT payload.paths cannot be negative"),
    custom(emptySnapshotAtZero),
};

// A status of ok does not suffice: the record must also say that the commit was acknowledged.
Error acknowledged(const InitialCommitResult& r, const Frame&) {
  return r.Acknowledged ? Error{} : Error::New("INITIAL_COMMIT result must be acknowledged");
}
constexpr Rule<InitialCommitResult> kInitialCommitResult[] = {custom(acknowledged)};

// An absent value passes without being read; 1 passes; 0 and below are refused, so zero cannot
// stand for no limit.
Error keepAtLeastOne(const LoadRepositoryDumpPayload& p, const Frame&) {
  if (p.KeepLastRevisions && *p.KeepLastRevisions < 1) {
    return Error::New("LOAD_REPOSITORY_DUMP payload.keep_last_revisions must be at least 1");
  }
  return {};
}
constexpr Rule<LoadRepositoryDumpPayload> kLoadRepositoryDumpPayload[] = {
    text(Check::Uuid, &LoadRepositoryDumpPayload::RepoID, "LOAD_REPOSITORY_DUMP payload.repo_id"),
    custom(keepAtLeastOne),
};

// Untrimmed on purpose: the server reports the identities exactly as the repository has them.
Error freshUUID(const LoadRepositoryDumpResult& r, const Frame&) {
  // Equal identities would mean that the load gave the repository no new one.
  if (r.OldUUID == r.NewUUID) {
    return Error::New("LOAD_REPOSITORY_DUMP result must report a fresh new_uuid");
  }
  return {};
}
Error toolVersions(const LoadRepositoryDumpResult& r, const Frame&) {
  return r.ToolVersions.empty() ? Error::New("LOAD_REPOSITORY_DUMP result requires tool_versions")
                                : Error{};
}
// Two blank identities are also equal, so the NotBlank rules stand ahead of freshUUID to report
// the missing field first. The old and new identities need not have the form of a UUID here, while
// repo_id must. The revision range only has to be present; its form is not examined.
constexpr Rule<LoadRepositoryDumpResult> kLoadRepositoryDumpResult[] = {
    text(Check::Uuid, &LoadRepositoryDumpResult::RepoID, "LOAD_REPOSITORY_DUMP result.repo_id"),
    text(Check::NotBlank, &LoadRepositoryDumpResult::OldUUID,
         "LOAD_REPOSITORY_DUMP result requires old_uuid and new_uuid"),
    text(Check::NotBlank, &LoadRepositoryDumpResult::NewUUID,
         "LOAD_REPOSITORY_DUMP result requires old_uuid and new_uuid"),
    custom(freshUUID),
    text(Check::NotBlank, &LoadRepositoryDumpResult::SourceRevisionRange,
         "LOAD_REPOSITORY_DUMP result requires source_revision_range"),
    custom(toolVersions),
};

// --- Repositories ---------------------------------------------------------------------------

constexpr Rule<DeleteRepositoryPayload> kDeleteRepositoryPayload[] = {
    text(Check::Uuid, &DeleteRepositoryPayload::RepoID, "DELETE_REPOSITORY payload.repo_id"),
};
// Unlike the reservation expiry of the preflight, retain_until is mandatory, hence Time and not
// TimeIfSet.
constexpr Rule<DeleteRepositoryResult> kDeleteRepositoryResult[] = {
    text(Check::Uuid, &DeleteRepositoryResult::RepoID, "DELETE_REPOSITORY result.repo_id"),
    text(Check::Time, &DeleteRepositoryResult::RetainUntil,
         "invalid DELETE_REPOSITORY retain_until"),
};

constexpr Rule<PrepareRepositoryRecoveryPayload> kPrepareRecoveryPayload[] = {
    text(Check::Uuid, &PrepareRepositoryRecoveryPayload::RepoID,
         "PREPARE_REPOSITORY_RECOVERY payload.repo_id"),
    text(Check::RecoveryKey, &PrepareRepositoryRecoveryPayload::RecoveryPublicKey,
         "PREPARE_REPOSITORY_RECOVERY recovery_public_key"),
};
// The manifest error is returned as it is, where REALM_REMOVE_CONFIRM wraps the same check in its
// own name.
Error recoveryManifest(const PrepareRepositoryRecoveryResult& r, const Frame&) {
  return validateRealmRecoveryManifest(r.Manifest);
}
constexpr Rule<PrepareRepositoryRecoveryResult> kPrepareRecoveryResult[] = {
    custom(recoveryManifest),
};

// A request may name free, but a result that reports free is refused, because kReportedPolicy
// leaves it out. A new policy has to be decided on for each list separately.
constexpr std::string_view kPolicy[] = {"", "free", "lock_required"};
constexpr std::string_view kReportedPolicy[] = {"", "lock_required"};
// With UuidPlain the text is the whole message, while Check::Uuid elsewhere is given the name of
// the field; swapping the two means rewording the text.
constexpr Rule<SetRepositoryEditingPolicyPayload> kEditingPolicyPayload[] = {
    text(Check::UuidPlain, &SetRepositoryEditingPolicyPayload::RepoID,
         "SET_REPOSITORY_EDITING_POLICY repo_id must be a UUID"),
    oneOf(&SetRepositoryEditingPolicyPayload::Policy, kPolicy,
          "SET_REPOSITORY_EDITING_POLICY policy must be free or lock_required"),
};
constexpr Rule<SetRepositoryEditingPolicyResult> kEditingPolicyResult[] = {
    text(Check::UuidPlain, &SetRepositoryEditingPolicyResult::RepoID,
         "SET_REPOSITORY_EDITING_POLICY result repo_id must be a UUID"),
    oneOf(&SetRepositoryEditingPolicyResult::Policy, kReportedPolicy,
          "SET_REPOSITORY_EDITING_POLICY result policy is invalid"),
};

// --- Grants ---------------------------------------------------------------------------------

constexpr Rule<GrantAccessPayload> kGrantAccessPayload[] = {
    text(Check::Uuid, &GrantAccessPayload::RepoID, "GRANT_ACCESS payload.repo_id"),
    text(Check::Uuid, &GrantAccessPayload::RecipientRealmID,
         "GRANT_ACCESS payload.recipient_realm_id"),
    oneOf(&GrantAccessPayload::Access, kAccess, "GRANT_ACCESS payload.access must be r or rw"),
};
// The answer must say active and carry r or rw. It is not compared with the request: a request for
// rw answered with r still passes these rules.
constexpr Rule<RealmGrantResult> kGrantAccessResult[] = {
    text(Check::Uuid, &RealmGrantResult::RepoID, "realm grant result.repo_id"),
    text(Check::Uuid, &RealmGrantResult::RecipientRealmID, "realm grant result.recipient_realm_id"),
    oneOf(&RealmGrantResult::State, kActive, "GRANT_ACCESS result is invalid"),
    oneOf(&RealmGrantResult::Access, kAccess, "GRANT_ACCESS result is invalid"),
};

constexpr Rule<RevokeAccessPayload> kRevokeAccessPayload[] = {
    text(Check::Uuid, &RevokeAccessPayload::RepoID, "REVOKE_ACCESS payload.repo_id"),
    text(Check::Uuid, &RevokeAccessPayload::RecipientRealmID,
         "REVOKE_ACCESS payload.recipient_realm_id"),
};
// The same record as for a grant, with the opposite demands: the state must be revoked, and an
// answer that still shows r or rw is refused.
constexpr Rule<RealmGrantResult> kRevokeAccessResult[] = {
    text(Check::Uuid, &RealmGrantResult::RepoID, "realm grant result.repo_id"),
    text(Check::Uuid, &RealmGrantResult::RecipientRealmID, "realm grant result.recipient_realm_id"),
    oneOf(&RealmGrantResult::State, kRevoked, "REVOKE_ACCESS result is invalid"),
    oneOf(&RealmGrantResult::Access, kNone, "REVOKE_ACCESS result is invalid"),
};

// The request is valid without a repository, but a repo_id that is set must be a UUID.
constexpr Rule<ListGrantRecipientsPayload> kListGrantRecipientsPayload[] = {
    text(Check::UuidIfSet, &ListGrantRecipientsPayload::RepoID,
         "LIST_GRANT_RECIPIENTS payload.repo_id"),
};

// The access a recipient may show depends on the state of its grant.
Error grantAccess(const GrantRecipient& r) {
  // Used only in the active branch: active with r or rw passes. Access rw with revoked fails, as
  // does any access on a recipient without a state. Other states are refused, so a new one needs a
  // branch here.
  bool readOrWrite = r.Access == "r" || r.Access == "rw";
  if (r.State.empty()) {
    if (!r.Access.empty())
      return Error::New("LIST_GRANT_RECIPIENTS ungranted recipient has access");
  } else if (r.State == "active") {
    if (!readOrWrite) return Error::New("LIST_GRANT_RECIPIENTS active grant has invalid access");
  } else if (r.State == "revoked") {
    if (!r.Access.empty()) return Error::New("LIST_GRANT_RECIPIENTS revoked grant has access");
  } else {
    return Error::New("LIST_GRANT_RECIPIENTS result has invalid grant state");
  }
  return {};
}
// These rules run for each recipient through apply in grantRecipients, not through the type table.
constexpr Rule<GrantRecipient> kGrantRecipient[] = {
    text(Check::Uuid, &GrantRecipient::RealmID, "LIST_GRANT_RECIPIENTS result.realm_id"),
};
// Refuses a list above 1024 before walking it, then takes each recipient through its identifier,
// the duplicate test, the alias and the grant. The first bad recipient fails the whole result; it
// is not filtered out.
Error grantRecipients(const ListGrantRecipientsResult& r, const Frame& frame) {
  if (r.Recipients.size() > 1024) return Error::New("LIST_GRANT_RECIPIENTS result is too large");
  std::set<std::string> realms;
  for (const GrantRecipient& recipient : r.Recipients) {
    if (Error err = apply<GrantRecipient>(kGrantRecipient, recipient, frame)) return err;
    // One entry per realm: a realm listed once as active and once as revoked is refused, since
    // nothing would tell which entry holds.
    if (!realms.insert(recipient.RealmID).second) {
      return Error::New("LIST_GRANT_RECIPIENTS result contains duplicate realm");
    }
    // The alias meets the same check that CLAIM_REALM_ALIAS applies, so a change to that check
    // affects both.
    if (Error err = checkText(Check::Alias, recipient.Alias, "LIST_GRANT_RECIPIENTS alias", {})) {
      return err;
    }
    if (Error err = grantAccess(recipient)) return err;
  }
  return {};
}
constexpr Rule<ListGrantRecipientsResult> kListGrantRecipientsResult[] = {
    custom(grantRecipients),
};

constexpr Wording kGrant{"realm grant result"};

}  // namespace

// The four sent types are registered under the constants from envelope.h, so the name a sender
// uses and the name registered here cannot drift apart. The others are spelled as literals.
void addRepositoryTypes(std::vector<TypeContract>& t) {
  t.push_back(type<StoragePreflightPayload, StoragePreflightResult>(
      StoragePreflight, kStoragePreflightPayload, kStoragePreflightResult));
  t.push_back(type<CreateRepositoryPayload, CreateRepositoryResult>(
      CreateRepository, kCreateRepositoryPayload, kCreateRepositoryResult));
  t.push_back(type<InitialCommitPayload, InitialCommitResult>(InitialCommit, kInitialCommitPayload,
                                                              kInitialCommitResult));
  t.push_back(type<LoadRepositoryDumpPayload, LoadRepositoryDumpResult>(
      LoadRepositoryDump, kLoadRepositoryDumpPayload, kLoadRepositoryDumpResult));
  t.push_back(type<DeleteRepositoryPayload, DeleteRepositoryResult>(
      "DELETE_REPOSITORY", kDeleteRepositoryPayload, kDeleteRepositoryResult));
  t.push_back(type<PrepareRepositoryRecoveryPayload, PrepareRepositoryRecoveryResult>(
      "PREPARE_REPOSITORY_RECOVERY", kPrepareRecoveryPayload, kPrepareRecoveryResult));
  t.push_back(type<SetRepositoryEditingPolicyPayload, SetRepositoryEditingPolicyResult>(
      "SET_REPOSITORY_EDITING_POLICY", kEditingPolicyPayload, kEditingPolicyResult));
  // This entry and the next name the same result record, and only the rule list tells them apart:
  // exchanging kGrantAccessResult and kRevokeAccessResult would still compile and then refuse
  // correct answers.
  t.push_back(type<GrantAccessPayload, RealmGrantResult>("GRANT_ACCESS", kGrantAccessPayload,
                                                         kGrantAccessResult, {}, kGrant));
  t.push_back(type<RevokeAccessPayload, RealmGrantResult>("REVOKE_ACCESS", kRevokeAccessPayload,
                                                          kRevokeAccessResult, {}, kGrant));
  t.push_back(type<ListGrantRecipientsPayload, ListGrantRecipientsResult>(
      "LIST_GRANT_RECIPIENTS", kListGrantRecipientsPayload, kListGrantRecipientsResult));
}

}  // namespace vantle::control::rules
