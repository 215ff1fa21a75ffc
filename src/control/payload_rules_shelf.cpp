// Rules of the shelf, quarantine and lock-release types.
#include "control/records.h"
#include "control/rule_table.h"
#include "control/validators.h"

namespace vantle::control::rules {
namespace {

// --- Shelf and quarantine -------------------------------------------------------------------

constexpr Rule<ListShelfPayload> kListShelfPayload[] = {
    text(Check::Uuid, &ListShelfPayload::ChannelID, "LIST_SHELF payload.channel_id"),
};
// An empty shelf passes. Zero is a valid size and revision, and records.cpp marks both as omitted
// when empty; only negative numbers and an empty path are refused.
Error shelfItems(const ListShelfResult& r, const Frame&) {
  for (const ShelfItem& item : r.Items) {
    if (Error err = validateUUID("LIST_SHELF result.items[].upload_id", item.UploadID)) return err;
    if (item.RepoPath.empty() || item.Size < 0 || item.Revision < 0) {
      return Error::New("LIST_SHELF item is invalid");
    }
  }
  return {};
}
constexpr Rule<ListShelfResult> kListShelfResult[] = {
    text(Check::Uuid, &ListShelfResult::ChannelID, "LIST_SHELF result.channel_id"),
    custom(shelfItems),
};

// The two lists are limited separately: 4096 items together with 4096 purged entries pass, while
// 4097 in either one refuses the result. The limit comes before the loop so that a huge list is
// turned away without being walked.
Error quarantineItems(const ListQuarantineResult& r, const Frame&) {
  if (r.Items.size() > 4096 || r.Purged.size() > 4096) {
    return Error::New("LIST_QUARANTINE result is too large");
  }
  for (const QuarantineItem& item : r.Items) {
    if (Error err = validateUUID("quarantine item.upload_id", item.UploadID)) return err;
    // Zero remaining hours is accepted, so an item in its last hour can still be listed.
    if (item.OriginalName.empty() || item.RemainingHours < 0) {
      return Error::New("quarantine item is invalid");
    }
  }
  return {};
}
constexpr Rule<ListQuarantineResult> kListQuarantineResult[] = {custom(quarantineItems)};

constexpr Rule<FetchQuarantinePayload> kFetchQuarantinePayload[] = {
    text(Check::Uuid, &FetchQuarantinePayload::UploadID, "FETCH_QUARANTINE payload.upload_id"),
};
// Covers what the UUID row beside it does not: the name, the payload size and the remaining hours.
// The three share one message, so the error does not tell which of them failed.
Error fetchedUpload(const FetchQuarantineResult& r, const Frame&) {
  // 64 << 20 is 67,108,864 bytes. A payload of exactly that size passes and one byte more fails.
  constexpr size_t kMaxPayload = 64 << 20;
  if (r.OriginalName.empty() || r.Payload.size() > kMaxPayload || r.RemainingHours < 0) {
    return Error::New("FETCH_QUARANTINE result is invalid");
  }
  return {};
}
constexpr Rule<FetchQuarantineResult> kFetchQuarantineResult[] = {
    text(Check::Uuid, &FetchQuarantineResult::UploadID, "FETCH_QUARANTINE result.upload_id"),
    custom(fetchedUpload),
};

// Hiding sends an upload id and gets one back, so payload and result need the same single check.
constexpr Rule<HideQuarantinePayload> kHideQuarantinePayload[] = {
    text(Check::Uuid, &HideQuarantinePayload::UploadID, "HIDE_QUARANTINE payload.upload_id"),
};
constexpr Rule<HideQuarantineResult> kHideQuarantineResult[] = {
    text(Check::Uuid, &HideQuarantineResult::UploadID, "HIDE_QUARANTINE result.upload_id"),
};

// --- Lock release ---------------------------------------------------------------------------

constexpr Rule<RequestLockReleasePayload> kRequestLockReleasePayload[] = {
    text(Check::Uuid, &RequestLockReleasePayload::RepoID, "REQUEST_LOCK_RELEASE payload.repo_id"),
    text(Check::LockPath, &RequestLockReleasePayload::Path, ""),
    text(Check::ObservedLockID, &RequestLockReleasePayload::ObservedLockID, ""),
};
// Accept and dismiss share this table, which is why its message speaks of a decision and names
// neither type.
constexpr Rule<DecideLockReleasePayload> kDecideLockReleasePayload[] = {
    text(Check::Uuid, &DecideLockReleasePayload::RequestID,
         "lock release decision payload.request_id"),
};

// One list serves request, accept and dismiss. Unlike the share results, the state is not tied to
// the operation: an accept may be answered with "expired", "stale" or "lock_gone".
constexpr std::string_view kLockReleaseStates[] = {"pending", "accepted", "dismissed",
                                                   "expired", "stale",    "lock_gone"};
// The path and lock id go through the same checks as in the request, so values that a request may
// carry are also valid when a result repeats them.
constexpr Rule<LockReleaseResult> kLockReleaseResult[] = {
    text(Check::Uuid, &LockReleaseResult::RequestID, "lock release result.request_id"),
    text(Check::Uuid, &LockReleaseResult::RepoID, "lock release result.repo_id"),
    text(Check::LockPath, &LockReleaseResult::Path, ""),
    text(Check::ObservedLockID, &LockReleaseResult::ObservedLockID, ""),
    oneOf(&LockReleaseResult::State, kLockReleaseStates, "lock release result state is invalid"),
    text(Check::Time, &LockReleaseResult::ExpiresAt, "invalid lock release result expiry"),
};

// Listing the quarantine has no payload rules. An empty span says so, since C++ does not allow an
// array of zero elements like the other tables.
constexpr std::span<const Rule<ListQuarantinePayload>> kNoQuarantineRules;
constexpr Wording kLockRelease{"lock release result"};
constexpr Wording kDecision{"lock release decision payload"};

}  // namespace

// Appends seven contracts to whatever the vector already holds, without checking for repeated
// names.
void addShelfTypes(std::vector<TypeContract>& t) {
  t.push_back(
      type<ListShelfPayload, ListShelfResult>("LIST_SHELF", kListShelfPayload, kListShelfResult));
  t.push_back(type<ListQuarantinePayload, ListQuarantineResult>(
      "LIST_QUARANTINE", kNoQuarantineRules, kListQuarantineResult));
  t.push_back(type<FetchQuarantinePayload, FetchQuarantineResult>(
      "FETCH_QUARANTINE", kFetchQuarantinePayload, kFetchQuarantineResult));
  t.push_back(type<HideQuarantinePayload, HideQuarantineResult>(
      "HIDE_QUARANTINE", kHideQuarantinePayload, kHideQuarantineResult));
  t.push_back(type<RequestLockReleasePayload, LockReleaseResult>(
      "REQUEST_LOCK_RELEASE", kRequestLockReleasePayload, kLockReleaseResult, {}, kLockRelease));
  // The fourth argument words the payload and the fifth the result. The request above leaves the
  // fourth empty, because its payload is not a decision.
  t.push_back(type<DecideLockReleasePayload, LockReleaseResult>(
      "ACCEPT_LOCK_RELEASE", kDecideLockReleasePayload, kLockReleaseResult, kDecision,
      kLockRelease));
  t.push_back(type<DecideLockReleasePayload, LockReleaseResult>(
      "DISMISS_LOCK_RELEASE", kDecideLockReleasePayload, kLockReleaseResult, kDecision,
      kLockRelease));
}

}  // namespace vantle::control::rules
