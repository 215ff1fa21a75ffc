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
  std::string leadingColor, logoMediaType, logoBase64;
  static const JsonRecord<Branding>& jsonRecord();
};

struct PublicShareObject {
  std::string publicID, repoPath, displayName;
  std::optional<std::int64_t> size;
  static const JsonRecord<PublicShareObject>& jsonRecord();
};

struct PublicShareDeclaration {
  std::string repoID, sourceRoot, slug;
  std::vector<std::string> recipients;
  std::string passwordHash;
  std::optional<std::int64_t> doNotFollow;  // "do-not-follow"
  std::vector<PublicShareObject> objectMap;
  static const JsonRecord<PublicShareDeclaration>& jsonRecord();
};

struct UploadChannelDeclaration {
  bool manageInvitations = false;
  std::string invitationMessage;
  bool resendInvitations = false;
  std::string authorityRepoID, slug, kind;
  std::vector<std::string> recipients;
  bool requireOTP = false;
  std::string collisionPolicy;
  static const JsonRecord<UploadChannelDeclaration>& jsonRecord();
};

struct PublicShareSummary {
  std::string publicURL, channelID, repoID, alias, slug, state, sourceRoot;
  std::vector<std::string> recipients;
  bool passwordProtected = false;
  std::optional<std::int64_t> doNotFollow;  // "do-not-follow"
  std::vector<PublicShareObject> objectMap;
  std::string updatedAt;
  static const JsonRecord<PublicShareSummary>& jsonRecord();
};

struct UploadChannelSummary {
  std::string invitationMessage, channelID, authorityRepoID, uploadRepoID, alias, slug, kind, state;
  std::vector<std::string> recipients;
  bool requireOTP = false;
  std::string collisionPolicy, updatedAt;
  static const JsonRecord<UploadChannelSummary>& jsonRecord();
};

struct GrantRecipient {
  std::string realmID, alias, access, state;
  static const JsonRecord<GrantRecipient>& jsonRecord();
};

struct ShelfItem {
  std::string uploadID, repoPath, originalName;
  std::int64_t size = 0;
  std::string sha256;
  std::int64_t revision = 0;
  std::string acceptedAt;
  static const JsonRecord<ShelfItem>& jsonRecord();
};

struct QuarantineItem {
  std::string uploadID, originalName;
  std::int64_t size = 0;
  std::string avVerdict, receivedAt;
  std::int64_t remainingHours = 0;
  static const JsonRecord<QuarantineItem>& jsonRecord();
};

struct QuarantinePurged {
  std::string uploadID, originalName, purgedAt;
  static const JsonRecord<QuarantinePurged>& jsonRecord();
};

struct RealmRecoveryArchive {
  std::string archiveID, repoID, sha256;
  std::int64_t size = 0;
  static const JsonRecord<RealmRecoveryArchive>& jsonRecord();
};

// The three times are unset (null) until given, so that a missing time can be told apart.
struct RealmRecoveryManifest {
  std::string schema, operationID, realmID;
  std::vector<RealmRecoveryArchive> archives;
  std::optional<SystemTime> downloadUntil, adminGraceUntil, createdAt;
  static const JsonRecord<RealmRecoveryManifest>& jsonRecord();
};

namespace guiblob {

struct Write {
  std::string expected, data;
  Error Validate() const;
  static const JsonRecord<Write>& jsonRecord();
};

struct State {
  std::string realmID, version, data;
  bool conflict = false;
  Error Validate() const;
  static const JsonRecord<State>& jsonRecord();
};

}  // namespace guiblob

// --- Payload records ------------------------------------------------------------------------

// The payload of the types that take none: the object {}.
struct EmptyPayload {
  static const JsonRecord<EmptyPayload>& jsonRecord();
};
using ClientDeactivatePayload = EmptyPayload;
using MobilePairingPayload = EmptyPayload;
using ListQuarantinePayload = EmptyPayload;

struct StoragePreflightPayload {
  std::int64_t contentBytes = 0, paths = 0;
  static const JsonRecord<StoragePreflightPayload>& jsonRecord();
};

struct CreateRepositoryPayload {
  std::string name;
  static const JsonRecord<CreateRepositoryPayload>& jsonRecord();
};

struct InitialCommitPayload {
  std::string repoID;
  std::int64_t revision = 0, paths = 0;
  static const JsonRecord<InitialCommitPayload>& jsonRecord();
};

struct LoadRepositoryDumpPayload {
  std::string repoID;
  bool applyCurrentIgnorePolicy = false;
  std::optional<std::int64_t> keepLastRevisions;
  static const JsonRecord<LoadRepositoryDumpPayload>& jsonRecord();
};

struct DeleteRepositoryPayload {
  std::string repoID;
  static const JsonRecord<DeleteRepositoryPayload>& jsonRecord();
};

struct PrepareRepositoryRecoveryPayload {
  std::string repoID, recoveryPublicKey;
  static const JsonRecord<PrepareRepositoryRecoveryPayload>& jsonRecord();
};

struct SetRepositoryEditingPolicyPayload {
  std::string repoID, policy;
  static const JsonRecord<SetRepositoryEditingPolicyPayload>& jsonRecord();
};

