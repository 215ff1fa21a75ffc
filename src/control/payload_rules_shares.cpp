// Rules of the public-share and upload-channel types.
#include <array>
#include <set>

#include "control/records.h"
#include "control/rule_table.h"
#include "control/validators.h"

namespace vantle::control::rules {
namespace {

constexpr std::string_view kActive[] = {"active"};
constexpr std::string_view kRevoked[] = {"revoked"};
constexpr std::string_view kDeleted[] = {"deleted"};
constexpr std::string_view kListed[] = {"active", "revoked"};

// --- Public shares --------------------------------------------------------------------------

constexpr std::array<Rule<PublicShareResult>, 5> shareResult(
    std::span<const std::string_view> state) {
  using R = PublicShareResult;
  return {
      text(Check::Uuid, &R::channelID, "public share result.channel_id"),
      text(Check::AliasPlain, &R::alias, "public share result alias is invalid"),
      text(Check::Slug, &R::slug, "public share result slug is invalid"),
      number(Check::NonNegative, &R::recipientDeliveries,
             "public share result recipient_deliveries cannot be negative"),
      oneOf(&R::state, state, "public share result state is invalid"),
  };
}
constexpr auto kShareActive = shareResult(kActive);
constexpr auto kShareRevoked = shareResult(kRevoked);
constexpr auto kShareDeleted = shareResult(kDeleted);

constexpr Rule<ListPublicSharesPayload> kListSharesPayload[] = {
    text(Check::Uuid, &ListPublicSharesPayload::repoID, "LIST_PUBLIC_SHARES payload.repo_id"),
};

Error shareSummary(const PublicShareSummary& s) {
  if (Error err =
          checkText(Check::AliasPlain, s.alias, "public share summary alias is invalid", {})) {
    return err;
  }
  if (Error err =
          checkText(Check::OneOf, s.state, "public share summary state is invalid", kListed)) {
    return err;
  }
  // A summary never shows the verifier, only whether there is one.
  PublicShareDeclaration declared{.repoID = s.repoID,
                                  .sourceRoot = s.sourceRoot,
                                  .slug = s.slug,
                                  .recipients = s.recipients,
                                  .doNotFollow = s.doNotFollow,
                                  .objectMap = s.objectMap};
  if (Error err = validatePublicShareDeclaration(declared)) {
    return wrap("public share summary", err);
  }
  if (!parseRFC3339(s.updatedAt)) return Error::New("public share summary updated_at is invalid");
  return {};
}
Error shareSummaries(const ListPublicSharesResult& r, const Frame&) {
  if (r.shares.size() > 1024) return Error::New("LIST_PUBLIC_SHARES result is too large");
  std::set<std::string> channels;
  for (const PublicShareSummary& s : r.shares) {
    if (Error err = validateUUID("public share summary.channel_id", s.channelID)) return err;
    if (!channels.insert(s.channelID).second) {
      return Error::New("LIST_PUBLIC_SHARES result contains duplicate channel");
    }
    if (Error err = shareSummary(s)) return err;
  }
  return {};
}
constexpr Rule<ListPublicSharesResult> kListSharesResult[] = {custom(shareSummaries)};

Error createShare(const CreatePublicSharePayload& p, const Frame&) {
  if (Error err = validatePublicShareDeclaration(p.declaration)) {
    return wrap("CREATE_PUBLIC_SHARE payload", err);
  }
  return {};
}
constexpr Rule<CreatePublicSharePayload> kCreateSharePayload[] = {custom(createShare)};

Error updateShare(const UpdatePublicSharePayload& p, const Frame&) {
  if (Error err = validatePublicShareDeclaration(p.declaration)) {
    return wrap("UPDATE_PUBLIC_SHARE payload", err);
  }
  // Keeping the verifier only makes sense for a share that stays open and names none.
  if (p.keepPassword &&
      (!p.declaration.passwordHash.empty() || !p.declaration.recipients.empty())) {
    return Error::New(
        "UPDATE_PUBLIC_SHARE keep_password requires an open declaration without a new verifier");
  }
  return {};
}
constexpr Rule<UpdatePublicSharePayload> kUpdateSharePayload[] = {
    text(Check::Uuid, &UpdatePublicSharePayload::channelID,
         "UPDATE_PUBLIC_SHARE payload.channel_id"),
    custom(updateShare),
};
constexpr Rule<RevokePublicSharePayload> kRevokeSharePayload[] = {
    text(Check::Uuid, &RevokePublicSharePayload::channelID,
         "REVOKE_PUBLIC_SHARE payload.channel_id"),
};
constexpr Rule<DeletePublicSharePayload> kDeleteSharePayload[] = {
    text(Check::Uuid, &DeletePublicSharePayload::channelID,
         "DELETE_PUBLIC_SHARE payload.channel_id"),
};

// --- Upload channels ------------------------------------------------------------------------

using UCR = UploadChannelResult;
constexpr std::array<Rule<UCR>, 6> channelResult(std::span<const std::string_view> state) {
  return {
      text(Check::Uuid, &UCR::channelID, "upload channel result.channel_id"),
      text(Check::AliasPlain, &UCR::alias, "upload channel result alias is invalid"),
      text(Check::Slug, &UCR::slug, "upload channel result slug is invalid"),
      number(Check::NonNegative, &UCR::recipientDeliveries,
             "upload channel result recipient_deliveries cannot be negative"),
      oneOf(&UCR::state, state, "upload channel result state is invalid"),
      text(Check::Uuid, &UCR::uploadRepoID, "upload channel result.upload_repo_id"),
  };
}
constexpr auto kChannelActive = channelResult(kActive);
constexpr auto kChannelRevoked = channelResult(kRevoked);
constexpr auto kChannelDeleted = channelResult(kDeleted);

constexpr Rule<ListUploadChannelsPayload> kListChannelsPayload[] = {
    text(Check::Uuid, &ListUploadChannelsPayload::authorityRepoID,
         "LIST_UPLOAD_CHANNELS payload.authority_repo_id"),
};

Error channelSummary(const UploadChannelSummary& s) {
  if (Error err = validateUUID("upload channel summary.authority_repo_id", s.authorityRepoID)) {
    return err;
  }
  if (Error err = validateUUID("upload channel summary.upload_repo_id", s.uploadRepoID)) {
    return err;
  }
  if (s.authorityRepoID == s.uploadRepoID) {
    return Error::New("upload channel summary must not reuse the project repository");
  }
  if (Error err =
          checkText(Check::AliasPlain, s.alias, "upload channel summary alias is invalid", {})) {
    return err;
  }
  if (Error err =
          checkText(Check::OneOf, s.state, "upload channel summary state is invalid", kListed)) {
    return err;
  }
  // Listed channels were made by a server that manages invitations, so their options stand.
  UploadChannelDeclaration declared{.manageInvitations = true,
                                    .invitationMessage = s.invitationMessage,
                                    .authorityRepoID = s.authorityRepoID,
                                    .slug = s.slug,
                                    .recipients = s.recipients,
                                    .requireOTP = s.requireOTP,
                                    .collisionPolicy = s.collisionPolicy};
  if (Error err = validateUploadChannelDeclaration(declared)) {
    return wrap("upload channel summary", err);
  }
  if (!parseRFC3339(s.updatedAt)) {
    return Error::New("upload channel summary updated_at is invalid");
  }
  return {};
}
Error channelSummaries(const ListUploadChannelsResult& r, const Frame&) {
  if (r.channels.size() > 1024) return Error::New("LIST_UPLOAD_CHANNELS result is too large");
  std::set<std::string> channels;
  for (const UploadChannelSummary& s : r.channels) {
    if (Error err = validateUUID("upload channel summary.channel_id", s.channelID)) return err;
    if (!channels.insert(s.channelID).second) {
      return Error::New("LIST_UPLOAD_CHANNELS result contains duplicate channel");
    }
    if (Error err = channelSummary(s)) return err;
  }
  return {};
}
constexpr Rule<ListUploadChannelsResult> kListChannelsResult[] = {custom(channelSummaries)};

Error createChannel(const CreateUploadChannelPayload& p, const Frame&) {
  if (Error err = validateUploadChannelDeclaration(p.declaration)) {
    return wrap("CREATE_UPLOAD_CHANNEL payload", err);
  }
  if (p.declaration.resendInvitations) return Error::New("resend requires an existing shelf");
  return {};
}
constexpr Rule<CreateUploadChannelPayload> kCreateChannelPayload[] = {custom(createChannel)};

Error updateChannel(const UpdateUploadChannelPayload& p, const Frame&) {
  if (Error err = validateUploadChannelDeclaration(p.declaration)) {
    return wrap("UPDATE_UPLOAD_CHANNEL payload", err);
  }
  return {};
}
constexpr Rule<UpdateUploadChannelPayload> kUpdateChannelPayload[] = {
    text(Check::Uuid, &UpdateUploadChannelPayload::channelID,
         "UPDATE_UPLOAD_CHANNEL payload.channel_id"),
    custom(updateChannel),
};
constexpr Rule<RevokeUploadChannelPayload> kRevokeChannelPayload[] = {
    text(Check::Uuid, &RevokeUploadChannelPayload::channelID,
         "REVOKE_UPLOAD_CHANNEL payload.channel_id"),
};
constexpr Rule<DeleteUploadChannelPayload> kDeleteChannelPayload[] = {
    text(Check::Uuid, &DeleteUploadChannelPayload::channelID,
         "DELETE_UPLOAD_CHANNEL payload.channel_id"),
};

constexpr Wording kShare{"public share result"};
constexpr Wording kChannel{"upload channel result"};

}  // namespace

void addShareTypes(std::vector<TypeContract>& t) {
  using Share = PublicShareResult;
  t.push_back(type<ListPublicSharesPayload, ListPublicSharesResult>(
      "LIST_PUBLIC_SHARES", kListSharesPayload, kListSharesResult));
  t.push_back(type<CreatePublicSharePayload, Share>("CREATE_PUBLIC_SHARE", kCreateSharePayload,
                                                    kShareActive, {}, kShare));
  t.push_back(type<UpdatePublicSharePayload, Share>("UPDATE_PUBLIC_SHARE", kUpdateSharePayload,
                                                    kShareActive, {}, kShare));
  t.push_back(type<RevokePublicSharePayload, Share>("REVOKE_PUBLIC_SHARE", kRevokeSharePayload,
                                                    kShareRevoked, {}, kShare));
  t.push_back(type<DeletePublicSharePayload, Share>("DELETE_PUBLIC_SHARE", kDeleteSharePayload,
                                                    kShareDeleted, {}, kShare));
  t.push_back(type<ListUploadChannelsPayload, ListUploadChannelsResult>(
      "LIST_UPLOAD_CHANNELS", kListChannelsPayload, kListChannelsResult));
  t.push_back(type<CreateUploadChannelPayload, UCR>("CREATE_UPLOAD_CHANNEL", kCreateChannelPayload,
                                                    kChannelActive, {}, kChannel));
  t.push_back(type<UpdateUploadChannelPayload, UCR>("UPDATE_UPLOAD_CHANNEL", kUpdateChannelPayload,
                                                    kChannelActive, {}, kChannel));
  t.push_back(type<RevokeUploadChannelPayload, UCR>("REVOKE_UPLOAD_CHANNEL", kRevokeChannelPayload,
                                                    kChannelRevoked, {}, kChannel));
  // A deleted channel has no upload repository left to name: its last row does not apply.
  t.push_back(type<DeleteUploadChannelPayload, UCR>("DELETE_UPLOAD_CHANNEL", kDeleteChannelPayload,
                                                    std::span(kChannelDeleted).first<5>(), {},
                                                    kChannel));
}

}  // namespace vantle::control::rules
