/*
 * Finds the contract of a ticket type by name and carries out the single checks that its rule rows
 * ask for. The first lookup has the family functions fill one table, which later lookups search
 * from the front. A contract's functions, built in rule_table.h, decode the record and walk its
 * rows, calling checkText or checkNumber for rows without a function of their own. An empty Error
 * means the value passed and the walk goes on.
 */
#include "control/type_rules.h"

#include <vector>

#include "base/text.h"
#include "base/uuid.h"
#include "control/realm_alias.h"
#include "control/rule_table.h"
#include "control/slug.h"
#include "control/validators.h"

namespace vantle::control {

Error validateUUID(std::string_view label, std::string_view value) {
  if (Outcome<Uuid> id = parseUuid(value); !id) {
    return wrap(fmt::format("{} must be UUID", label), id.error());
  }
  return {};
}

namespace rules {

Error checkText(Check check, std::string_view value, std::string_view message,
                std::span<const std::string_view> allowed) {
  // `plain` answers with the message alone, `wrapped` joins it to the validator's own reason; both
  // give an empty Error on success.
  auto plain = [&](bool ok) { return ok ? Error{} : Error::New(std::string(message)); };
  auto wrapped = [&](const Error& err) { return err ? wrap(message, err) : Error{}; };
  switch (check) {
    case Check::Uuid:
      return validateUUID(message, value);
    case Check::UuidIfSet:
      return value.empty() ? Error{} : validateUUID(message, value);
    case Check::UuidPlain:
      return plain(parseUuid(value).has_value());
    case Check::Time:
    case Check::TimeIfSet: {
      if (check == Check::TimeIfSet && value.empty()) return {};
      Outcome<SystemTime> t = parseRFC3339(value);
      return wrapped(t ? Error{} : t.error());
    }
    case Check::NotBlank:
      return plain(!trimSpace(value).empty());
    case Check::NotEmpty:
      return plain(!value.empty());
    case Check::OneOf:
      // The comparison is byte for byte, without trimming or folding case, and an empty `allowed`
      // refuses every value.
      for (std::string_view word : allowed) {
        if (value == word) return {};
      }
      return plain(false);
    case Check::Alias: {
      Outcome<std::string> alias = realmalias::Normalize(value);
      return wrapped(alias ? Error{} : alias.error());
    }
    case Check::AliasPlain:
      return plain(realmalias::Normalize(value).has_value());
    case Check::Slug:
      return plain(slug::Normalize(value).has_value());
    case Check::Mailbox: {
      Outcome<std::string> address = validatePlainEmail(value);
      return wrapped(address ? Error{} : address.error());
    }
    case Check::MailboxPlain:
      return plain(validatePlainEmail(value).has_value());
    case Check::RecoveryKey:
      return wrapped(validateRecoveryPublicKey(value));
    case Check::LockPath:
      return validateLockReleasePath(value);
    case Check::ObservedLockID:
      return validateObservedLockID(value);
    default:
      // Reached when a row pairs a string member with a check for numbers; the record then fails
      // instead of passing unchecked.
      return Error::Format("rule {} does not apply to text", static_cast<int>(check));
  }
}

Error checkNumber(Check check, std::int64_t value, std::string_view message) {
  switch (check) {
    case Check::NonNegative:
      return value >= 0 ? Error{} : Error::New(std::string(message));
    case Check::Positive:
      return value > 0 ? Error{} : Error::New(std::string(message));
    default:
      return Error::Format("rule {} does not apply to integers", static_cast<int>(check));
  }
}

namespace {

const std::vector<TypeContract>& typeTable() {
  static const std::vector<TypeContract> table = [] {
    std::vector<TypeContract> t;
    addRepositoryTypes(t);
    addRealmTypes(t);
    addShareTypes(t);
    addShelfTypes(t);
    addPassportTypes(t);
    return t;
  }();
  return table;
}

}  // namespace
}  // namespace rules

const TypeContract* findTicketType(std::string_view name) {
  for (const TypeContract& contract : rules::typeTable()) {
    // The pointer stays valid after the return because the table is static and const. If two
    // contracts had one name, the first added would win.
    if (contract.name == name) return &contract;
  }
  return nullptr;
}

}  // namespace vantle::control
