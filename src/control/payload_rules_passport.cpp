// Rules of the passport types, and the validators of their records. Identifiers are labelled
// by their bare key names and decoding failures pass through unwrapped.
#include "control/records.h"
#include "control/rule_table.h"
#include "control/validators.h"

namespace vantle::control {

namespace {

// The rules below compare against this constant, while addPassportTypes registers the name as a
// literal; the two spellings must stay equal or an expiry would be judged as an acquisition.
constexpr std::string_view kExpirePassportPath = "EXPIRE_PASSPORT_PATH";
constexpr std::string_view kPreparePassportReplacement = "PREPARE_PASSPORT_REPLACEMENT";

bool hasAnyOf(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

}  // namespace

// One record serves acquisition and expiry, and the flag picks the comment rule: an expiry must
// leave the comment empty, an acquisition needs 1 to 4096 bytes without NUL, CR or LF. The sv
// suffix matters, since as a plain C string the set of characters would end at its leading NUL and
// match nothing.
Error PassportExecutionPayload::Validate(bool expiry) const {
  using namespace std::string_view_literals;
  if (Error err = validateUUID("repo_id", RepoID)) return err;
  if (Error err = validateLockReleasePath(Path)) return err;
  if (expiry) {
    if (!Comment.empty()) return Error::New("expiry cannot select an acquisition comment");
  } else if (Comment.empty() || Comment.size() > 4096 || hasAnyOf(Comment, "\0\r\n"sv)) {
    return Error::New("invalid acquisition comment");
  }
  return {};
}

Error PassportExecutionResult::Validate(std::string_view type) const {
  // The receipt repeats repository, path and comment, so it is put back into a payload and held to
  // the same rules as the request. An expiry receipt with a comment therefore fails too.
  PassportExecutionPayload asked{.RepoID = RepoID, .Path = Path, .Comment = Comment};
  if (Error err = asked.Validate(type == kExpirePassportPath)) return err;
  // Each type has one state of its own: ARM_PASSPORT_ACQUISITION must report armed, so closed in
  // its receipt is refused even though SETTLE_PASSPORT_ACQUISITION requires it.
  std::string_view want = type == "ARM_PASSPORT_ACQUISITION"      ? "armed"
                          : type == "SETTLE_PASSPORT_ACQUISITION" ? "closed"
                          : type == kExpirePassportPath           ? "checked"
                                                                  : "";
  // The test of want comes first so that a blank state cannot match a type that has no state of
  // its own.
  if (want.empty() || State != want) return Error::New("invalid acquisition receipt state");
  return {};
}

Error PreparePassportReplacementPayload::Validate() const {
  if (Error err = validateUUID("repo_id", RepoID)) return err;
  if (Error err = validateUUID("passport_id", PassportID)) return err;
  if (Error err = validateUUID("instance_uid", InstanceUID)) return err;
  if (Error err = validateLockReleasePath(Path)) return err;
  if (Error err = validateObservedLockID(ObservedLockID)) return err;
  if (Mode != "renew" && Mode != "migrate") {
    return Error::New("passport replacement mode must be renew or migrate");
  }
  return {};
}

Error PreparePassportReplacementResult::Validate() const {
  if (Error err = validateUUID("repo_id", RepoID)) return err;
  if (Error err = validateLockReleasePath(Path)) return err;
  if (Error err = validateObservedLockID(ObservedLockID)) return err;
  if (State != "prepared") return Error::New("passport preparation is not a reservation");
  return {};
}

Error CancelPassportPreparationResult::Validate() const {
  if (Error err = validateUUID("preparation_operation_id", PreparationOperationID)) return err;
  if (Error err = validateUUID("preparation_request_id", PreparationRequestID)) return err;
  if (State != "canceled") return Error::New("preparation cancellation is not a lock receipt");
  return {};
}

namespace rules {
namespace {

// The record does not say which of the three types it came with, so the frame's type supplies it.
Error executionPayload(const PassportExecutionPayload& p, const Frame& frame) {
  return p.Validate(frame.type == kExpirePassportPath);
}
Error executionResult(const PassportExecutionResult& r, const Frame& frame) {
  return r.Validate(frame.type);
}
constexpr Rule<PassportExecutionPayload> kExecutionPayload[] = {custom(executionPayload)};
constexpr Rule<PassportExecutionResult> kExecutionResult[] = {custom(executionResult)};

Error preparePayload(const PreparePassportReplacementPayload& p, const Frame&) {
  return p.Validate();
}
Error prepareResult(const PreparePassportReplacementResult& r, const Frame&) {
  return r.Validate();
}
constexpr Rule<PreparePassportReplacementPayload> kPreparePayload[] = {custom(preparePayload)};
constexpr Rule<PreparePassportReplacementResult> kPrepareResult[] = {custom(prepareResult)};

// Only the installation that prepared may cancel, and a cancellation is an operation of its
// own; the preparation it names is then held to every rule of a ticket.
Error cancellation(const CancelPassportPreparationPayload& p, const Frame& frame) {
  const Ticket& nested = p.Preparation;
  // Both client identifiers are compared as exact text, and the outer envelope has already passed
  // its own checks by now. A cancellation that reuses the preparation's operation_id is refused
  // here.
  if (nested.ClientID != frame.ticket->ClientID ||
      nested.OperationID == frame.ticket->OperationID) {
    return Error::New("cancellation actor or operation mismatch");
  }
  // This must precede the nested validation. Validate looks the type up again and runs its rules,
  // so a cancellation inside a cancellation would recurse; the rules of a preparation validate no
  // further ticket, which ends the descent after one level.
  if (nested.Type != kPreparePassportReplacement) {
    return Error::New("cancellation requires an original preparation");
  }
  return nested.Validate();
}
Error cancelResult(const CancelPassportPreparationResult& r, const Frame&) { return r.Validate(); }
constexpr Rule<CancelPassportPreparationPayload> kCancelPayload[] = {custom(cancellation)};
constexpr Rule<CancelPassportPreparationResult> kCancelResult[] = {custom(cancelResult)};

}  // namespace

// The three execution types share both records and both rule lists; the type name in the frame is
// what separates them when the rules run.
void addPassportTypes(std::vector<TypeContract>& t) {
  for (std::string_view name :
       {"ARM_PASSPORT_ACQUISITION", "SETTLE_PASSPORT_ACQUISITION", "EXPIRE_PASSPORT_PATH"}) {
    t.push_back(type<PassportExecutionPayload, PassportExecutionResult>(
        name, kExecutionPayload, kExecutionResult, kBare, kBare));
  }
  t.push_back(type<PreparePassportReplacementPayload, PreparePassportReplacementResult>(
      kPreparePassportReplacement, kPreparePayload, kPrepareResult, kBare, kBare));
  t.push_back(type<CancelPassportPreparationPayload, CancelPassportPreparationResult>(
      "CANCEL_PASSPORT_PREPARATION", kCancelPayload, kCancelResult, kBare, kBare));
}

}  // namespace rules
}  // namespace vantle::control