struct GrantAccessPayload {
  std::string repoID, recipientRealmID, access;
  static const JsonRecord<GrantAccessPayload>& jsonRecord();
};

struct RevokeAccessPayload {
  std::string repoID, recipientRealmID;
  static const JsonRecord<RevokeAccessPayload>& jsonRecord();
};

struct ListGrantRecipientsPayload {
  std::string repoID;
  static const JsonRecord<ListGrantRecipientsPayload>& jsonRecord();
};

struct ResolveOwnerLabelsPayload {
  std::vector<std::string> ownerIDs;
  static const JsonRecord<ResolveOwnerLabelsPayload>& jsonRecord();
};

struct ClaimRealmAliasPayload {
  std::string alias;
  static const JsonRecord<ClaimRealmAliasPayload>& jsonRecord();
};

struct SetRealmDirectoryVisibilityPayload {
  std::string visibility;
  static const JsonRecord<SetRealmDirectoryVisibilityPayload>& jsonRecord();
};

struct RealmPublicBrandingPayload {
  Branding branding;
  static const JsonRecord<RealmPublicBrandingPayload>& jsonRecord();
};

struct RealmRemoveRequestPayload {
  std::string notificationEmail;
  bool erasureRequested = false;
  std::string recoveryPublicKey;
  static const JsonRecord<RealmRemoveRequestPayload>& jsonRecord();
};

struct RealmRemoveConfirmPayload {
  std::string otp;
  static const JsonRecord<RealmRemoveConfirmPayload>& jsonRecord();
};

struct ListPublicSharesPayload {
  std::string repoID;
  static const JsonRecord<ListPublicSharesPayload>& jsonRecord();
};

// The declaration's members stand at the top level of the payload.
struct CreatePublicSharePayload {
  PublicShareDeclaration declaration;
  static const JsonRecord<CreatePublicSharePayload>& jsonRecord();
};

struct UpdatePublicSharePayload {
  std::string channelID;
  bool keepPassword = false;
  PublicShareDeclaration declaration;
  static const JsonRecord<UpdatePublicSharePayload>& jsonRecord();
};

struct RevokePublicSharePayload {
  std::string channelID;
  static const JsonRecord<RevokePublicSharePayload>& jsonRecord();
};
using DeletePublicSharePayload = RevokePublicSharePayload;

struct ListUploadChannelsPayload {
  bool includeInvitations = false;
  std::string authorityRepoID;
  static const JsonRecord<ListUploadChannelsPayload>& jsonRecord();
};

struct CreateUploadChannelPayload {
  UploadChannelDeclaration declaration;
  static const JsonRecord<CreateUploadChannelPayload>& jsonRecord();
};

struct UpdateUploadChannelPayload {
  std::string channelID;
  UploadChannelDeclaration declaration;
  static const JsonRecord<UpdateUploadChannelPayload>& jsonRecord();
};

struct RevokeUploadChannelPayload {
  std::string channelID;
  static const JsonRecord<RevokeUploadChannelPayload>& jsonRecord();
};
using DeleteUploadChannelPayload = RevokeUploadChannelPayload;

struct ListShelfPayload {
  std::string channelID;
  static const JsonRecord<ListShelfPayload>& jsonRecord();
};

struct FetchQuarantinePayload {
  std::string uploadID;
  static const JsonRecord<FetchQuarantinePayload>& jsonRecord();
};
using HideQuarantinePayload = FetchQuarantinePayload;

struct RequestLockReleasePayload {
  std::string repoID, path, observedLockID;
  static const JsonRecord<RequestLockReleasePayload>& jsonRecord();
};

struct DecideLockReleasePayload {
  std::string requestID;
  static const JsonRecord<DecideLockReleasePayload>& jsonRecord();
};

struct PassportExecutionPayload {
  std::string repoID, path, comment;
  Error Validate(bool expiry) const;
  static const JsonRecord<PassportExecutionPayload>& jsonRecord();
};

struct PreparePassportReplacementPayload {
  std::string repoID, path, observedLockID, passportID, instanceUID, mode;
  Error Validate() const;
  static const JsonRecord<PreparePassportReplacementPayload>& jsonRecord();
};

struct CancelPassportPreparationPayload {
  Ticket preparation;
  static const JsonRecord<CancelPassportPreparationPayload>& jsonRecord();
};

// --- Result records -------------------------------------------------------------------------

struct StoragePreflightResult {
  std::int64_t availableBytes = 0, requiredBytes = 0;
  std::string reservationExpiresAt;
  static const JsonRecord<StoragePreflightResult>& jsonRecord();
};

struct CreateRepositoryResult {
  std::string repoID, repoURL;
  static const JsonRecord<CreateRepositoryResult>& jsonRecord();
};

struct InitialCommitResult {
  bool acknowledged = false;
  static const JsonRecord<InitialCommitResult>& jsonRecord();
};

struct LoadRepositoryDumpResult {
  std::string repoID, oldUUID, newUUID, sourceRevisionRange, ignorePolicyVersion;
  std::map<std::string, std::string> toolVersions;
  static const JsonRecord<LoadRepositoryDumpResult>& jsonRecord();
};

