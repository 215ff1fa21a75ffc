// The repository control contract: one Ticket goes to the server, one Result comes back. Both
// carry their type's record as raw JSON that only validation decodes. Every ticket is validated
// before it is sent and every result after it is read; nothing here does input or output.
//
// Inside this namespace `Result` is the control answer; the value-or-error template is spelled
// `vantle::Result`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json_record.h"
#include "base/timestamp.h"

namespace vantle::control {

inline constexpr std::string_view Schema = "vantle.control/v1";

// The four types this program sends; the contract knows 43 and refuses any other name.
inline constexpr std::string_view StoragePreflight = "STORAGE_PREFLIGHT";
inline constexpr std::string_view CreateRepository = "CREATE_REPOSITORY";
inline constexpr std::string_view InitialCommit = "INITIAL_COMMIT";
inline constexpr std::string_view LoadRepositoryDump = "LOAD_REPOSITORY_DUMP";

inline constexpr std::string_view StatusOK = "ok";
inline constexpr std::string_view StatusError = "error";

// Size refusals of the channel; callers test for them by identity.
extern const Error ErrTicketTooLarge;  // "control ticket exceeds limit"
extern const Error ErrResultTooLarge;  // "repository control result exceeds limit"

struct ErrorBody {
  std::string Code;
  std::string Message;
  std::map<std::string, std::string> Details;
  static const JsonRecord<ErrorBody>& jsonRecord();
};

struct Ticket {
  std::string Schema;
  std::string OperationID;
  std::string RequestID;
  std::string Type;
  std::string ClientID;
  std::string CreatedAt;
  RawJson Payload;

  // Envelope rules, then the payload decoded strictly into its type's record and that type's
  // rules; the first failure is returned.
  Error Validate() const;
  static const JsonRecord<Ticket>& jsonRecord();
};

struct Result {
  std::string Schema;
  std::string OperationID;
  std::string RequestID;
  std::string Type;
  std::string Status;
  std::string CompletedAt;
  // The wire's "result": a member cannot take the name of its own struct.
  RawJson Record;                  // the type's result record on "ok"; omitted when absent
  std::optional<ErrorBody> Error;  // the failure on "error"; omitted when absent

  // Envelope rules; on "ok" the result record decoded strictly and its type's rules, on
  // "error" only the error body. Not compared with any ticket. (`Error` above is the member.)
  vantle::Error Validate() const;
  static const JsonRecord<Result>& jsonRecord();
};

// Builds a ticket stamped with `now` in UTC and the trimmed client identifier, and validates
// it. The ticket comes back even when the error is set; it must not be sent then.
std::pair<Ticket, Error> NewTicket(std::string_view operationID, std::string_view requestID,
                                   std::string_view type, std::string_view clientID,
                                   RawJson payload, SystemTime now);
template <JsonDeclared P>
std::pair<Ticket, Error> NewTicket(std::string_view operationID, std::string_view requestID,
                                   std::string_view type, std::string_view clientID,
                                   const P& payload, SystemTime now) {
  return NewTicket(operationID, requestID, type, clientID, RawJson(toJson(payload)), now);
}

// Strictly decodes an answer and validates it. A result that decodes is returned even when
// validation fails; one that does not comes back empty.
std::pair<Result, Error> ParseResult(std::string_view raw);

// Zero bytes (or an absent member): "payload is required", for payloads and results alike.
extern const Error ErrPayloadRequired;

// Exactly one JSON value, no member the record does not declare; a null is a record of
// defaults. Decoding errors are returned as the reader words them.
template <typename T>
vantle::Outcome<T> decodeStrict(std::string_view text) {
  if (text.empty()) return fail(ErrPayloadRequired);
  return decodeJson<T>(text);
}
template <typename T>
vantle::Outcome<T> decodeStrict(const RawJson& raw) {
  if (raw.empty()) return fail(ErrPayloadRequired);
  return fromJson<T>(raw.value());
}

}  // namespace vantle::control
