/*
 * Builds control tickets and checks them and the results that answer them, without sending
 * anything. Both checks run the same course: the shared header, the fields of the envelope itself,
 * the lookup of the type's contract, and last the raw record, which goes to that contract unless a
 * result reports an error. NewTicket fills a ticket and validates it at once; ParseResult decodes
 * the text strictly and then validates. A failure comes back as an Error value, and an Error that
 * holds nothing means success.
 */
#include "control/envelope.h"

#include "base/quote.h"
#include "base/text.h"
#include "control/type_rules.h"

namespace vantle::control {

const Error ErrTicketTooLarge = Error::New("control ticket exceeds limit");
const Error ErrResultTooLarge = Error::New("repository control result exceeds limit");
const Error ErrPayloadRequired = Error::New("payload is required");

// The table is a function-local static, so it is built on the first call and the same object is
// handed out by reference from then on.
const JsonRecord<ErrorBody>& ErrorBody::jsonRecord() {
  static const JsonRecord<ErrorBody> record{
      member("code", &ErrorBody::Code),
      member("message", &ErrorBody::Message),
      member("details", &ErrorBody::Details, JsonPresence::OmitEmpty),
  };
  return record;
}

const JsonRecord<Ticket>& Ticket::jsonRecord() {
  static const JsonRecord<Ticket> record{
      member("schema", &Ticket::Schema),        member("operation_id", &Ticket::OperationID),
      member("request_id", &Ticket::RequestID), member("type", &Ticket::Type),
      member("client_id", &Ticket::ClientID),   member("created_at", &Ticket::CreatedAt),
      member("payload", &Ticket::Payload),
  };
  return record;
}

const JsonRecord<Result>& Result::jsonRecord() {
  static const JsonRecord<Result> record{
      member("schema", &Result::Schema),
      member("operation_id", &Result::OperationID),
      member("request_id", &Result::RequestID),
      member("type", &Result::Type),
      member("status", &Result::Status),
      member("completed_at", &Result::CompletedAt),
      member("result", &Result::Record, JsonPresence::OmitEmpty),
      member("error", &Result::Error, JsonPresence::OmitEmpty),
  };
  return record;
}

namespace {

// The rules every envelope shares: schema and the two identifiers.
Error validateHeader(std::string_view schema, std::string_view operationID,
                     std::string_view requestID) {
  // Schema here is the namespace constant; inside Ticket and Result the same name means the
  // member, which is the value they pass in.
  if (schema != Schema) return Error::Format("unsupported control schema {}", quote(schema));
  if (Error err = validateUUID("operation_id", operationID)) return err;
  return validateUUID("request_id", requestID);
}

// Only tests that the text parses: the parsed time is dropped and the envelope keeps its text as
// received.
Error validateTime(std::string_view label, std::string_view text) {
  if (vantle::Outcome<SystemTime> t = parseRFC3339(text); !t) {
    return wrap(fmt::format("invalid {}", label), t.error());
  }
  return {};
}

Error unsupportedType(std::string_view type) {
  return Error::Format("unsupported ticket type {}", quote(type));
}

}  // namespace

Error Ticket::Validate() const {
  if (Error err = validateHeader(Schema, OperationID, RequestID)) return err;
  if (trimSpace(ClientID).empty()) return Error::New("client_id is required");
  if (Error err = validateTime("created_at", CreatedAt)) return err;
  const TypeContract* contract = findTicketType(Type);
  if (contract == nullptr) return unsupportedType(Type);
  return contract->checkPayload(*this);
}

Error Result::Validate() const {
  // The type is spelled vantle::Error because the member Error hides it here. Error::New below
  // still works, since a name before :: is looked up among types and namespaces only.
  if (vantle::Error err = validateHeader(Schema, OperationID, RequestID)) return err;
  if (vantle::Error err = validateTime("completed_at", CompletedAt)) return err;
  const TypeContract* contract = findTicketType(Type);
  if (contract == nullptr) return unsupportedType(Type);
  if (Status == StatusOK) {
    if (Error) return Error::New("successful result cannot contain error");
    return contract->checkResult(*this);
  }
  if (Status == StatusError) {
    // !Error stands first because the next two tests read through the optional.
    if (!Error || trimSpace(Error->Code).empty() || trimSpace(Error->Message).empty()) {
      return Error::New("error result requires error code and message");
    }
    // A result member sent as JSON null counts as absent here, so it may stand beside an error.
    if (!Record.empty() && !Record.value().is_null()) {
      return Error::New("error result cannot contain success payload");
    }
    return {};
  }
  return Error::Format("unsupported result status {}", quote(Status));
}

std::pair<Ticket, Error> NewTicket(std::string_view operationID, std::string_view requestID,
                                   std::string_view type, std::string_view clientID,
                                   RawJson payload, SystemTime now) {
  Ticket ticket{
      .Schema = std::string(Schema),
      .OperationID = std::string(operationID),
      .RequestID = std::string(requestID),
      .Type = std::string(type),
      .ClientID = std::string(trimSpace(clientID)),
      .CreatedAt = formatRFC3339(now),
      .Payload = std::move(payload),
  };
  // Validation must finish before the next line moves the ticket's contents out.
  Error err = ticket.Validate();
  return {std::move(ticket), err};
}

std::pair<Result, Error> ParseResult(std::string_view raw) {
  vantle::Outcome<Result> decoded = decodeStrict<Result>(raw);
  if (!decoded) return {Result{}, decoded.error()};
  Error err = decoded->Validate();
  return {std::move(*decoded), err};
}

}  // namespace vantle::control