struct DeleteRepositoryResult {
  std::string repoID, retainUntil;
  static const JsonRecord<DeleteRepositoryResult>& jsonRecord();
};

struct PrepareRepositoryRecoveryResult {
  RealmRecoveryManifest manifest;
  static const JsonRecord<PrepareRepositoryRecoveryResult>& jsonRecord();
};

struct SetRepositoryEditingPolicyResult {
  std::string repoID, policy;
  static const JsonRecord<SetRepositoryEditingPolicyResult>& jsonRecord();
};

struct RealmGrantResult {
  std::string repoID, recipientRealmID, access, state;
  static const JsonRecord<RealmGrantResult>& jsonRecord();
};

struct ListGrantRecipientsResult {
  std::vector<GrantRecipient> recipients;
  static const JsonRecord<ListGrantRecipientsResult>& jsonRecord();
};

struct ResolveOwnerLabelsResult {
  std::map<std::string, std::string> labels;
  static const JsonRecord<ResolveOwnerLabelsResult>& jsonRecord();
};

struct ClaimRealmAliasResult {
  std::string alias;
  static const JsonRecord<ClaimRealmAliasResult>& jsonRecord();
};

struct SetRealmDirectoryVisibilityResult {
  std::string visibility;
  static const JsonRecord<SetRealmDirectoryVisibilityResult>& jsonRecord();
};

struct RealmPublicBrandingResult {
  Branding branding;
  static const JsonRecord<RealmPublicBrandingResult>& jsonRecord();
};

struct RealmRemoveRequestResult {
  std::string expiresAt;
  std::int64_t activeClientCount = 0, ownedRepositoryCount = 0, foreignGrantCount = 0;
  std::string adminContact;
  static const JsonRecord<RealmRemoveRequestResult>& jsonRecord();
};

struct RealmRemoveConfirmResult {
  std::string state;
  RealmRecoveryManifest manifest;
  std::string adminContact;
  bool erasureRequested = false;
  std::int64_t erasureMaxDays = 0;
  static const JsonRecord<RealmRemoveConfirmResult>& jsonRecord();
};

struct ClientDeactivateResult {
  std::int64_t serviceRevision = 0;
  static const JsonRecord<ClientDeactivateResult>& jsonRecord();
};

struct MobilePairingResult {
  std::string token, expiresAt;
  static const JsonRecord<MobilePairingResult>& jsonRecord();
};

struct ListPublicSharesResult {
  std::vector<PublicShareSummary> shares;
  static const JsonRecord<ListPublicSharesResult>& jsonRecord();
};

struct PublicShareResult {
  std::string channelID, alias, slug, state;
  std::int64_t recipientDeliveries = 0;
  static const JsonRecord<PublicShareResult>& jsonRecord();
};

struct ListUploadChannelsResult {
  bool canManageInvitations = false;
  std::vector<UploadChannelSummary> channels;
  std::string quarantineAlias, quarantineSlug, quarantineInvitation;
  static const JsonRecord<ListUploadChannelsResult>& jsonRecord();
};

struct UploadChannelResult {
  std::string channelID, alias, slug, state, uploadRepoID, uploadRepoURL, trashRepoID, trashRepoURL;
  std::int64_t recipientDeliveries = 0;
  std::string quarantineAlias, quarantineSlug, quarantineInvitation;
  static const JsonRecord<UploadChannelResult>& jsonRecord();
};

struct ListShelfResult {
  std::string channelID;
  std::vector<ShelfItem> items;
  static const JsonRecord<ListShelfResult>& jsonRecord();
};

struct ListQuarantineResult {
  std::vector<QuarantineItem> items;
  std::vector<QuarantinePurged> purged;
  std::string message;
  static const JsonRecord<ListQuarantineResult>& jsonRecord();
};

struct FetchQuarantineResult {
  std::string uploadID, originalName;
  std::vector<std::uint8_t> payload;  // standard padded base64 on the wire
  std::int64_t remainingHours = 0;
  static const JsonRecord<FetchQuarantineResult>& jsonRecord();
};

struct HideQuarantineResult {
  std::string uploadID;
  static const JsonRecord<HideQuarantineResult>& jsonRecord();
};

struct LockReleaseResult {
  std::string requestID, repoID, path, observedLockID, state, expiresAt;
  static const JsonRecord<LockReleaseResult>& jsonRecord();
};

struct PassportExecutionResult {
  std::string repoID, path, comment, state;
  Error Validate(std::string_view type) const;
  static const JsonRecord<PassportExecutionResult>& jsonRecord();
};

struct PreparePassportReplacementResult {
  std::string repoID, path, observedLockID, state;
  Error Validate() const;
  static const JsonRecord<PreparePassportReplacementResult>& jsonRecord();
};

struct CancelPassportPreparationResult {
  std::string preparationOperationID, preparationRequestID, state;
  Error Validate() const;
  static const JsonRecord<CancelPassportPreparationResult>& jsonRecord();
};

}  // namespace vantle::control
