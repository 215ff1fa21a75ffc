#include "control/envelope.h"

#include "base/quote.h"
#include "base/text.h"
#include "control/type_rules.h"

namespace vantle::control {

const Error ErrTicketTooLarge = Error::New("control ticket exceeds limit");
const Error ErrResultTooLarge = Error::New("repository control result exceeds limit");
const Error ErrPayloadRequired = Error::New("payload is required");

const JsonRecord<ErrorBody>& ErrorBody::jsonRecord() {
  static const JsonRecord<ErrorBody> record{
      member("code", &ErrorBody::code),
      member("message", &ErrorBody::message),
      member("details", &ErrorBody::details, JsonPresence::OmitEmpty),
  };
  return record;
}

const JsonRecord<Ticket>& Ticket::jsonRecord() {
  static const JsonRecord<Ticket> record{
      member("schema", &Ticket::schema),        member("operation_id", &Ticket::operationID),
      member("request_id", &Ticket::requestID), member("type", &Ticket::type),
      member("client_id", &Ticket::clientID),   member("created_at", &Ticket::createdAt),
      member("payload", &Ticket::payload),
  };
  return record;
}

const JsonRecord<Result>& Result::jsonRecord() {
  static const JsonRecord<Result> record{
      member("schema", &Result::schema),
      member("operation_id", &Result::operationID),
      member("request_id", &Result::requestID),
      member("type", &Result::type),
      member("status", &Result::status),
      member("completed_at", &Result::completedAt),
      member("result", &Result::result, JsonPresence::OmitEmpty),
      member("error", &Result::error, JsonPresence::OmitEmpty),
  };
  return record;
}

namespace {

// The rules every envelope shares: schema and the two identifiers.
Error validateHeader(std::string_view schema, std::string_view operationID,
                     std::string_view requestID) {
  if (schema != Schema) return Error::Format("unsupported control schema {}", quote(schema));
  if (Error err = validateUUID("operation_id", operationID)) return err;
  return validateUUID("request_id", requestID);
}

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
  if (Error err = validateHeader(schema, operationID, requestID)) return err;
  if (trimSpace(clientID).empty()) return Error::New("client_id is required");
  if (Error err = validateTime("created_at", createdAt)) return err;
  const TypeContract* contract = findTicketType(type);
  if (contract == nullptr) return unsupportedType(type);
  return contract->checkPayload(*this);
}

Error Result::Validate() const {
  if (Error err = validateHeader(schema, operationID, requestID)) return err;
  if (Error err = validateTime("completed_at", completedAt)) return err;
  const TypeContract* contract = findTicketType(type);
  if (contract == nullptr) return unsupportedType(type);
  if (status == StatusOK) {
    if (error) return Error::New("successful result cannot contain error");
    return contract->checkResult(*this);
  }
  if (status == StatusError) {
    if (!error || trimSpace(error->code).empty() || trimSpace(error->message).empty()) {
      return Error::New("error result requires error code and message");
    }
    if (!result.empty() && !result.value().is_null()) {
      return Error::New("error result cannot contain success payload");
    }
    return {};
  }
  return Error::Format("unsupported result status {}", quote(status));
}

std::pair<Ticket, Error> NewTicket(std::string_view operationID, std::string_view requestID,
                                   std::string_view type, std::string_view clientID,
                                   RawJson payload, SystemTime now) {
  Ticket ticket{
      .schema = std::string(Schema),
      .operationID = std::string(operationID),
      .requestID = std::string(requestID),
      .type = std::string(type),
      .clientID = std::string(trimSpace(clientID)),
      .createdAt = formatRFC3339(now),
      .payload = std::move(payload),
  };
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
