// The payload and result records of the 43 ticket types and the records nested in them. Members
// are declared in wire order; optional members are left out of the output when empty, and a
// std::optional integer keeps "not given" (absent or null) apart from 0.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/timestamp.h"
#include "control/envelope.h"

namespace vantle::control {

// --- Nested records -------------------------------------------------------------------------

struct Branding {
  // These records are plain aggregates, so positional brace initialisation follows declaration
  // order. Swapping two strings still compiles but fills the wrong members: Branding{"a", "b",
  // "c"} puts "b" into LogoMediaType as declared here.
  std::string LeadingColor, LogoMediaType, LogoBase64;
  static const JsonRecord<Branding>& jsonRecord();
};

struct PublicShareObject {
  std::string PublicID, RepoPath, DisplayName;
  // Test with has_value() rather than value_or(0), which would merge an unknown size with an empty
  // object of size 0. ShelfItem and QuarantineItem use a plain integer for Size and cannot make
  // that distinction.
  std::optional<std::int64_t> Size;
  static const JsonRecord<PublicShareObject>& jsonRecord();
};

struct PublicShareDeclaration {
  std::string RepoID, SourceRoot, Slug;
  std::vector<std::string> Recipients;
  std::string PasswordHash;
  // The wire key contains hyphens, which a C++ identifier cannot, so key and member name differ.
  // As an optional integer it has an unset state that a bool would lose: unset and 0 both read as
  // "off" through value_or(0), yet are different inputs.
  std::optional<std::int64_t> DoNotFollow;  // "do-not-follow"
  std::vector<PublicShareObject> ObjectMap;
  static const JsonRecord<PublicShareDeclaration>& jsonRecord();
};

struct UploadChannelDeclaration {
  // A bool here has no unset state. A record that nobody filled holds false, the same as one where
  // false was given.
  bool ManageInvitations = false;
  std::string InvitationMessage;
  bool ResendInvitations = false;
  std::string AuthorityRepoID, Slug, Kind;
  std::vector<std::string> Recipients;
  bool RequireOTP = false;
  std::string CollisionPolicy;
  static const JsonRecord<UploadChannelDeclaration>& jsonRecord();
};

// Reports a share without its PasswordHash; PasswordProtected stands in its place. A declaration
// built from a summary therefore has no hash to carry over, which matters when preparing an
// UpdatePublicSharePayload.
struct PublicShareSummary {
  std::string PublicURL, ChannelID, RepoID, Alias, Slug, State, SourceRoot;
  std::vector<std::string> Recipients;
  bool PasswordProtected = false;
  std::optional<std::int64_t> DoNotFollow;  // "do-not-follow"
  std::vector<PublicShareObject> ObjectMap;
  std::string UpdatedAt;
  static const JsonRecord<PublicShareSummary>& jsonRecord();
};

// Not a mirror of UploadChannelDeclaration: ManageInvitations and ResendInvitations are absent,
// while UploadRepoID, ChannelID, Alias and State are added. Copying a summary back into a
// declaration leaves those two flags false.
struct UploadChannelSummary {
  std::string InvitationMessage, ChannelID, AuthorityRepoID, UploadRepoID, Alias, Slug, Kind, State;
  std::vector<std::string> Recipients;
  bool RequireOTP = false;
  std::string CollisionPolicy, UpdatedAt;
  static const JsonRecord<UploadChannelSummary>& jsonRecord();
};

struct GrantRecipient {
  std::string RealmID, Alias, Access, State;
  static const JsonRecord<GrantRecipient>& jsonRecord();
};

struct ShelfItem {
  std::string UploadID, RepoPath, OriginalName;
  std::int64_t Size = 0;
  std::string SHA256;
  // Starts at 0, so a revision that was never filled in looks the same as revision 0.
  std::int64_t Revision = 0;
  std::string AcceptedAt;
  static const JsonRecord<ShelfItem>& jsonRecord();
};

struct QuarantineItem {
  std::string UploadID, OriginalName;
  std::int64_t Size = 0;
  std::string AVVerdict, ReceivedAt;
  std::int64_t RemainingHours = 0;
  static const JsonRecord<QuarantineItem>& jsonRecord();
};

// Keeps just the identity and the time of an item, with no size or verdict, so a QuarantineItem
// cannot be rebuilt from it.
struct QuarantinePurged {
  std::string UploadID, OriginalName, PurgedAt;
  static const JsonRecord<QuarantinePurged>& jsonRecord();
};

struct RealmRecoveryArchive {
  std::string ArchiveID, RepoID, SHA256;
  std::int64_t Size = 0;
  static const JsonRecord<RealmRecoveryArchive>& jsonRecord();
};

// The three times are unset (null) until given, so that a missing time can be told apart.
struct RealmRecoveryManifest {
  std::string Schema, OperationID, RealmID;
  std::vector<RealmRecoveryArchive> Archives;
  // These are parsed times, unlike the other times in this header, which are plain strings such as
  // ExpiresAt and RetainUntil. Check each before use: dereferencing an empty optional is undefined
  // behaviour, and value() throws.
  std::optional<SystemTime> DownloadUntil, AdminGraceUntil, CreatedAt;
  static const JsonRecord<RealmRecoveryManifest>& jsonRecord();
};

namespace guiblob {

struct Write {
  std::string Expected, Data;
  // Filling the struct does not run this check; the caller has to call it and look at the returned
  // Error.
  Error Validate() const;
  static const JsonRecord<Write>& jsonRecord();
};

struct State {
  std::string RealmID, Version, Data;
  bool Conflict = false;
  Error Validate() const;
  static const JsonRecord<State>& jsonRecord();
};

}  // namespace guiblob

// --- Payload records ------------------------------------------------------------------------

// The payload of the types that take none: the object {}.
struct EmptyPayload {
  // The three aliases below name this one type, so overloads or template specialisations for each
  // of them would collide. Code that must tell these requests apart has to use the ticket's type,
  // not the C++ payload type.
  static const JsonRecord<EmptyPayload>& jsonRecord();
};
using ClientDeactivatePayload = EmptyPayload;
using MobilePairingPayload = EmptyPayload;
using ListQuarantinePayload = EmptyPayload;

struct StoragePreflightPayload {
  std::int64_t ContentBytes = 0, Paths = 0;
  static const JsonRecord<StoragePreflightPayload>& jsonRecord();
};

struct CreateRepositoryPayload {
  std::string Name;
  static const JsonRecord<CreateRepositoryPayload>& jsonRecord();
};

struct InitialCommitPayload {
  std::string RepoID;
  std::int64_t Revision = 0, Paths = 0;
  static const JsonRecord<InitialCommitPayload>& jsonRecord();
};

struct LoadRepositoryDumpPayload {
  std::string RepoID;
  bool ApplyCurrentIgnorePolicy = false;
  // Unset and 0 are different requests here. Pass the optional on as it is instead of flattening
  // it to a number, or a dump load that named no limit would look like one that asked for 0
  // revisions.
  std::optional<std::int64_t> KeepLastRevisions;
  static const JsonRecord<LoadRepositoryDumpPayload>& jsonRecord();
};

struct DeleteRepositoryPayload {
  std::string RepoID;
  static const JsonRecord<DeleteRepositoryPayload>& jsonRecord();
};

struct PrepareRepositoryRecoveryPayload {
  std::string RepoID, RecoveryPublicKey;
  static const JsonRecord<PrepareRepositoryRecoveryPayload>& jsonRecord();
};

struct SetRepositoryEditingPolicyPayload {
  std::string RepoID, Policy;
  static const JsonRecord<SetRepositoryEditingPolicyPayload>& jsonRecord();
};

struct GrantAccessPayload {
  std::string RepoID, RecipientRealmID, Access;
  static const JsonRecord<GrantAccessPayload>& jsonRecord();
};

struct RevokeAccessPayload {
  std::string RepoID, RecipientRealmID;
  static const JsonRecord<RevokeAccessPayload>& jsonRecord();
};

struct ListGrantRecipientsPayload {
  std::string RepoID;
  static const JsonRecord<ListGrantRecipientsPayload>& jsonRecord();
};

struct ResolveOwnerLabelsPayload {
  // The reply holds a std::map, which sorts by key and keeps one entry per key. Neither the order
  // nor the duplicates of this list survive: keys "b", "a", "b" would give two entries, "a" before
  // "b".
  std::vector<std::string> OwnerIDs;
  static const JsonRecord<ResolveOwnerLabelsPayload>& jsonRecord();
};

struct ClaimRealmAliasPayload {
  std::string Alias;
  static const JsonRecord<ClaimRealmAliasPayload>& jsonRecord();
};

struct SetRealmDirectoryVisibilityPayload {
  std::string Visibility;
  static const JsonRecord<SetRealmDirectoryVisibilityPayload>& jsonRecord();
};

struct RealmPublicBrandingPayload {
  // The member has the same name as its type, so the type must be qualified. Writing Branding
  // Branding would change what the name means inside the class, which compilers may reject. The
  // result record does the same.
  control::Branding Branding;
  static const JsonRecord<RealmPublicBrandingPayload>& jsonRecord();
};

struct RealmRemoveRequestPayload {
  std::string NotificationEmail;
  bool ErasureRequested = false;
  std::string RecoveryPublicKey;
  static const JsonRecord<RealmRemoveRequestPayload>& jsonRecord();
};

// Carries nothing but the OTP. The e-mail address, erasure flag and recovery key of
// RealmRemoveRequestPayload are not sent again, so the handler has to find them from the earlier
// request.
struct RealmRemoveConfirmPayload {
  std::string OTP;
  static const JsonRecord<RealmRemoveConfirmPayload>& jsonRecord();
};

struct ListPublicSharesPayload {
  std::string RepoID;
  static const JsonRecord<ListPublicSharesPayload>& jsonRecord();
};

// The declaration's members stand at the top level of the payload.
struct CreatePublicSharePayload {
  // Nested in C++ but flat on the wire, so a member added to PublicShareDeclaration becomes a
  // top-level member of this payload. Its key must not clash with another one there.
  PublicShareDeclaration Declaration;
  static const JsonRecord<CreatePublicSharePayload>& jsonRecord();
};

struct UpdatePublicSharePayload {
  std::string ChannelID;
  // Lives outside the declaration because that type is shared with the create payload, where there
  // is no earlier password to keep.
  bool KeepPassword = false;
  PublicShareDeclaration Declaration;
  static const JsonRecord<UpdatePublicSharePayload>& jsonRecord();
};

// Also serves as the delete payload through the alias below. A member added for revoking would
// appear in delete requests too; give delete its own struct first if the two must differ.
struct RevokePublicSharePayload {
  std::string ChannelID;
  static const JsonRecord<RevokePublicSharePayload>& jsonRecord();
};
using DeletePublicSharePayload = RevokePublicSharePayload;

struct ListUploadChannelsPayload {
  bool IncludeInvitations = false;
  std::string AuthorityRepoID;
  static const JsonRecord<ListUploadChannelsPayload>& jsonRecord();
};

struct CreateUploadChannelPayload {
  UploadChannelDeclaration Declaration;
  static const JsonRecord<CreateUploadChannelPayload>& jsonRecord();
};

struct UpdateUploadChannelPayload {
  std::string ChannelID;
  UploadChannelDeclaration Declaration;
  static const JsonRecord<UpdateUploadChannelPayload>& jsonRecord();
};

struct RevokeUploadChannelPayload {
  std::string ChannelID;
  static const JsonRecord<RevokeUploadChannelPayload>& jsonRecord();
};
using DeleteUploadChannelPayload = RevokeUploadChannelPayload;

struct ListShelfPayload {
  std::string ChannelID;
  static const JsonRecord<ListShelfPayload>& jsonRecord();
};

// Fetching and hiding share this payload through an alias, but their results are separate structs,
// so only the request side is tied together.
struct FetchQuarantinePayload {
  std::string UploadID;
  static const JsonRecord<FetchQuarantinePayload>& jsonRecord();
};
using HideQuarantinePayload = FetchQuarantinePayload;

struct RequestLockReleasePayload {
  std::string RepoID, Path, ObservedLockID;
  static const JsonRecord<RequestLockReleasePayload>& jsonRecord();
};

// Names the request by ID alone. Repository, path and lock are not repeated, so they have to be
// looked up from the RequestID that LockReleaseResult reports.
struct DecideLockReleasePayload {
  std::string RequestID;
  static const JsonRecord<DecideLockReleasePayload>& jsonRecord();
};

struct PassportExecutionPayload {
  std::string RepoID, Path, Comment;
  // The flag picks which of two cases is checked, and the record itself does not say which
  // applies, so the caller must know. Beware of passing a string literal, as one does to
  // PassportExecutionResult::Validate: a pointer converts to bool, so it would compile and mean
  // true.
  Error Validate(bool expiry) const;
  static const JsonRecord<PassportExecutionPayload>& jsonRecord();
};

struct PreparePassportReplacementPayload {
  std::string RepoID, Path, ObservedLockID, PassportID, InstanceUID, Mode;
  Error Validate() const;
  static const JsonRecord<PreparePassportReplacementPayload>& jsonRecord();
};

struct CancelPassportPreparationPayload {
  // Holds a whole ticket by value, so the full definition from envelope.h is needed and a forward
  // declaration would not do. The matching result names the preparation by two IDs instead.
  Ticket Preparation;
  static const JsonRecord<CancelPassportPreparationPayload>& jsonRecord();
};

// --- Result records -------------------------------------------------------------------------

struct StoragePreflightResult {
  // Signed, so a shortfall can be computed by plain subtraction: 5 available and 8 required gives
  // -3, where an unsigned type would wrap to a huge number.
  std::int64_t AvailableBytes = 0, RequiredBytes = 0;
  std::string ReservationExpiresAt;
  static const JsonRecord<StoragePreflightResult>& jsonRecord();
};

struct CreateRepositoryResult {
  std::string RepoID, RepoURL;
  static const JsonRecord<CreateRepositoryResult>& jsonRecord();
};

struct InitialCommitResult {
  // Defaults to false so that a result nobody filled in does not read as an acknowledgement.
  bool Acknowledged = false;
  static const JsonRecord<InitialCommitResult>& jsonRecord();
};

struct LoadRepositoryDumpResult {
  std::string RepoID, OldUUID, NewUUID, SourceRevisionRange, IgnorePolicyVersion;
  std::map<std::string, std::string> ToolVersions;
  static const JsonRecord<LoadRepositoryDumpResult>& jsonRecord();
};

struct DeleteRepositoryResult {
  std::string RepoID, RetainUntil;
  static const JsonRecord<DeleteRepositoryResult>& jsonRecord();
};

struct PrepareRepositoryRecoveryResult {
  RealmRecoveryManifest Manifest;
  static const JsonRecord<PrepareRepositoryRecoveryResult>& jsonRecord();
};

// Has the same members as its payload but is a type of its own, so unlike the aliased payloads
// either side can change without the other.
struct SetRepositoryEditingPolicyResult {
  std::string RepoID, Policy;
  static const JsonRecord<SetRepositoryEditingPolicyResult>& jsonRecord();
};

struct RealmGrantResult {
  std::string RepoID, RecipientRealmID, Access, State;
  static const JsonRecord<RealmGrantResult>& jsonRecord();
};

struct ListGrantRecipientsResult {
  std::vector<GrantRecipient> Recipients;
  static const JsonRecord<ListGrantRecipientsResult>& jsonRecord();
};

struct ResolveOwnerLabelsResult {
  std::map<std::string, std::string> Labels;
  static const JsonRecord<ResolveOwnerLabelsResult>& jsonRecord();
};

struct ClaimRealmAliasResult {
  std::string Alias;
  static const JsonRecord<ClaimRealmAliasResult>& jsonRecord();
};

struct SetRealmDirectoryVisibilityResult {
  std::string Visibility;
  static const JsonRecord<SetRealmDirectoryVisibilityResult>& jsonRecord();
};

struct RealmPublicBrandingResult {
  control::Branding Branding;
  static const JsonRecord<RealmPublicBrandingResult>& jsonRecord();
};

struct RealmRemoveRequestResult {
  std::string ExpiresAt;
  // Each count starts at 0, so an unfilled result looks like a realm with no clients, repositories
  // or grants. Make sure the reply was read successfully before showing these numbers.
  std::int64_t ActiveClientCount = 0, OwnedRepositoryCount = 0, ForeignGrantCount = 0;
  std::string AdminContact;
  static const JsonRecord<RealmRemoveRequestResult>& jsonRecord();
};

struct RealmRemoveConfirmResult {
  std::string State;
  RealmRecoveryManifest Manifest;
  std::string AdminContact;
  bool ErasureRequested = false;
  std::int64_t ErasureMaxDays = 0;
  static const JsonRecord<RealmRemoveConfirmResult>& jsonRecord();
};

struct ClientDeactivateResult {
  std::int64_t ServiceRevision = 0;
  static const JsonRecord<ClientDeactivateResult>& jsonRecord();
};

struct MobilePairingResult {
  std::string Token, ExpiresAt;
  static const JsonRecord<MobilePairingResult>& jsonRecord();
};

struct ListPublicSharesResult {
  std::vector<PublicShareSummary> Shares;
  static const JsonRecord<ListPublicSharesResult>& jsonRecord();
};

// Has no PublicURL. A caller that needs the address has to take it from a PublicShareSummary in
// ListPublicSharesResult.
struct PublicShareResult {
  std::string ChannelID, Alias, Slug, State;
  std::int64_t RecipientDeliveries = 0;
  static const JsonRecord<PublicShareResult>& jsonRecord();
};

struct ListUploadChannelsResult {
  bool CanManageInvitations = false;
  std::vector<UploadChannelSummary> Channels;
  // One set of quarantine values for the whole list, not one per channel; UploadChannelResult
  // carries the same three.
  std::string QuarantineAlias, QuarantineSlug, QuarantineInvitation;
  static const JsonRecord<ListUploadChannelsResult>& jsonRecord();
};

struct UploadChannelResult {
  // The trash repository and both repository URLs appear in no other record here, and
  // UploadChannelSummary gives just UploadRepoID. A caller that needs them later must keep them
  // from this result.
  std::string ChannelID, Alias, Slug, State, UploadRepoID, UploadRepoURL, TrashRepoID, TrashRepoURL;
  std::int64_t RecipientDeliveries = 0;
  std::string QuarantineAlias, QuarantineSlug, QuarantineInvitation;
  static const JsonRecord<UploadChannelResult>& jsonRecord();
};

struct ListShelfResult {
  std::string ChannelID;
  std::vector<ShelfItem> Items;
  static const JsonRecord<ListShelfResult>& jsonRecord();
};

struct ListQuarantineResult {
  std::vector<QuarantineItem> Items;
  std::vector<QuarantinePurged> Purged;
  std::string Message;
  static const JsonRecord<ListQuarantineResult>& jsonRecord();
};

struct FetchQuarantineResult {
  std::string UploadID, OriginalName;
  // Held as decoded bytes, whereas LogoBase64 in Branding is a string. The text form is about a
  // third larger: 3 bytes become 4 characters, and 4 bytes become 8 including padding.
  std::vector<std::uint8_t> Payload;  // standard padded base64 on the wire
  std::int64_t RemainingHours = 0;
  static const JsonRecord<FetchQuarantineResult>& jsonRecord();
};

struct HideQuarantineResult {
  std::string UploadID;
  static const JsonRecord<HideQuarantineResult>& jsonRecord();
};

struct LockReleaseResult {
  std::string RequestID, RepoID, Path, ObservedLockID, State, ExpiresAt;
  static const JsonRecord<LockReleaseResult>& jsonRecord();
};

struct PassportExecutionResult {
  std::string RepoID, Path, Comment, State;
  // The rules depend on the type passed in, since the record does not hold it. The view is not a
  // copy, so its text must stay alive during the call.
  Error Validate(std::string_view type) const;
  static const JsonRecord<PassportExecutionResult>& jsonRecord();
};

struct PreparePassportReplacementResult {
  std::string RepoID, Path, ObservedLockID, State;
  // Sees this record alone and cannot compare it with the request. Whether RepoID, Path and
  // ObservedLockID match what was asked has to be checked where both records are at hand.
  Error Validate() const;
  static const JsonRecord<PreparePassportReplacementResult>& jsonRecord();
};

struct CancelPassportPreparationResult {
  std::string PreparationOperationID, PreparationRequestID, State;
  // As it takes no ticket, matching the two preparation IDs against the ticket sent in
  // CancelPassportPreparationPayload is left to the caller.
  Error Validate() const;
  static const JsonRecord<CancelPassportPreparationResult>& jsonRecord();
};

}  // namespace vantle::control
