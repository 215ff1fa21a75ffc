// The durable record of one Zarar transfer: one file, one direction, where the transfer stands
// and what it has durably achieved. It is stored as "state.json" in the operation's own
// directory and replaced whole after every step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record.h"
#include "zarar/protocol.h"

namespace vantle::zarar {

inline constexpr std::string_view OperationSchema = "vantle.zarar-operation/v2";
// Still read: its uploads keep their spool copy under the operation root.
inline constexpr std::string_view LegacyOperationSchema = "vantle.zarar-operation/v1";

// Operation states (`OperationState`).
namespace state {
inline constexpr std::string_view Preparing = "preparing";
inline constexpr std::string_view Ready = "ready";
inline constexpr std::string_view Transferring = "transferring";
inline constexpr std::string_view Committing = "committing";
inline constexpr std::string_view Published = "published";
inline constexpr std::string_view Quoting = "quoting";
inline constexpr std::string_view AwaitingConfirmation = "awaiting_confirmation";
inline constexpr std::string_view Materializing = "materializing";
inline constexpr std::string_view Verifying = "verifying";
inline constexpr std::string_view Local = "local";
inline constexpr std::string_view Failed = "failed";
inline constexpr std::string_view Paused = "paused";
// Entered only by a cancel; no worker, retry or resume takes the operation up again.
inline constexpr std::string_view Cancelled = "cancelled";
}  // namespace state

struct Operation {
  std::string Schema;
  std::string OperationID;
  std::string ServerID;
  std::string Direction;
  std::string LogicalRepoID;
  std::string LogicalPath;
  std::string GenerationID;
  std::optional<zarar::Identity> Identity;
  std::int64_t Revision = 0;
  std::string ConfirmationToken;
  std::string SourcePath;
  std::string SpoolRoot;
  std::string SpoolVolumeID;
  std::string SpoolDeviceID;
  std::int64_t ReservedBytes = 0;
  std::string DestinationPath;
  std::string PartialPath;
  std::string State;
  std::int64_t BytesHave = 0;
  std::int64_t PublishedRevision = 0;
  std::string LastError;
  std::string CreatedAt;  // RFC 3339 with nanoseconds, UTC; listings compare it as text
  std::string UpdatedAt;

  static const JsonRecord<Operation>& jsonRecord();
};

// The invariants every stored record meets; the first failing rule's message.
Error validateOperation(const Operation& op);

// The partial file of a download: beside its destination and named after the operation, so
// that it is derived from the record's own identity instead of trusted as the record says.
std::string partialPathFor(const std::string& destinationPath, const std::string& operationID);

// Carried by the refusal of a record that names files other than its own: a partial file that
// is not the derived one, or an operation directory of another name. Such a record is one bad
// record, not a broken store, so the listing passes over it.
extern const Error ErrForeignRecord;

}  // namespace vantle::zarar
