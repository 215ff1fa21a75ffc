// Rules of the public-share and upload-channel types.
#include <array>
#include <set>

#include "control/records.h"
#include "control/rule_table.h"
#include "control/validators.h"

namespace vantle::control::rules {
namespace {

// These one-word lists tie a result to the single state its operation must leave behind: a reply
// to a revoke that still says "active" is refused. They sit at namespace scope because the rule
// tables take them as spans, which do not own the words they point at.
constexpr std::string_view kActiveState[] = {"active"};
constexpr std::string_view kRevokedState[] = {"revoked"};
constexpr std::string_view kDeleted[] = {"deleted"};
// A listing may mix open and revoked entries, so summaries are checked against both words.
// "deleted" is not among them, and a summary in that state fails the whole listing.
constexpr std::string_view kListed[] = {"active", "revoked"};

// --- Public shares --------------------------------------------------------------------------

constexpr std::array<Rule<PublicShareResult>, 5> shareResult(
    std::span<const std::string_view> state) {
  using R = PublicShareResult;
  // Create, update, revoke and delete answer with the same five fields and differ only in the
  // state they may report, so the state list is the one parameter. Adding a row also means raising
  // the 5 in the return type, or the initializer no longer fits.
  return {
      text(Check::Uuid, &R::ChannelID, "public share result.channel_id"),
      text(Check::AliasPlain, &R::Alias, "public share result alias is invalid"),
      text(Check::Slug, &R::Slug, "public share result slug is invalid"),
      number(Check::NonNegative, &R::RecipientDeliveries,
             "public share result recipient_deliveries cannot be negative"),
      oneOf(&R::State, state, "public share result state is invalid"),
  };
}
// Create and update both use kShareActive, so an update whose result says "revoked" fails its
// check.
constexpr auto kShareActive = shareResult(kActiveState);
constexpr auto kShareRevoked = shareResult(kRevokedState);
constexpr auto kShareDeleted = shareResult(kDeleted);

constexpr Rule<ListPublicSharesPayload> kListSharesPayload[] = {
    text(Check::Uuid, &ListPublicSharesPayload::RepoID, "LIST_PUBLIC_SHARES payload.repo_id"),
};

// Checks one listed share except for its channel id, which shareSummaries checks before calling
// here. Alias, state and time are checked directly; the remaining fields are copied into a
// declaration, so a listed share obeys the same rules as one sent to create or update. The first
// failure ends the check, and an empty Error means success.
Error shareSummary(const PublicShareSummary& s) {
  if (Error err =
          checkText(Check::AliasPlain, s.Alias, "public share summary alias is invalid", {})) {
    return err;
  }
  // OneOf needs its allowed words, which is why this call ends with kListed while the alias check
  // above ends with an empty list.
  if (Error err =
          checkText(Check::OneOf, s.State, "public share summary state is invalid", kListed)) {
    return err;
  }
  // A summary never shows the verifier, only whether there is one.
  PublicShareDeclaration declared{.RepoID = s.RepoID,
                                  .SourceRoot = s.SourceRoot,
                                  .Slug = s.Slug,
                                  .Recipients = s.Recipients,
                                  .DoNotFollow = s.DoNotFollow,
                                  .ObjectMap = s.ObjectMap};
  // The same validator serves createShare and updateShare, so each caller wraps the error with the
  // name of the record it was checking.
  if (Error err = validatePublicShareDeclaration(declared)) {
    return wrap("public share summary", err);
  }
  // The parsed time is used only as a yes or no; the summary keeps its text as it came.
  if (!parseRFC3339(s.UpdatedAt)) return Error::New("public share summary updated_at is invalid");
  return {};
}
// Checks the listing as a whole: its size, then for each entry the channel id, its uniqueness and
// the remaining fields. One bad entry refuses the entire result, so callers never have to handle a
// partly valid list.
Error shareSummaries(const ListPublicSharesResult& r, const Frame&) {
  // Tested before the loop, so an oversized list costs no work per entry. 1024 shares pass and
  // 1025 do not.
  if (r.Shares.size() > 1024) return Error::New("LIST_PUBLIC_SHARES result is too large");
  std::set<std::string> channels;
  for (const PublicShareSummary& s : r.Shares) {
    // The id is checked before it goes into the set, so a malformed id that occurs twice is
    // reported as malformed and not as a duplicate.
    if (Error err = validateUUID("public share summary.channel_id", s.ChannelID)) return err;
    // insert returns false in second when the id was already there: for the ids A, B, A the third
    // insert fails and the list is refused.
    if (!channels.insert(s.ChannelID).second) {
      return Error::New("LIST_PUBLIC_SHARES result contains duplicate channel");
    }
    if (Error err = shareSummary(s)) return err;
  }
  return {};
}
constexpr Rule<ListPublicSharesResult> kListSharesResult[] = {custom(shareSummaries)};

// The payload is nothing but a declaration, so the shared validator does all the work and only the
// message name is added here.
Error createShare(const CreatePublicSharePayload& p, const Frame&) {
  if (Error err = validatePublicShareDeclaration(p.Declaration)) {
    return wrap("CREATE_PUBLIC_SHARE payload", err);
  }
  return {};
}
constexpr Rule<CreatePublicSharePayload> kCreateSharePayload[] = {custom(createShare)};

// Runs the declaration rules first, then the one rule that spans two parts of the payload: the
// keep_password flag and the declaration beside it. No single-field row could express that.
Error updateShare(const UpdatePublicSharePayload& p, const Frame&) {
  if (Error err = validatePublicShareDeclaration(p.Declaration)) {
    return wrap("UPDATE_PUBLIC_SHARE payload", err);
  }
  // Keeping the verifier only makes sense for a share that stays open and names none.
  if (p.KeepPassword &&
      (!p.Declaration.PasswordHash.empty() || !p.Declaration.Recipients.empty())) {
    // With keep_password set, an empty hash and no recipients pass; a hash or even one recipient
    // fails. Without the flag this test is skipped.
    return Error::New(
        "UPDATE_PUBLIC_SHARE keep_password requires an open declaration without a new verifier");
  }
  return {};
}
// The channel id lies outside the declaration, so the declaration validator does not see it and it
// needs a row of its own.
constexpr Rule<UpdatePublicSharePayload> kUpdateSharePayload[] = {
    text(Check::Uuid, &UpdatePublicSharePayload::ChannelID,
         "UPDATE_PUBLIC_SHARE payload.channel_id"),
    custom(updateShare),
};
// Revoke and delete name the share by channel id alone. What sets them apart is the state their
// results must report.
constexpr Rule<RevokePublicSharePayload> kRevokeSharePayload[] = {
    text(Check::Uuid, &RevokePublicSharePayload::ChannelID,
         "REVOKE_PUBLIC_SHARE payload.channel_id"),
};
constexpr Rule<DeletePublicSharePayload> kDeleteSharePayload[] = {
    text(Check::Uuid, &DeletePublicSharePayload::ChannelID,
         "DELETE_PUBLIC_SHARE payload.channel_id"),
};

// --- Upload channels ------------------------------------------------------------------------

using UCR = UploadChannelResult;
constexpr std::array<Rule<UCR>, 6> channelResult(std::span<const std::string_view> state) {
  // The order of these rows matters: the upload repository must stay last, because addShareTypes
  // drops it for deletions by taking the first five. A new row belongs above it, and both the 6 in
  // the return type and the count taken there must then grow by one.
  return {
      text(Check::Uuid, &UCR::ChannelID, "upload channel result.channel_id"),
      text(Check::AliasPlain, &UCR::Alias, "upload channel result alias is invalid"),
      text(Check::Slug, &UCR::Slug, "upload channel result slug is invalid"),
      number(Check::NonNegative, &UCR::RecipientDeliveries,
             "upload channel result recipient_deliveries cannot be negative"),
      oneOf(&UCR::State, state, "upload channel result state is invalid"),
      text(Check::Uuid, &UCR::UploadRepoID, "upload channel result.upload_repo_id"),
  };
}
// As with shares, create and update have one table between them, while revoke and delete each have
// their own.
constexpr auto kChannelActive = channelResult(kActiveState);
constexpr auto kChannelRevoked = channelResult(kRevokedState);
constexpr auto kChannelDeleted = channelResult(kDeleted);

constexpr Rule<ListUploadChannelsPayload> kListChannelsPayload[] = {
    text(Check::Uuid, &ListUploadChannelsPayload::AuthorityRepoID,
         "LIST_UPLOAD_CHANNELS payload.authority_repo_id"),
};

// The counterpart of shareSummary. It validates both repository ids itself so that each error
// names its field, then passes the remaining options through the declaration validator. The
// channel id is left to channelSummaries.
Error channelSummary(const UploadChannelSummary& s) {
  if (Error err = validateUUID("upload channel summary.authority_repo_id", s.AuthorityRepoID)) {
    return err;
  }
  if (Error err = validateUUID("upload channel summary.upload_repo_id", s.UploadRepoID)) {
    return err;
  }
  // Uploads must land in a repository other than the one that has authority over the channel. Both
  // ids are known to be valid here, so two empty ids cannot be what makes them equal.
  if (s.AuthorityRepoID == s.UploadRepoID) {
    return Error::New("upload channel summary must not reuse the project repository");
  }
  if (Error err =
          checkText(Check::AliasPlain, s.Alias, "upload channel summary alias is invalid", {})) {
    return err;
  }
  if (Error err =
          checkText(Check::OneOf, s.State, "upload channel summary state is invalid", kListed)) {
    return err;
  }
  // Listed channels were made by a server that manages invitations, so their options stand.
  UploadChannelDeclaration declared{.ManageInvitations = true,
                                    .InvitationMessage = s.InvitationMessage,
                                    .AuthorityRepoID = s.AuthorityRepoID,
                                    .Slug = s.Slug,
                                    .Recipients = s.Recipients,
                                    .RequireOTP = s.RequireOTP,
                                    .CollisionPolicy = s.CollisionPolicy};
  // ResendInvitations keeps its default in this declaration, since a summary has no such field.
  if (Error err = validateUploadChannelDeclaration(declared)) {
    return wrap("upload channel summary", err);
  }
  if (!parseRFC3339(s.UpdatedAt)) {
    return Error::New("upload channel summary updated_at is invalid");
  }
  return {};
}
// Follows the same steps as shareSummaries: limit, id, uniqueness, then the entry itself, stopping
// at the first error.
Error channelSummaries(const ListUploadChannelsResult& r, const Frame&) {
  if (r.Channels.size() > 1024) return Error::New("LIST_UPLOAD_CHANNELS result is too large");
  std::set<std::string> channels;
  for (const UploadChannelSummary& s : r.Channels) {
    if (Error err = validateUUID("upload channel summary.channel_id", s.ChannelID)) return err;
    // Uniqueness is judged on the channel id alone; two channels may name the same authority
    // repository.
    if (!channels.insert(s.ChannelID).second) {
      return Error::New("LIST_UPLOAD_CHANNELS result contains duplicate channel");
    }
    if (Error err = channelSummary(s)) return err;
  }
  return {};
}
constexpr Rule<ListUploadChannelsResult> kListChannelsResult[] = {custom(channelSummaries)};

// Checks the declaration first, so a payload that breaks both rules reports the declaration error
// and not the resend one.
Error createChannel(const CreateUploadChannelPayload& p, const Frame&) {
  if (Error err = validateUploadChannelDeclaration(p.Declaration)) {
    return wrap("CREATE_UPLOAD_CHANNEL payload", err);
  }
  // A channel that is only now being created has no earlier invitations to send again.
  // updateChannel has no such test, because there the channel already exists.
  if (p.Declaration.ResendInvitations) return Error::New("resend requires an existing shelf");
  return {};
}
constexpr Rule<CreateUploadChannelPayload> kCreateChannelPayload[] = {custom(createChannel)};

Error updateChannel(const UpdateUploadChannelPayload& p, const Frame&) {
  if (Error err = validateUploadChannelDeclaration(p.Declaration)) {
    return wrap("UPDATE_UPLOAD_CHANNEL payload", err);
  }
  return {};
}
constexpr Rule<UpdateUploadChannelPayload> kUpdateChannelPayload[] = {
    text(Check::Uuid, &UpdateUploadChannelPayload::ChannelID,
         "UPDATE_UPLOAD_CHANNEL payload.channel_id"),
    custom(updateChannel),
};
constexpr Rule<RevokeUploadChannelPayload> kRevokeChannelPayload[] = {
    text(Check::Uuid, &RevokeUploadChannelPayload::ChannelID,
         "REVOKE_UPLOAD_CHANNEL payload.channel_id"),
};
constexpr Rule<DeleteUploadChannelPayload> kDeleteChannelPayload[] = {
    text(Check::Uuid, &DeleteUploadChannelPayload::ChannelID,
         "DELETE_UPLOAD_CHANNEL payload.channel_id"),
};

// Passed as the last argument for types whose result is a single share or channel, so create,
// update, revoke and delete use the same words for it.
constexpr Wording kShare{"public share result"};
constexpr Wording kChannel{"upload channel result"};

}  // namespace

// Appends ten contracts, five for shares and five for channels, each joining a type name to its
// payload rules and result rules. It neither clears the vector nor looks for names already in it,
// so calling it twice on one vector adds every type twice.
void addShareTypes(std::vector<TypeContract>& t) {
  using Share = PublicShareResult;
  // The two listings pass no wording, as their rules carry complete messages of their own.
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
