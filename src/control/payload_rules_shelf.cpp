// Rules of the shelf, quarantine and lock-release types.
#include "control/records.h"
#include "control/rule_table.h"
#include "control/validators.h"

namespace vantle::control::rules {
namespace {

// --- Shelf and quarantine -------------------------------------------------------------------

constexpr Rule<ListShelfPayload> kListShelfPayload[] = {
    text(Check::Uuid, &ListShelfPayload::channelID, "LIST_SHELF payload.channel_id"),
};
Error shelfItems(const ListShelfResult& r, const Frame&) {
  for (const ShelfItem& item : r.items) {
    if (Error err = validateUUID("LIST_SHELF result.items[].upload_id", item.uploadID)) return err;
    if (item.repoPath.empty() || item.size < 0 || item.revision < 0) {
      return Error::New("LIST_SHELF item is invalid");
    }
  }
  return {};
}
constexpr Rule<ListShelfResult> kListShelfResult[] = {
    text(Check::Uuid, &ListShelfResult::channelID, "LIST_SHELF result.channel_id"),
    custom(shelfItems),
};

Error quarantineItems(const ListQuarantineResult& r, const Frame&) {
  if (r.items.size() > 4096 || r.purged.size() > 4096) {
    return Error::New("LIST_QUARANTINE result is too large");
  }
  for (const QuarantineItem& item : r.items) {
    if (Error err = validateUUID("quarantine item.upload_id", item.uploadID)) return err;
    if (item.originalName.empty() || item.remainingHours < 0) {
      return Error::New("quarantine item is invalid");
    }
  }
  return {};
}
constexpr Rule<ListQuarantineResult> kListQuarantineResult[] = {custom(quarantineItems)};

constexpr Rule<FetchQuarantinePayload> kFetchQuarantinePayload[] = {
    text(Check::Uuid, &FetchQuarantinePayload::uploadID, "FETCH_QUARANTINE payload.upload_id"),
};
Error fetchedUpload(const FetchQuarantineResult& r, const Frame&) {
  constexpr size_t kMaxPayload = 64 << 20;
  if (r.originalName.empty() || r.payload.size() > kMaxPayload || r.remainingHours < 0) {
    return Error::New("FETCH_QUARANTINE result is invalid");
  }
  return {};
}
constexpr Rule<FetchQuarantineResult> kFetchQuarantineResult[] = {
    text(Check::Uuid, &FetchQuarantineResult::uploadID, "FETCH_QUARANTINE result.upload_id"),
    custom(fetchedUpload),
};

constexpr Rule<HideQuarantinePayload> kHideQuarantinePayload[] = {
    text(Check::Uuid, &HideQuarantinePayload::uploadID, "HIDE_QUARANTINE payload.upload_id"),
};
constexpr Rule<HideQuarantineResult> kHideQuarantineResult[] = {
    text(Check::Uuid, &HideQuarantineResult::uploadID, "HIDE_QUARANTINE result.upload_id"),
};

// --- Lock release ---------------------------------------------------------------------------

constexpr Rule<RequestLockReleasePayload> kRequestLockReleasePayload[] = {
    text(Check::Uuid, &RequestLockReleasePayload::repoID, "REQUEST_LOCK_RELEASE payload.repo_id"),
    text(Check::LockPath, &RequestLockReleasePayload::path, ""),
    text(Check::ObservedLockID, &RequestLockReleasePayload::observedLockID, ""),
};
constexpr Rule<DecideLockReleasePayload> kDecideLockReleasePayload[] = {
    text(Check::Uuid, &DecideLockReleasePayload::requestID,
         "lock release decision payload.request_id"),
};

constexpr std::string_view kLockReleaseStates[] = {"pending", "accepted", "dismissed",
                                                   "expired", "stale",    "lock_gone"};
constexpr Rule<LockReleaseResult> kLockReleaseResult[] = {
    text(Check::Uuid, &LockReleaseResult::requestID, "lock release result.request_id"),
    text(Check::Uuid, &LockReleaseResult::repoID, "lock release result.repo_id"),
    text(Check::LockPath, &LockReleaseResult::path, ""),
    text(Check::ObservedLockID, &LockReleaseResult::observedLockID, ""),
    oneOf(&LockReleaseResult::state, kLockReleaseStates, "lock release result state is invalid"),
    text(Check::Time, &LockReleaseResult::expiresAt, "invalid lock release result expiry"),
};

constexpr std::span<const Rule<ListQuarantinePayload>> kNoRules;
constexpr Wording kLockRelease{"lock release result"};
constexpr Wording kDecision{"lock release decision payload"};

}  // namespace

void addShelfTypes(std::vector<TypeContract>& t) {
  t.push_back(
      type<ListShelfPayload, ListShelfResult>("LIST_SHELF", kListShelfPayload, kListShelfResult));
  t.push_back(type<ListQuarantinePayload, ListQuarantineResult>("LIST_QUARANTINE", kNoRules,
                                                                kListQuarantineResult));
  t.push_back(type<FetchQuarantinePayload, FetchQuarantineResult>(
      "FETCH_QUARANTINE", kFetchQuarantinePayload, kFetchQuarantineResult));
  t.push_back(type<HideQuarantinePayload, HideQuarantineResult>(
      "HIDE_QUARANTINE", kHideQuarantinePayload, kHideQuarantineResult));
  t.push_back(type<RequestLockReleasePayload, LockReleaseResult>(
      "REQUEST_LOCK_RELEASE", kRequestLockReleasePayload, kLockReleaseResult, {}, kLockRelease));
  t.push_back(type<DecideLockReleasePayload, LockReleaseResult>(
      "ACCEPT_LOCK_RELEASE", kDecideLockReleasePayload, kLockReleaseResult, kDecision,
      kLockRelease));
  t.push_back(type<DecideLockReleasePayload, LockReleaseResult>(
      "DISMISS_LOCK_RELEASE", kDecideLockReleasePayload, kLockReleaseResult, kDecision,
      kLockRelease));
}

}  // namespace vantle::control::rules
