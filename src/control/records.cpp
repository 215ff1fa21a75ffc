#include "control/records.h"

namespace vantle::control {
namespace {

constexpr JsonPresence Opt = JsonPresence::OmitEmpty;

}  // namespace

// --- Nested records -------------------------------------------------------------------------

const JsonRecord<Branding>& Branding::jsonRecord() {
  static const JsonRecord<Branding> record{
      member("leading_color", &Branding::leadingColor, Opt),
      member("logo_media_type", &Branding::logoMediaType, Opt),
      member("logo_base64", &Branding::logoBase64, Opt),
  };
  return record;
}

const JsonRecord<PublicShareObject>& PublicShareObject::jsonRecord() {
  static const JsonRecord<PublicShareObject> record{
      member("public_id", &PublicShareObject::publicID),
      member("repo_path", &PublicShareObject::repoPath),
      member("display_name", &PublicShareObject::displayName),
      member("size", &PublicShareObject::size, Opt),
  };
  return record;
}

const JsonRecord<PublicShareDeclaration>& PublicShareDeclaration::jsonRecord() {
  using D = PublicShareDeclaration;
  static const JsonRecord<D> record{
      member("repo_id", &D::repoID),
      member("source_root", &D::sourceRoot),
      member("slug", &D::slug),
      member("recipients", &D::recipients, Opt),
      member("password_hash", &D::passwordHash, Opt),
      member("do-not-follow", &D::doNotFollow, Opt),
      member("object_map", &D::objectMap),
  };
  return record;
}

const JsonRecord<UploadChannelDeclaration>& UploadChannelDeclaration::jsonRecord() {
  using D = UploadChannelDeclaration;
  static const JsonRecord<D> record{
      member("manage_invitations", &D::manageInvitations, Opt),
      member("invitation_message", &D::invitationMessage, Opt),
      member("resend_invitations", &D::resendInvitations, Opt),
      member("authority_repo_id", &D::authorityRepoID),
      member("slug", &D::slug),
      member("kind", &D::kind, Opt),
      member("recipients", &D::recipients),
      member("require_otp", &D::requireOTP, Opt),
      member("collision_policy", &D::collisionPolicy, Opt),
  };
  return record;
}

const JsonRecord<PublicShareSummary>& PublicShareSummary::jsonRecord() {
  using S = PublicShareSummary;
  static const JsonRecord<S> record{
      member("public_url", &S::publicURL, Opt),
      member("channel_id", &S::channelID),
      member("repo_id", &S::repoID),
      member("alias", &S::alias),
      member("slug", &S::slug),
      member("state", &S::state),
      member("source_root", &S::sourceRoot),
      member("recipients", &S::recipients, Opt),
      member("password_protected", &S::passwordProtected, Opt),
      member("do-not-follow", &S::doNotFollow, Opt),
      member("object_map", &S::objectMap),
      member("updated_at", &S::updatedAt),
  };
  return record;
}

const JsonRecord<UploadChannelSummary>& UploadChannelSummary::jsonRecord() {
  using S = UploadChannelSummary;
  static const JsonRecord<S> record{
      member("invitation_message", &S::invitationMessage, Opt),
      member("channel_id", &S::channelID),
      member("authority_repo_id", &S::authorityRepoID),
      member("upload_repo_id", &S::uploadRepoID),
      member("alias", &S::alias),
      member("slug", &S::slug),
      member("kind", &S::kind, Opt),
      member("state", &S::state),
      member("recipients", &S::recipients),
      member("require_otp", &S::requireOTP, Opt),
      member("collision_policy", &S::collisionPolicy),
      member("updated_at", &S::updatedAt),
  };
  return record;
}

const JsonRecord<GrantRecipient>& GrantRecipient::jsonRecord() {
  static const JsonRecord<GrantRecipient> record{
      member("realm_id", &GrantRecipient::realmID),
      member("alias", &GrantRecipient::alias),
      member("access", &GrantRecipient::access, Opt),
      member("state", &GrantRecipient::state, Opt),
  };
  return record;
}

const JsonRecord<ShelfItem>& ShelfItem::jsonRecord() {
  static const JsonRecord<ShelfItem> record{
      member("upload_id", &ShelfItem::uploadID),
      member("repo_path", &ShelfItem::repoPath),
      member("original_name", &ShelfItem::originalName),
      member("size", &ShelfItem::size, Opt),
      member("sha256", &ShelfItem::sha256, Opt),
      member("revision", &ShelfItem::revision, Opt),
      member("accepted_at", &ShelfItem::acceptedAt),
  };
  return record;
}

const JsonRecord<QuarantineItem>& QuarantineItem::jsonRecord() {
  static const JsonRecord<QuarantineItem> record{
      member("upload_id", &QuarantineItem::uploadID),
      member("original_name", &QuarantineItem::originalName),
      member("size", &QuarantineItem::size),
      member("av_verdict", &QuarantineItem::avVerdict, Opt),
      member("received_at", &QuarantineItem::receivedAt),
      member("remaining_hours", &QuarantineItem::remainingHours),
  };
  return record;
}

const JsonRecord<QuarantinePurged>& QuarantinePurged::jsonRecord() {
  static const JsonRecord<QuarantinePurged> record{
      member("upload_id", &QuarantinePurged::uploadID),
      member("original_name", &QuarantinePurged::originalName),
      member("purged_at", &QuarantinePurged::purgedAt),
  };
  return record;
}

const JsonRecord<RealmRecoveryArchive>& RealmRecoveryArchive::jsonRecord() {
  static const JsonRecord<RealmRecoveryArchive> record{
      member("archive_id", &RealmRecoveryArchive::archiveID),
      member("repo_id", &RealmRecoveryArchive::repoID),
      member("sha256", &RealmRecoveryArchive::sha256),
      member("size", &RealmRecoveryArchive::size),
  };
  return record;
}

const JsonRecord<RealmRecoveryManifest>& RealmRecoveryManifest::jsonRecord() {
  using M = RealmRecoveryManifest;
  static const JsonRecord<M> record{
      member("schema", &M::schema),
      member("operation_id", &M::operationID),
      member("realm_id", &M::realmID),
      member("archives", &M::archives),
      member("download_until", &M::downloadUntil),
      member("admin_grace_until", &M::adminGraceUntil),
      member("created_at", &M::createdAt),
  };
  return record;
}

const JsonRecord<guiblob::Write>& guiblob::Write::jsonRecord() {
  static const JsonRecord<Write> record{
      member("expected", &Write::expected),
      member("data", &Write::data),
  };
  return record;
}

const JsonRecord<guiblob::State>& guiblob::State::jsonRecord() {
  static const JsonRecord<State> record{
      member("realm_id", &State::realmID),
      member("version", &State::version),
      member("data", &State::data),
      member("conflict", &State::conflict, Opt),
  };
  return record;
}

// --- Payload records ------------------------------------------------------------------------

const JsonRecord<EmptyPayload>& EmptyPayload::jsonRecord() {
  static const JsonRecord<EmptyPayload> record(std::initializer_list<JsonMember<EmptyPayload>>{});
  return record;
}

const JsonRecord<StoragePreflightPayload>& StoragePreflightPayload::jsonRecord() {
  static const JsonRecord<StoragePreflightPayload> record{
      member("content_bytes", &StoragePreflightPayload::contentBytes),
      member("paths", &StoragePreflightPayload::paths),
  };
  return record;
}

const JsonRecord<CreateRepositoryPayload>& CreateRepositoryPayload::jsonRecord() {
  static const JsonRecord<CreateRepositoryPayload> record{
      member("name", &CreateRepositoryPayload::name),
  };
  return record;
}

const JsonRecord<InitialCommitPayload>& InitialCommitPayload::jsonRecord() {
  static const JsonRecord<InitialCommitPayload> record{
      member("repo_id", &InitialCommitPayload::repoID),
      member("revision", &InitialCommitPayload::revision),
      member("paths", &InitialCommitPayload::paths),
  };
  return record;
}

const JsonRecord<LoadRepositoryDumpPayload>& LoadRepositoryDumpPayload::jsonRecord() {
  using P = LoadRepositoryDumpPayload;
  static const JsonRecord<P> record{
      member("repo_id", &P::repoID),
      member("apply_current_ignore_policy", &P::applyCurrentIgnorePolicy, Opt),
      member("keep_last_revisions", &P::keepLastRevisions, Opt),
  };
  return record;
}

const JsonRecord<DeleteRepositoryPayload>& DeleteRepositoryPayload::jsonRecord() {
  static const JsonRecord<DeleteRepositoryPayload> record{
      member("repo_id", &DeleteRepositoryPayload::repoID),
  };
  return record;
}

const JsonRecord<PrepareRepositoryRecoveryPayload>& PrepareRepositoryRecoveryPayload::jsonRecord() {
  using P = PrepareRepositoryRecoveryPayload;
  static const JsonRecord<P> record{
      member("repo_id", &P::repoID),
      member("recovery_public_key", &P::recoveryPublicKey),
  };
  return record;
}

const JsonRecord<SetRepositoryEditingPolicyPayload>&
SetRepositoryEditingPolicyPayload::jsonRecord() {
  using P = SetRepositoryEditingPolicyPayload;
  static const JsonRecord<P> record{
      member("repo_id", &P::repoID),
      member("policy", &P::policy),
  };
  return record;
}

const JsonRecord<GrantAccessPayload>& GrantAccessPayload::jsonRecord() {
  static const JsonRecord<GrantAccessPayload> record{
      member("repo_id", &GrantAccessPayload::repoID),
      member("recipient_realm_id", &GrantAccessPayload::recipientRealmID),
      member("access", &GrantAccessPayload::access),
  };
  return record;
}

const JsonRecord<RevokeAccessPayload>& RevokeAccessPayload::jsonRecord() {
  static const JsonRecord<RevokeAccessPayload> record{
      member("repo_id", &RevokeAccessPayload::repoID),
      member("recipient_realm_id", &RevokeAccessPayload::recipientRealmID),
  };
  return record;
}

const JsonRecord<ListGrantRecipientsPayload>& ListGrantRecipientsPayload::jsonRecord() {
  static const JsonRecord<ListGrantRecipientsPayload> record{
      member("repo_id", &ListGrantRecipientsPayload::repoID, Opt),
  };
  return record;
}

const JsonRecord<ResolveOwnerLabelsPayload>& ResolveOwnerLabelsPayload::jsonRecord() {
  static const JsonRecord<ResolveOwnerLabelsPayload> record{
      member("owner_ids", &ResolveOwnerLabelsPayload::ownerIDs),
  };
  return record;
}

const JsonRecord<ClaimRealmAliasPayload>& ClaimRealmAliasPayload::jsonRecord() {
  static const JsonRecord<ClaimRealmAliasPayload> record{
      member("alias", &ClaimRealmAliasPayload::alias),
  };
  return record;
}

const JsonRecord<SetRealmDirectoryVisibilityPayload>&
SetRealmDirectoryVisibilityPayload::jsonRecord() {
  static const JsonRecord<SetRealmDirectoryVisibilityPayload> record{
      member("visibility", &SetRealmDirectoryVisibilityPayload::visibility),
  };
  return record;
}

const JsonRecord<RealmPublicBrandingPayload>& RealmPublicBrandingPayload::jsonRecord() {
  static const JsonRecord<RealmPublicBrandingPayload> record{
      member("branding", &RealmPublicBrandingPayload::branding),
  };
  return record;
}

const JsonRecord<RealmRemoveRequestPayload>& RealmRemoveRequestPayload::jsonRecord() {
  using P = RealmRemoveRequestPayload;
  static const JsonRecord<P> record{
      member("notification_email", &P::notificationEmail),
      member("erasure_requested", &P::erasureRequested),
      member("recovery_public_key", &P::recoveryPublicKey),
  };
  return record;
}

const JsonRecord<RealmRemoveConfirmPayload>& RealmRemoveConfirmPayload::jsonRecord() {
  static const JsonRecord<RealmRemoveConfirmPayload> record{
      member("otp", &RealmRemoveConfirmPayload::otp),
  };
  return record;
}

const JsonRecord<ListPublicSharesPayload>& ListPublicSharesPayload::jsonRecord() {
  static const JsonRecord<ListPublicSharesPayload> record{
      member("repo_id", &ListPublicSharesPayload::repoID),
  };
  return record;
}

const JsonRecord<CreatePublicSharePayload>& CreatePublicSharePayload::jsonRecord() {
  static const JsonRecord<CreatePublicSharePayload> record{
      embed(&CreatePublicSharePayload::declaration),
  };
  return record;
}

const JsonRecord<UpdatePublicSharePayload>& UpdatePublicSharePayload::jsonRecord() {
  using P = UpdatePublicSharePayload;
  static const JsonRecord<P> record{
      member("channel_id", &P::channelID),
      member("keep_password", &P::keepPassword, Opt),
      embed(&P::declaration),
  };
  return record;
}

const JsonRecord<RevokePublicSharePayload>& RevokePublicSharePayload::jsonRecord() {
  static const JsonRecord<RevokePublicSharePayload> record{
      member("channel_id", &RevokePublicSharePayload::channelID),
  };
  return record;
}

const JsonRecord<ListUploadChannelsPayload>& ListUploadChannelsPayload::jsonRecord() {
  using P = ListUploadChannelsPayload;
  static const JsonRecord<P> record{
      member("include_invitations", &P::includeInvitations, Opt),
      member("authority_repo_id", &P::authorityRepoID),
  };
  return record;
}

const JsonRecord<CreateUploadChannelPayload>& CreateUploadChannelPayload::jsonRecord() {
  static const JsonRecord<CreateUploadChannelPayload> record{
      embed(&CreateUploadChannelPayload::declaration),
  };
  return record;
}

const JsonRecord<UpdateUploadChannelPayload>& UpdateUploadChannelPayload::jsonRecord() {
  static const JsonRecord<UpdateUploadChannelPayload> record{
      member("channel_id", &UpdateUploadChannelPayload::channelID),
      embed(&UpdateUploadChannelPayload::declaration),
  };
  return record;
}

const JsonRecord<RevokeUploadChannelPayload>& RevokeUploadChannelPayload::jsonRecord() {
  static const JsonRecord<RevokeUploadChannelPayload> record{
      member("channel_id", &RevokeUploadChannelPayload::channelID),
  };
  return record;
}

const JsonRecord<ListShelfPayload>& ListShelfPayload::jsonRecord() {
  static const JsonRecord<ListShelfPayload> record{
      member("channel_id", &ListShelfPayload::channelID),
  };
  return record;
}

const JsonRecord<FetchQuarantinePayload>& FetchQuarantinePayload::jsonRecord() {
  static const JsonRecord<FetchQuarantinePayload> record{
      member("upload_id", &FetchQuarantinePayload::uploadID),
  };
  return record;
}

const JsonRecord<RequestLockReleasePayload>& RequestLockReleasePayload::jsonRecord() {
  using P = RequestLockReleasePayload;
  static const JsonRecord<P> record{
      member("repo_id", &P::repoID),
      member("path", &P::path),
      member("observed_lock_id", &P::observedLockID),
  };
  return record;
}

const JsonRecord<DecideLockReleasePayload>& DecideLockReleasePayload::jsonRecord() {
  static const JsonRecord<DecideLockReleasePayload> record{
      member("request_id", &DecideLockReleasePayload::requestID),
  };
  return record;
}

const JsonRecord<PassportExecutionPayload>& PassportExecutionPayload::jsonRecord() {
  static const JsonRecord<PassportExecutionPayload> record{
      member("repo_id", &PassportExecutionPayload::repoID),
      member("path", &PassportExecutionPayload::path),
      member("comment", &PassportExecutionPayload::comment, Opt),
  };
  return record;
}

const JsonRecord<PreparePassportReplacementPayload>&
PreparePassportReplacementPayload::jsonRecord() {
  using P = PreparePassportReplacementPayload;
  static const JsonRecord<P> record{
      member("repo_id", &P::repoID),
      member("path", &P::path),
      member("observed_lock_id", &P::observedLockID),
      member("passport_id", &P::passportID),
      member("instance_uid", &P::instanceUID),
      member("mode", &P::mode),
  };
  return record;
}

const JsonRecord<CancelPassportPreparationPayload>& CancelPassportPreparationPayload::jsonRecord() {
  static const JsonRecord<CancelPassportPreparationPayload> record{
      member("preparation", &CancelPassportPreparationPayload::preparation),
  };
  return record;
}

// --- Result records -------------------------------------------------------------------------

const JsonRecord<StoragePreflightResult>& StoragePreflightResult::jsonRecord() {
  using R = StoragePreflightResult;
  static const JsonRecord<R> record{
      member("available_bytes", &R::availableBytes),
      member("required_bytes", &R::requiredBytes),
      member("reservation_expires_at", &R::reservationExpiresAt, Opt),
  };
  return record;
}

const JsonRecord<CreateRepositoryResult>& CreateRepositoryResult::jsonRecord() {
  static const JsonRecord<CreateRepositoryResult> record{
      member("repo_id", &CreateRepositoryResult::repoID),
      member("repo_url", &CreateRepositoryResult::repoURL),
  };
  return record;
}

const JsonRecord<InitialCommitResult>& InitialCommitResult::jsonRecord() {
  static const JsonRecord<InitialCommitResult> record{
      member("acknowledged", &InitialCommitResult::acknowledged),
  };
  return record;
}

const JsonRecord<LoadRepositoryDumpResult>& LoadRepositoryDumpResult::jsonRecord() {
  using R = LoadRepositoryDumpResult;
  static const JsonRecord<R> record{
      member("repo_id", &R::repoID),
      member("old_uuid", &R::oldUUID),
      member("new_uuid", &R::newUUID),
      member("source_revision_range", &R::sourceRevisionRange),
      member("ignore_policy_version", &R::ignorePolicyVersion, Opt),
      member("tool_versions", &R::toolVersions),
  };
  return record;
}

const JsonRecord<DeleteRepositoryResult>& DeleteRepositoryResult::jsonRecord() {
  static const JsonRecord<DeleteRepositoryResult> record{
      member("repo_id", &DeleteRepositoryResult::repoID),
      member("retain_until", &DeleteRepositoryResult::retainUntil),
  };
  return record;
}

const JsonRecord<PrepareRepositoryRecoveryResult>& PrepareRepositoryRecoveryResult::jsonRecord() {
  static const JsonRecord<PrepareRepositoryRecoveryResult> record{
      member("manifest", &PrepareRepositoryRecoveryResult::manifest),
  };
  return record;
}

const JsonRecord<SetRepositoryEditingPolicyResult>& SetRepositoryEditingPolicyResult::jsonRecord() {
  static const JsonRecord<SetRepositoryEditingPolicyResult> record{
      member("repo_id", &SetRepositoryEditingPolicyResult::repoID),
      member("policy", &SetRepositoryEditingPolicyResult::policy),
  };
  return record;
}

const JsonRecord<RealmGrantResult>& RealmGrantResult::jsonRecord() {
  static const JsonRecord<RealmGrantResult> record{
      member("repo_id", &RealmGrantResult::repoID),
      member("recipient_realm_id", &RealmGrantResult::recipientRealmID),
      member("access", &RealmGrantResult::access, Opt),
      member("state", &RealmGrantResult::state),
  };
  return record;
}

const JsonRecord<ListGrantRecipientsResult>& ListGrantRecipientsResult::jsonRecord() {
  static const JsonRecord<ListGrantRecipientsResult> record{
      member("recipients", &ListGrantRecipientsResult::recipients),
  };
  return record;
}

const JsonRecord<ResolveOwnerLabelsResult>& ResolveOwnerLabelsResult::jsonRecord() {
  static const JsonRecord<ResolveOwnerLabelsResult> record{
      member("labels", &ResolveOwnerLabelsResult::labels),
  };
  return record;
}

const JsonRecord<ClaimRealmAliasResult>& ClaimRealmAliasResult::jsonRecord() {
  static const JsonRecord<ClaimRealmAliasResult> record{
      member("alias", &ClaimRealmAliasResult::alias),
  };
  return record;
}

const JsonRecord<SetRealmDirectoryVisibilityResult>&
SetRealmDirectoryVisibilityResult::jsonRecord() {
  static const JsonRecord<SetRealmDirectoryVisibilityResult> record{
      member("visibility", &SetRealmDirectoryVisibilityResult::visibility),
  };
  return record;
}

const JsonRecord<RealmPublicBrandingResult>& RealmPublicBrandingResult::jsonRecord() {
  static const JsonRecord<RealmPublicBrandingResult> record{
      member("branding", &RealmPublicBrandingResult::branding),
  };
  return record;
}

const JsonRecord<RealmRemoveRequestResult>& RealmRemoveRequestResult::jsonRecord() {
  using R = RealmRemoveRequestResult;
  static const JsonRecord<R> record{
      member("expires_at", &R::expiresAt),
      member("active_client_count", &R::activeClientCount),
      member("owned_repository_count", &R::ownedRepositoryCount),
      member("foreign_grant_count", &R::foreignGrantCount),
      member("admin_contact", &R::adminContact),
  };
  return record;
}

const JsonRecord<RealmRemoveConfirmResult>& RealmRemoveConfirmResult::jsonRecord() {
  using R = RealmRemoveConfirmResult;
  static const JsonRecord<R> record{
      member("state", &R::state),
      member("manifest", &R::manifest),
      member("admin_contact", &R::adminContact),
      member("erasure_requested", &R::erasureRequested),
      member("erasure_max_days", &R::erasureMaxDays, Opt),
  };
  return record;
}

const JsonRecord<ClientDeactivateResult>& ClientDeactivateResult::jsonRecord() {
  static const JsonRecord<ClientDeactivateResult> record{
      member("service_revision", &ClientDeactivateResult::serviceRevision),
  };
  return record;
}

const JsonRecord<MobilePairingResult>& MobilePairingResult::jsonRecord() {
  static const JsonRecord<MobilePairingResult> record{
      member("token", &MobilePairingResult::token),
      member("expires_at", &MobilePairingResult::expiresAt),
  };
  return record;
}

const JsonRecord<ListPublicSharesResult>& ListPublicSharesResult::jsonRecord() {
  static const JsonRecord<ListPublicSharesResult> record{
      member("shares", &ListPublicSharesResult::shares),
  };
  return record;
}

const JsonRecord<PublicShareResult>& PublicShareResult::jsonRecord() {
  static const JsonRecord<PublicShareResult> record{
      member("channel_id", &PublicShareResult::channelID),
      member("alias", &PublicShareResult::alias),
      member("slug", &PublicShareResult::slug),
      member("state", &PublicShareResult::state),
      member("recipient_deliveries", &PublicShareResult::recipientDeliveries, Opt),
  };
  return record;
}

const JsonRecord<ListUploadChannelsResult>& ListUploadChannelsResult::jsonRecord() {
  using R = ListUploadChannelsResult;
  static const JsonRecord<R> record{
      member("can_manage_invitations", &R::canManageInvitations, Opt),
      member("channels", &R::channels),
      member("quarantine_alias", &R::quarantineAlias, Opt),
      member("quarantine_slug", &R::quarantineSlug, Opt),
      member("quarantine_invitation", &R::quarantineInvitation, Opt),
  };
  return record;
}

const JsonRecord<UploadChannelResult>& UploadChannelResult::jsonRecord() {
  using R = UploadChannelResult;
  static const JsonRecord<R> record{
      member("channel_id", &R::channelID),
      member("alias", &R::alias),
      member("slug", &R::slug),
      member("state", &R::state),
      member("upload_repo_id", &R::uploadRepoID),
      member("upload_repo_url", &R::uploadRepoURL, Opt),
      member("trash_repo_id", &R::trashRepoID, Opt),
      member("trash_repo_url", &R::trashRepoURL, Opt),
      member("recipient_deliveries", &R::recipientDeliveries, Opt),
      member("quarantine_alias", &R::quarantineAlias, Opt),
      member("quarantine_slug", &R::quarantineSlug, Opt),
      member("quarantine_invitation", &R::quarantineInvitation, Opt),
  };
  return record;
}

const JsonRecord<ListShelfResult>& ListShelfResult::jsonRecord() {
  static const JsonRecord<ListShelfResult> record{
      member("channel_id", &ListShelfResult::channelID),
      member("items", &ListShelfResult::items),
  };
  return record;
}

const JsonRecord<ListQuarantineResult>& ListQuarantineResult::jsonRecord() {
  static const JsonRecord<ListQuarantineResult> record{
      member("items", &ListQuarantineResult::items),
      member("purged", &ListQuarantineResult::purged, Opt),
      member("message", &ListQuarantineResult::message, Opt),
  };
  return record;
}

const JsonRecord<FetchQuarantineResult>& FetchQuarantineResult::jsonRecord() {
  static const JsonRecord<FetchQuarantineResult> record{
      member("upload_id", &FetchQuarantineResult::uploadID),
      member("original_name", &FetchQuarantineResult::originalName),
      member("payload", &FetchQuarantineResult::payload),
      member("remaining_hours", &FetchQuarantineResult::remainingHours),
  };
  return record;
}

const JsonRecord<HideQuarantineResult>& HideQuarantineResult::jsonRecord() {
  static const JsonRecord<HideQuarantineResult> record{
      member("upload_id", &HideQuarantineResult::uploadID),
  };
  return record;
}

const JsonRecord<LockReleaseResult>& LockReleaseResult::jsonRecord() {
  using R = LockReleaseResult;
  static const JsonRecord<R> record{
      member("request_id", &R::requestID),
      member("repo_id", &R::repoID),
      member("path", &R::path),
      member("observed_lock_id", &R::observedLockID),
      member("state", &R::state),
      member("expires_at", &R::expiresAt),
  };
  return record;
}

const JsonRecord<PassportExecutionResult>& PassportExecutionResult::jsonRecord() {
  static const JsonRecord<PassportExecutionResult> record{
      member("repo_id", &PassportExecutionResult::repoID),
      member("path", &PassportExecutionResult::path),
      member("comment", &PassportExecutionResult::comment, Opt),
      member("state", &PassportExecutionResult::state),
  };
  return record;
}

const JsonRecord<PreparePassportReplacementResult>& PreparePassportReplacementResult::jsonRecord() {
  using R = PreparePassportReplacementResult;
  static const JsonRecord<R> record{
      member("repo_id", &R::repoID),
      member("path", &R::path),
      member("observed_lock_id", &R::observedLockID),
      member("state", &R::state),
  };
  return record;
}

const JsonRecord<CancelPassportPreparationResult>& CancelPassportPreparationResult::jsonRecord() {
  using R = CancelPassportPreparationResult;
  static const JsonRecord<R> record{
      member("preparation_operation_id", &R::preparationOperationID),
      member("preparation_request_id", &R::preparationRequestID),
      member("state", &R::state),
  };
  return record;
}

}  // namespace vantle::control
