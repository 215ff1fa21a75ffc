/*
 * Maps each control record to its JSON form. Every jsonRecord function keeps a static table that
 * ties JSON names to struct members, built on the first call and returned by reference from then
 * on, so callers share one table per type and must not expect a copy. The names are what the other
 * side reads and writes: a struct member can be renamed freely, but a changed string breaks the
 * exchange. Small records come first, then request payloads, then results. The tables only
 * describe shape; value rules for shares, channels, shelf and locks live in the payload_rules
 * files.
 */
#include "control/records.h"

namespace vantle::control {
namespace {

// Marks a member that is left out when its value is empty. Use it only where an absent member and
// an empty, zero or false one mean the same, since the reader cannot tell them apart.
constexpr JsonPresence Opt = JsonPresence::OmitEmpty;

}  // namespace

// --- Nested records -------------------------------------------------------------------------

const JsonRecord<Branding>& Branding::jsonRecord() {
  // Normalize leaves the two logo members either both filled or both empty, so a branding without
  // a logo drops both and keeps just its colour.
  static const JsonRecord<Branding> record{
      member("leading_color", &Branding::LeadingColor, Opt),
      member("logo_media_type", &Branding::LogoMediaType, Opt),
      member("logo_base64", &Branding::LogoBase64, Opt),
  };
  return record;
}

// With Opt on the size, an object of zero bytes is written without one.
const JsonRecord<PublicShareObject>& PublicShareObject::jsonRecord() {
  static const JsonRecord<PublicShareObject> record{
      member("public_id", &PublicShareObject::PublicID),
      member("repo_path", &PublicShareObject::RepoPath),
      member("display_name", &PublicShareObject::DisplayName),
      member("size", &PublicShareObject::Size, Opt),
  };
  return record;
}

// The create and update payloads embed this table, so its names land at the top level of those
// messages and must not clash with "channel_id" or "keep_password". "do-not-follow" is spelled
// with hyphens, unlike its neighbours, and PublicShareSummary uses the same spelling; changing one
// to underscores would split the two.
const JsonRecord<PublicShareDeclaration>& PublicShareDeclaration::jsonRecord() {
  using D = PublicShareDeclaration;
  static const JsonRecord<D> record{
      member("repo_id", &D::RepoID),
      member("source_root", &D::SourceRoot),
      member("slug", &D::Slug),
      member("recipients", &D::Recipients, Opt),
      member("password_hash", &D::PasswordHash, Opt),
      member("do-not-follow", &D::DoNotFollow, Opt),
      member("object_map", &D::ObjectMap),
  };
  return record;
}

// Embedded in the create and update payloads for channels. Recipients are written even when the
// list is empty, whereas a public share may leave them out, because there an empty list simply
// means an open share.
const JsonRecord<UploadChannelDeclaration>& UploadChannelDeclaration::jsonRecord() {
  using D = UploadChannelDeclaration;
  static const JsonRecord<D> record{
      member("manage_invitations", &D::ManageInvitations, Opt),
      member("invitation_message", &D::InvitationMessage, Opt),
      member("resend_invitations", &D::ResendInvitations, Opt),
      member("authority_repo_id", &D::AuthorityRepoID),
      member("slug", &D::Slug),
      member("kind", &D::Kind, Opt),
      member("recipients", &D::Recipients),
      member("require_otp", &D::RequireOTP, Opt),
      member("collision_policy", &D::CollisionPolicy, Opt),
  };
  return record;
}

// Repeats most names of PublicShareDeclaration, since shareSummary rebuilds a declaration from
// these fields. In place of "password_hash" it has "password_protected", which is left out when
// false.
const JsonRecord<PublicShareSummary>& PublicShareSummary::jsonRecord() {
  using S = PublicShareSummary;
  static const JsonRecord<S> record{
      member("public_url", &S::PublicURL, Opt),
      member("channel_id", &S::ChannelID),
      member("repo_id", &S::RepoID),
      member("alias", &S::Alias),
      member("slug", &S::Slug),
      member("state", &S::State),
      member("source_root", &S::SourceRoot),
      member("recipients", &S::Recipients, Opt),
      member("password_protected", &S::PasswordProtected, Opt),
      member("do-not-follow", &S::DoNotFollow, Opt),
      member("object_map", &S::ObjectMap),
      member("updated_at", &S::UpdatedAt),
  };
  return record;
}

// The collision policy may be left out of a declaration but is always written here, so a reader of
// the listing sees the member even when its value is empty.
const JsonRecord<UploadChannelSummary>& UploadChannelSummary::jsonRecord() {
  using S = UploadChannelSummary;
  static const JsonRecord<S> record{
      member("invitation_message", &S::InvitationMessage, Opt),
      member("channel_id", &S::ChannelID),
      member("authority_repo_id", &S::AuthorityRepoID),
      member("upload_repo_id", &S::UploadRepoID),
      member("alias", &S::Alias),
      member("slug", &S::Slug),
      member("kind", &S::Kind, Opt),
      member("state", &S::State),
      member("recipients", &S::Recipients),
      member("require_otp", &S::RequireOTP, Opt),
      member("collision_policy", &S::CollisionPolicy),
      member("updated_at", &S::UpdatedAt),
  };
  return record;
}

// Access and state are both optional, so an entry can consist of no more than a realm id and an
// alias.
const JsonRecord<GrantRecipient>& GrantRecipient::jsonRecord() {
  static const JsonRecord<GrantRecipient> record{
      member("realm_id", &GrantRecipient::RealmID),
      member("alias", &GrantRecipient::Alias),
      member("access", &GrantRecipient::Access, Opt),
      member("state", &GrantRecipient::State, Opt),
  };
  return record;
}

// A missing size or revision stands for zero, a value that shelfItems accepts.
const JsonRecord<ShelfItem>& ShelfItem::jsonRecord() {
  static const JsonRecord<ShelfItem> record{
      member("upload_id", &ShelfItem::UploadID),
      member("repo_path", &ShelfItem::RepoPath),
      member("original_name", &ShelfItem::OriginalName),
      member("size", &ShelfItem::Size, Opt),
      member("sha256", &ShelfItem::SHA256, Opt),
      member("revision", &ShelfItem::Revision, Opt),
      member("accepted_at", &ShelfItem::AcceptedAt),
  };
  return record;
}

// Size and remaining hours are always written, unlike the size in ShelfItem. Zero hours left is a
// real answer here and must not look like a missing member.
const JsonRecord<QuarantineItem>& QuarantineItem::jsonRecord() {
  static const JsonRecord<QuarantineItem> record{
      member("upload_id", &QuarantineItem::UploadID),
      member("original_name", &QuarantineItem::OriginalName),
      member("size", &QuarantineItem::Size),
      member("av_verdict", &QuarantineItem::AVVerdict, Opt),
      member("received_at", &QuarantineItem::ReceivedAt),
      member("remaining_hours", &QuarantineItem::RemainingHours),
  };
  return record;
}

// Keeps the upload id and name of an item that is gone, with the time of its purge in place of the
// remaining hours.
const JsonRecord<QuarantinePurged>& QuarantinePurged::jsonRecord() {
  static const JsonRecord<QuarantinePurged> record{
      member("upload_id", &QuarantinePurged::UploadID),
      member("original_name", &QuarantinePurged::OriginalName),
      member("purged_at", &QuarantinePurged::PurgedAt),
  };
  return record;
}

// Hash and size are both always written, where ShelfItem may omit them, so an entry has the
// members needed to compare a downloaded archive with it.
const JsonRecord<RealmRecoveryArchive>& RealmRecoveryArchive::jsonRecord() {
  static const JsonRecord<RealmRecoveryArchive> record{
      member("archive_id", &RealmRecoveryArchive::ArchiveID),
      member("repo_id", &RealmRecoveryArchive::RepoID),
      member("sha256", &RealmRecoveryArchive::SHA256),
      member("size", &RealmRecoveryArchive::Size),
  };
  return record;
}

// Nothing is optional here: an empty archive list or a blank time still appears under its name and
// does not vanish from the manifest.
const JsonRecord<RealmRecoveryManifest>& RealmRecoveryManifest::jsonRecord() {
  using M = RealmRecoveryManifest;
  static const JsonRecord<M> record{
      member("schema", &M::Schema),
      member("operation_id", &M::OperationID),
      member("realm_id", &M::RealmID),
      member("archives", &M::Archives),
      member("download_until", &M::DownloadUntil),
      member("admin_grace_until", &M::AdminGraceUntil),
      member("created_at", &M::CreatedAt),
  };
  return record;
}

// "expected" is always written, so an expectation of zero or empty reaches the reader as a value
// and not as a missing member.
const JsonRecord<guiblob::Write>& guiblob::Write::jsonRecord() {
  static const JsonRecord<Write> record{
      member("expected", &Write::Expected),
      member("data", &Write::Data),
  };
  return record;
}

// Only the conflict flag may be left out, and its absence reads as no conflict. The version is
// written even when it is zero.
const JsonRecord<guiblob::State>& guiblob::State::jsonRecord() {
  static const JsonRecord<State> record{
      member("realm_id", &State::RealmID),
      member("version", &State::Version),
      member("data", &State::Data),
      member("conflict", &State::Conflict, Opt),
  };
  return record;
}

// --- Payload records ------------------------------------------------------------------------

const JsonRecord<EmptyPayload>& EmptyPayload::jsonRecord() {
  // A record without members still needs a table. The empty list is passed in parentheses because
  // empty braces would select a default constructor, if the class has one, and not the constructor
  // that takes a list.
  static const JsonRecord<EmptyPayload> record(std::initializer_list<JsonMember<EmptyPayload>>{});
  return record;
}

const JsonRecord<StoragePreflightPayload>& StoragePreflightPayload::jsonRecord() {
  // A request for zero bytes is still written out in full, with both members present.
  static const JsonRecord<StoragePreflightPayload> record{
      member("content_bytes", &StoragePreflightPayload::ContentBytes),
      member("paths", &StoragePreflightPayload::Paths),
  };
  return record;
}

// Only a name is sent, because the repository id does not exist yet; CreateRepositoryResult brings
// it back.
const JsonRecord<CreateRepositoryPayload>& CreateRepositoryPayload::jsonRecord() {
  static const JsonRecord<CreateRepositoryPayload> record{
      member("name", &CreateRepositoryPayload::Name),
  };
  return record;
}

// The revision has no Opt, so revision 0 is sent as a number and cannot be mistaken for a revision
// that was not given.
const JsonRecord<InitialCommitPayload>& InitialCommitPayload::jsonRecord() {
  static const JsonRecord<InitialCommitPayload> record{
      member("repo_id", &InitialCommitPayload::RepoID),
      member("revision", &InitialCommitPayload::Revision),
      member("paths", &InitialCommitPayload::Paths),
  };
  return record;
}

// Both options are left out when off, so a plain load is just {"repo_id": "..."}. A
// keep_last_revisions of 0 is therefore the same as not asking for a limit.
const JsonRecord<LoadRepositoryDumpPayload>& LoadRepositoryDumpPayload::jsonRecord() {
  using P = LoadRepositoryDumpPayload;
  static const JsonRecord<P> record{
      member("repo_id", &P::RepoID),
      member("apply_current_ignore_policy", &P::ApplyCurrentIgnorePolicy, Opt),
      member("keep_last_revisions", &P::KeepLastRevisions, Opt),
  };
  return record;
}

const JsonRecord<DeleteRepositoryPayload>& DeleteRepositoryPayload::jsonRecord() {
  static const JsonRecord<DeleteRepositoryPayload> record{
      member("repo_id", &DeleteRepositoryPayload::RepoID),
  };
  return record;
}

// RealmRemoveRequestPayload uses the same key name, "recovery_public_key", for removing a whole
// realm; keep the two spellings alike.
const JsonRecord<PrepareRepositoryRecoveryPayload>& PrepareRepositoryRecoveryPayload::jsonRecord() {
  using P = PrepareRepositoryRecoveryPayload;
  static const JsonRecord<P> record{
      member("repo_id", &P::RepoID),
      member("recovery_public_key", &P::RecoveryPublicKey),
  };
  return record;
}

// The result record has the same two names, so the reply states which policy applies to which
// repository.
const JsonRecord<SetRepositoryEditingPolicyPayload>&
SetRepositoryEditingPolicyPayload::jsonRecord() {
  using P = SetRepositoryEditingPolicyPayload;
  static const JsonRecord<P> record{
      member("repo_id", &P::RepoID),
      member("policy", &P::Policy),
  };
  return record;
}

// Access is required when granting. RevokeAccessPayload below names the same repository and
// recipient but has no access member.
const JsonRecord<GrantAccessPayload>& GrantAccessPayload::jsonRecord() {
  static const JsonRecord<GrantAccessPayload> record{
      member("repo_id", &GrantAccessPayload::RepoID),
      member("recipient_realm_id", &GrantAccessPayload::RecipientRealmID),
      member("access", &GrantAccessPayload::Access),
  };
  return record;
}

const JsonRecord<RevokeAccessPayload>& RevokeAccessPayload::jsonRecord() {
  static const JsonRecord<RevokeAccessPayload> record{
      member("repo_id", &RevokeAccessPayload::RepoID),
      member("recipient_realm_id", &RevokeAccessPayload::RecipientRealmID),
  };
  return record;
}

// This is the one table here where "repo_id" itself is optional, so a request may come without
// naming a repository. Code that handles it must not rely on the id being there.
const JsonRecord<ListGrantRecipientsPayload>& ListGrantRecipientsPayload::jsonRecord() {
  static const JsonRecord<ListGrantRecipientsPayload> record{
      member("repo_id", &ListGrantRecipientsPayload::RepoID, Opt),
  };
  return record;
}

// An empty list of owners is still written as a list, so the member is present in every request.
const JsonRecord<ResolveOwnerLabelsPayload>& ResolveOwnerLabelsPayload::jsonRecord() {
  static const JsonRecord<ResolveOwnerLabelsPayload> record{
      member("owner_ids", &ResolveOwnerLabelsPayload::OwnerIDs),
  };
  return record;
}

// The result carries the alias again. Under realmalias::Normalize, " Studio-7 " becomes
// "studio-7", so a caller should show the returned spelling and not the one it sent.
const JsonRecord<ClaimRealmAliasPayload>& ClaimRealmAliasPayload::jsonRecord() {
  static const JsonRecord<ClaimRealmAliasPayload> record{
      member("alias", &ClaimRealmAliasPayload::Alias),
  };
  return record;
}

const JsonRecord<SetRealmDirectoryVisibilityPayload>&
SetRealmDirectoryVisibilityPayload::jsonRecord() {
  static const JsonRecord<SetRealmDirectoryVisibilityPayload> record{
      member("visibility", &SetRealmDirectoryVisibilityPayload::Visibility),
  };
  return record;
}

// The branding sits under its own "branding" key, not flattened into the message as the share
// declarations are. The result record has the same shape.
const JsonRecord<RealmPublicBrandingPayload>& RealmPublicBrandingPayload::jsonRecord() {
  static const JsonRecord<RealmPublicBrandingPayload> record{
      member("branding", &RealmPublicBrandingPayload::Branding),
  };
  return record;
}

// The erasure flag has no Opt on purpose of meaning: false is written out, so the request states
// the choice either way.
const JsonRecord<RealmRemoveRequestPayload>& RealmRemoveRequestPayload::jsonRecord() {
  using P = RealmRemoveRequestPayload;
  static const JsonRecord<P> record{
      member("notification_email", &P::NotificationEmail),
      member("erasure_requested", &P::ErasureRequested),
      member("recovery_public_key", &P::RecoveryPublicKey),
  };
  return record;
}

// Only the one-time code is sent. The email, the erasure choice and the key belong to the earlier
// request and are not repeated.
const JsonRecord<RealmRemoveConfirmPayload>& RealmRemoveConfirmPayload::jsonRecord() {
  static const JsonRecord<RealmRemoveConfirmPayload> record{
      member("otp", &RealmRemoveConfirmPayload::OTP),
  };
  return record;
}

const JsonRecord<ListPublicSharesPayload>& ListPublicSharesPayload::jsonRecord() {
  static const JsonRecord<ListPublicSharesPayload> record{
      member("repo_id", &ListPublicSharesPayload::RepoID),
  };
  return record;
}

// embed puts the declaration's members straight into the message, so the JSON has "repo_id" and
// "slug" at the top level and no "declaration" key around them.
const JsonRecord<CreatePublicSharePayload>& CreatePublicSharePayload::jsonRecord() {
  static const JsonRecord<CreatePublicSharePayload> record{
      embed(&CreatePublicSharePayload::Declaration),
  };
  return record;
}

// "channel_id" and "keep_password" stand beside the embedded declaration members. That puts
// "keep_password" and "password_hash" in the same object, and updateShare refuses a message that
// sets both.
const JsonRecord<UpdatePublicSharePayload>& UpdatePublicSharePayload::jsonRecord() {
  using P = UpdatePublicSharePayload;
  static const JsonRecord<P> record{
      member("channel_id", &P::ChannelID),
      member("keep_password", &P::KeepPassword, Opt),
      embed(&P::Declaration),
  };
  return record;
}

const JsonRecord<RevokePublicSharePayload>& RevokePublicSharePayload::jsonRecord() {
  static const JsonRecord<RevokePublicSharePayload> record{
      member("channel_id", &RevokePublicSharePayload::ChannelID),
  };
  return record;
}

// Invitations are asked for explicitly: when the flag is false it is left out, and the request is
// just the authority repository id.
const JsonRecord<ListUploadChannelsPayload>& ListUploadChannelsPayload::jsonRecord() {
  using P = ListUploadChannelsPayload;
  static const JsonRecord<P> record{
      member("include_invitations", &P::IncludeInvitations, Opt),
      member("authority_repo_id", &P::AuthorityRepoID),
  };
  return record;
}

// Flattened like the public share payload, so the options of the channel are top-level members.
const JsonRecord<CreateUploadChannelPayload>& CreateUploadChannelPayload::jsonRecord() {
  static const JsonRecord<CreateUploadChannelPayload> record{
      embed(&CreateUploadChannelPayload::Declaration),
  };
  return record;
}

// Only the channel id is added to the create form. The resend flag travels inside the embedded
// declaration, where an update may set it.
const JsonRecord<UpdateUploadChannelPayload>& UpdateUploadChannelPayload::jsonRecord() {
  static const JsonRecord<UpdateUploadChannelPayload> record{
      member("channel_id", &UpdateUploadChannelPayload::ChannelID),
      embed(&UpdateUploadChannelPayload::Declaration),
  };
  return record;
}

const JsonRecord<RevokeUploadChannelPayload>& RevokeUploadChannelPayload::jsonRecord() {
  static const JsonRecord<RevokeUploadChannelPayload> record{
      member("channel_id", &RevokeUploadChannelPayload::ChannelID),
  };
  return record;
}

// A shelf is addressed by its channel, so no repository id is needed.
const JsonRecord<ListShelfPayload>& ListShelfPayload::jsonRecord() {
  static const JsonRecord<ListShelfPayload> record{
      member("channel_id", &ListShelfPayload::ChannelID),
  };
  return record;
}

const JsonRecord<FetchQuarantinePayload>& FetchQuarantinePayload::jsonRecord() {
  static const JsonRecord<FetchQuarantinePayload> record{
      member("upload_id", &FetchQuarantinePayload::UploadID),
  };
  return record;
}

// LockReleaseResult repeats these three names, which lets a caller match the answer to the lock it
// saw.
const JsonRecord<RequestLockReleasePayload>& RequestLockReleasePayload::jsonRecord() {
  using P = RequestLockReleasePayload;
  static const JsonRecord<P> record{
      member("repo_id", &P::RepoID),
      member("path", &P::Path),
      member("observed_lock_id", &P::ObservedLockID),
  };
  return record;
}

// The decision itself is not in the payload. Accepting and dismissing send the same record, and
// the type name alone says which was meant.
const JsonRecord<DecideLockReleasePayload>& DecideLockReleasePayload::jsonRecord() {
  static const JsonRecord<DecideLockReleasePayload> record{
      member("request_id", &DecideLockReleasePayload::RequestID),
  };
  return record;
}

// The result repeats these members and adds a state; an empty comment is left out in both
// directions.
const JsonRecord<PassportExecutionPayload>& PassportExecutionPayload::jsonRecord() {
  static const JsonRecord<PassportExecutionPayload> record{
      member("repo_id", &PassportExecutionPayload::RepoID),
      member("path", &PassportExecutionPayload::Path),
      member("comment", &PassportExecutionPayload::Comment, Opt),
  };
  return record;
}

// All six members are written. The result returns only the repository, path and lock id with a
// state, so a caller that needs the passport, instance or mode later must keep them itself.
const JsonRecord<PreparePassportReplacementPayload>&
PreparePassportReplacementPayload::jsonRecord() {
  using P = PreparePassportReplacementPayload;
  static const JsonRecord<P> record{
      member("repo_id", &P::RepoID),
      member("path", &P::Path),
      member("observed_lock_id", &P::ObservedLockID),
      member("passport_id", &P::PassportID),
      member("instance_uid", &P::InstanceUID),
      member("mode", &P::Mode),
  };
  return record;
}

const JsonRecord<CancelPassportPreparationPayload>& CancelPassportPreparationPayload::jsonRecord() {
  static const JsonRecord<CancelPassportPreparationPayload> record{
      member("preparation", &CancelPassportPreparationPayload::Preparation),
  };
  return record;
}

// --- Result records -------------------------------------------------------------------------

const JsonRecord<StoragePreflightResult>& StoragePreflightResult::jsonRecord() {
  using R = StoragePreflightResult;
  // The expiry is left out when it is empty, while zero available bytes is still written, since
  // that is an answer in its own right.
  static const JsonRecord<R> record{
      member("available_bytes", &R::AvailableBytes),
      member("required_bytes", &R::RequiredBytes),
      member("reservation_expires_at", &R::ReservationExpiresAt, Opt),
  };
  return record;
}

const JsonRecord<CreateRepositoryResult>& CreateRepositoryResult::jsonRecord() {
  static const JsonRecord<CreateRepositoryResult> record{
      member("repo_id", &CreateRepositoryResult::RepoID),
      member("repo_url", &CreateRepositoryResult::RepoURL),
  };
  return record;
}

// The flag has no Opt, so a false acknowledgement is stated and does not turn into an empty
// object.
const JsonRecord<InitialCommitResult>& InitialCommitResult::jsonRecord() {
  static const JsonRecord<InitialCommitResult> record{
      member("acknowledged", &InitialCommitResult::Acknowledged),
  };
  return record;
}

// The ignore policy version may be missing, just as the request may leave out the option to apply
// that policy. The old and new UUIDs are both written, so the reader can tell the loaded
// repository from its source.
const JsonRecord<LoadRepositoryDumpResult>& LoadRepositoryDumpResult::jsonRecord() {
  using R = LoadRepositoryDumpResult;
  static const JsonRecord<R> record{
      member("repo_id", &R::RepoID),
      member("old_uuid", &R::OldUUID),
      member("new_uuid", &R::NewUUID),
      member("source_revision_range", &R::SourceRevisionRange),
      member("ignore_policy_version", &R::IgnorePolicyVersion, Opt),
      member("tool_versions", &R::ToolVersions),
  };
  return record;
}

// Gives a retention time next to the id, so callers must not read the reply as saying the data is
// already gone.
const JsonRecord<DeleteRepositoryResult>& DeleteRepositoryResult::jsonRecord() {
  static const JsonRecord<DeleteRepositoryResult> record{
      member("repo_id", &DeleteRepositoryResult::RepoID),
      member("retain_until", &DeleteRepositoryResult::RetainUntil),
  };
  return record;
}

const JsonRecord<PrepareRepositoryRecoveryResult>& PrepareRepositoryRecoveryResult::jsonRecord() {
  static const JsonRecord<PrepareRepositoryRecoveryResult> record{
      member("manifest", &PrepareRepositoryRecoveryResult::Manifest),
  };
  return record;
}

const JsonRecord<SetRepositoryEditingPolicyResult>& SetRepositoryEditingPolicyResult::jsonRecord() {
  static const JsonRecord<SetRepositoryEditingPolicyResult> record{
      member("repo_id", &SetRepositoryEditingPolicyResult::RepoID),
      member("policy", &SetRepositoryEditingPolicyResult::Policy),
  };
  return record;
}

// Access may be left out but the state may not. An outcome that has no access to name, such as one
// after a revoke, still says where the grant stands.
const JsonRecord<RealmGrantResult>& RealmGrantResult::jsonRecord() {
  static const JsonRecord<RealmGrantResult> record{
      member("repo_id", &RealmGrantResult::RepoID),
      member("recipient_realm_id", &RealmGrantResult::RecipientRealmID),
      member("access", &RealmGrantResult::Access, Opt),
      member("state", &RealmGrantResult::State),
  };
  return record;
}

const JsonRecord<ListGrantRecipientsResult>& ListGrantRecipientsResult::jsonRecord() {
  static const JsonRecord<ListGrantRecipientsResult> record{
      member("recipients", &ListGrantRecipientsResult::Recipients),
  };
  return record;
}

// The labels are written even when there are none, so a reader finds the member in every reply.
const JsonRecord<ResolveOwnerLabelsResult>& ResolveOwnerLabelsResult::jsonRecord() {
  static const JsonRecord<ResolveOwnerLabelsResult> record{
      member("labels", &ResolveOwnerLabelsResult::Labels),
  };
  return record;
}

const JsonRecord<ClaimRealmAliasResult>& ClaimRealmAliasResult::jsonRecord() {
  static const JsonRecord<ClaimRealmAliasResult> record{
      member("alias", &ClaimRealmAliasResult::Alias),
  };
  return record;
}

const JsonRecord<SetRealmDirectoryVisibilityResult>&
SetRealmDirectoryVisibilityResult::jsonRecord() {
  static const JsonRecord<SetRealmDirectoryVisibilityResult> record{
      member("visibility", &SetRealmDirectoryVisibilityResult::Visibility),
  };
  return record;
}

const JsonRecord<RealmPublicBrandingResult>& RealmPublicBrandingResult::jsonRecord() {
  static const JsonRecord<RealmPublicBrandingResult> record{
      member("branding", &RealmPublicBrandingResult::Branding),
  };
  return record;
}

// The three counts are always written. A zero tells the person confirming that nothing is
// affected, which a missing number would leave open.
const JsonRecord<RealmRemoveRequestResult>& RealmRemoveRequestResult::jsonRecord() {
  using R = RealmRemoveRequestResult;
  static const JsonRecord<R> record{
      member("expires_at", &R::ExpiresAt),
      member("active_client_count", &R::ActiveClientCount),
      member("owned_repository_count", &R::OwnedRepositoryCount),
      member("foreign_grant_count", &R::ForeignGrantCount),
      member("admin_contact", &R::AdminContact),
  };
  return record;
}

// The erasure choice is always stated, while the number of days is left out when zero. A reader
// should look at the flag first and treat the days as extra detail.
const JsonRecord<RealmRemoveConfirmResult>& RealmRemoveConfirmResult::jsonRecord() {
  using R = RealmRemoveConfirmResult;
  static const JsonRecord<R> record{
      member("state", &R::State),
      member("manifest", &R::Manifest),
      member("admin_contact", &R::AdminContact),
      member("erasure_requested", &R::ErasureRequested),
      member("erasure_max_days", &R::ErasureMaxDays, Opt),
  };
  return record;
}

const JsonRecord<ClientDeactivateResult>& ClientDeactivateResult::jsonRecord() {
  static const JsonRecord<ClientDeactivateResult> record{
      member("service_revision", &ClientDeactivateResult::ServiceRevision),
  };
  return record;
}

// The token comes with its expiry, and neither may be left out, so a client can tell how long it
// may use the token.
const JsonRecord<MobilePairingResult>& MobilePairingResult::jsonRecord() {
  static const JsonRecord<MobilePairingResult> record{
      member("token", &MobilePairingResult::Token),
      member("expires_at", &MobilePairingResult::ExpiresAt),
  };
  return record;
}

// An empty listing is written as an empty list. shareSummaries accepts it, as its loop then has
// nothing to check.
const JsonRecord<ListPublicSharesResult>& ListPublicSharesResult::jsonRecord() {
  static const JsonRecord<ListPublicSharesResult> record{
      member("shares", &ListPublicSharesResult::Shares),
  };
  return record;
}

// Zero deliveries are left out, and the rule for this number accepts zero, so both forms mean that
// nothing was delivered.
const JsonRecord<PublicShareResult>& PublicShareResult::jsonRecord() {
  static const JsonRecord<PublicShareResult> record{
      member("channel_id", &PublicShareResult::ChannelID),
      member("alias", &PublicShareResult::Alias),
      member("slug", &PublicShareResult::Slug),
      member("state", &PublicShareResult::State),
      member("recipient_deliveries", &PublicShareResult::RecipientDeliveries, Opt),
  };
  return record;
}

// A missing "can_manage_invitations" reads as false. The quarantine members describe the reply as
// a whole and not a single channel, which is why they stand beside the list.
const JsonRecord<ListUploadChannelsResult>& ListUploadChannelsResult::jsonRecord() {
  using R = ListUploadChannelsResult;
  static const JsonRecord<R> record{
      member("can_manage_invitations", &R::CanManageInvitations, Opt),
      member("channels", &R::Channels),
      member("quarantine_alias", &R::QuarantineAlias, Opt),
      member("quarantine_slug", &R::QuarantineSlug, Opt),
      member("quarantine_invitation", &R::QuarantineInvitation, Opt),
  };
  return record;
}

// The upload repository id has no Opt, so it is written even for a deleted channel, where it may
// be empty. This is why addShareTypes leaves out its UUID row for deletions. The trash and
// quarantine members may be absent.
const JsonRecord<UploadChannelResult>& UploadChannelResult::jsonRecord() {
  using R = UploadChannelResult;
  static const JsonRecord<R> record{
      member("channel_id", &R::ChannelID),
      member("alias", &R::Alias),
      member("slug", &R::Slug),
      member("state", &R::State),
      member("upload_repo_id", &R::UploadRepoID),
      member("upload_repo_url", &R::UploadRepoURL, Opt),
      member("trash_repo_id", &R::TrashRepoID, Opt),
      member("trash_repo_url", &R::TrashRepoURL, Opt),
      member("recipient_deliveries", &R::RecipientDeliveries, Opt),
      member("quarantine_alias", &R::QuarantineAlias, Opt),
      member("quarantine_slug", &R::QuarantineSlug, Opt),
      member("quarantine_invitation", &R::QuarantineInvitation, Opt),
  };
  return record;
}

const JsonRecord<ListShelfResult>& ListShelfResult::jsonRecord() {
  static const JsonRecord<ListShelfResult> record{
      member("channel_id", &ListShelfResult::ChannelID),
      member("items", &ListShelfResult::Items),
  };
  return record;
}

// "items" is always present, while "purged" and "message" appear only when they hold something.
const JsonRecord<ListQuarantineResult>& ListQuarantineResult::jsonRecord() {
  static const JsonRecord<ListQuarantineResult> record{
      member("items", &ListQuarantineResult::Items),
      member("purged", &ListQuarantineResult::Purged, Opt),
      member("message", &ListQuarantineResult::Message, Opt),
  };
  return record;
}

// fetchedUpload limits the payload held in this record; the name and remaining hours are needed
// beside it, so none of the members may be left out.
const JsonRecord<FetchQuarantineResult>& FetchQuarantineResult::jsonRecord() {
  static const JsonRecord<FetchQuarantineResult> record{
      member("upload_id", &FetchQuarantineResult::UploadID),
      member("original_name", &FetchQuarantineResult::OriginalName),
      member("payload", &FetchQuarantineResult::Payload),
      member("remaining_hours", &FetchQuarantineResult::RemainingHours),
  };
  return record;
}

const JsonRecord<HideQuarantineResult>& HideQuarantineResult::jsonRecord() {
  static const JsonRecord<HideQuarantineResult> record{
      member("upload_id", &HideQuarantineResult::UploadID),
  };
  return record;
}

// Used for the request as well as both decisions, so a caller reads one shape and tells the
// outcomes apart by the state.
const JsonRecord<LockReleaseResult>& LockReleaseResult::jsonRecord() {
  using R = LockReleaseResult;
  static const JsonRecord<R> record{
      member("request_id", &R::RequestID),
      member("repo_id", &R::RepoID),
      member("path", &R::Path),
      member("observed_lock_id", &R::ObservedLockID),
      member("state", &R::State),
      member("expires_at", &R::ExpiresAt),
  };
  return record;
}

// The comment is the one member that may be missing; the state is always written, as it is what
// the caller is waiting for.
const JsonRecord<PassportExecutionResult>& PassportExecutionResult::jsonRecord() {
  static const JsonRecord<PassportExecutionResult> record{
      member("repo_id", &PassportExecutionResult::RepoID),
      member("path", &PassportExecutionResult::Path),
      member("comment", &PassportExecutionResult::Comment, Opt),
      member("state", &PassportExecutionResult::State),
  };
  return record;
}

const JsonRecord<PreparePassportReplacementResult>& PreparePassportReplacementResult::jsonRecord() {
  using R = PreparePassportReplacementResult;
  static const JsonRecord<R> record{
      member("repo_id", &R::RepoID),
      member("path", &R::Path),
      member("observed_lock_id", &R::ObservedLockID),
      member("state", &R::State),
  };
  return record;
}

// The ids carry the prefix "preparation_" because they name the preparation that was cancelled,
// not the cancelling request itself.
const JsonRecord<CancelPassportPreparationResult>& CancelPassportPreparationResult::jsonRecord() {
  using R = CancelPassportPreparationResult;
  static const JsonRecord<R> record{
      member("preparation_operation_id", &R::PreparationOperationID),
      member("preparation_request_id", &R::PreparationRequestID),
      member("state", &R::State),
  };
  return record;
}

}  // namespace vantle::control
