// How the contract checks the record a ticket or result carries, per ticket type: strict
// decoding into the type's record, a failure worded under the type's label, then the type's
// rules in their documented order. Used by Ticket::Validate and Result::Validate.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "control/envelope.h"

namespace vantle::control {

struct TypeContract {
  std::string_view name;
  std::function<Error(const Ticket&)> checkPayload;
  std::function<Error(const Result&)> checkResult;
};

// The contract of one of the 43 type names, or nullptr for any other name.
const TypeContract* findTicketType(std::string_view name);

// Any textual form of a UUID; else "<label> must be UUID: <reason>".
Error validateUUID(std::string_view label, std::string_view value);

}  // namespace vantle::control
