// Rules as data: each ticket type's payload and result rules are a table of (member, check,
// message) rows applied in order, the first failure winning. Rows that compare several members,
// walk a list or look at the envelope are functions in the same table. Internal to the
// contract; the family files (payload_rules_*.cpp) hold the tables.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "control/envelope.h"
#include "control/type_rules.h"

namespace vantle::control::rules {

// The envelope around the record being checked: the ticket for a payload, the result for a
// result (the other is null).
struct Frame {
  std::string_view type;
  const Ticket* ticket = nullptr;
  const Result* result = nullptr;
};

enum class Check {
  Uuid,            // any UUID form, else "<message> must be UUID: <reason>"
  UuidIfSet,       // the same; an empty value passes
  UuidPlain,       // any UUID form, else the message alone
  Time,            // RFC 3339, else "<message>: <reason>"
  TimeIfSet,       // the same; an empty value passes
  NotBlank,        // not empty after trimming white space
  NotEmpty,        // at least one byte
  OneOf,           // exactly one of `allowed`
  Alias,           // a valid realm alias, else "<message>: <reason>"
  AliasPlain,      // a valid realm alias, else the message alone
  Slug,            // a slug that normalises, else the message alone
  Mailbox,         // a plain mailbox address, else "<message>: <reason>"
  MailboxPlain,    // a plain mailbox address, else the message alone
  RecoveryKey,     // one comment-free Ed25519 key, else "<message>: <reason>"
  LockPath,        // the lock-release path rules, their own messages
  ObservedLockID,  // the observed lock identifier rules, their own message
  NonNegative,     // an integer ≥ 0
  Positive,        // an integer > 0
  Custom,          // `custom` decides
};

template <typename R>
struct Rule {
  Check check;
  const std::string R::*text = nullptr;
  const std::int64_t R::*number = nullptr;
  std::string_view message;
  std::span<const std::string_view> allowed;
  Error (*custom)(const R&, const Frame&) = nullptr;
};

// --- Row builders ---------------------------------------------------------------------------

template <typename R>
constexpr Rule<R> text(Check check, const std::string R::*member, std::string_view message) {
  return {.check = check, .text = member, .message = message};
}
template <typename R>
constexpr Rule<R> oneOf(const std::string R::*member, std::span<const std::string_view> allowed,
                        std::string_view message) {
  return {.check = Check::OneOf, .text = member, .message = message, .allowed = allowed};
}
template <typename R>
constexpr Rule<R> number(Check check, const std::int64_t R::*member, std::string_view message) {
  return {.check = check, .number = member, .message = message};
}
template <typename R>
constexpr Rule<R> custom(Error (*check)(const R&, const Frame&)) {
  return {.check = Check::Custom, .custom = check};
}

// --- Applying a table -----------------------------------------------------------------------

Error checkText(Check check, std::string_view value, std::string_view message,
                std::span<const std::string_view> allowed);
Error checkNumber(Check check, std::int64_t value, std::string_view message);

template <typename R>
Error apply(std::span<const Rule<R>> table, const R& record, const Frame& frame) {
  for (const Rule<R>& rule : table) {
    Error err = rule.check == Check::Custom ? rule.custom(record, frame)
                : rule.text != nullptr
                    ? checkText(rule.check, record.*rule.text, rule.message, rule.allowed)
                    : checkNumber(rule.check, record.*rule.number, rule.message);
    if (err) return err;
  }
  return {};
}

// --- Binding tables to a type ---------------------------------------------------------------

// How a decoding failure of one side is worded: by default "<TYPE> payload: <cause>" (or
// "result"); some families share a label, and a few return the cause bare.
struct Wording {
  std::string_view label;  // empty: the type's own name
  bool bare = false;
};
inline constexpr Wording kBare{{}, true};

template <typename R, typename Envelope>
std::function<Error(const Envelope&)> side(std::string_view name, std::string_view word,
                                           const RawJson Envelope::*raw,
                                           std::span<const Rule<R>> table, Wording wording) {
  std::string label;
  if (!wording.bare) {
    label = wording.label.empty() ? fmt::format("{} {}", name, word) : std::string(wording.label);
  }
  return [name, label, raw, table](const Envelope& envelope) -> Error {
    Outcome<R> record = decodeStrict<R>(envelope.*raw);
    if (!record) return label.empty() ? record.error() : wrap(label, record.error());
    Frame frame{.type = name};
    if constexpr (std::is_same_v<Envelope, Ticket>) {
      frame.ticket = &envelope;
    } else {
      frame.result = &envelope;
    }
    return apply(table, *record, frame);
  };
}

// One type: its payload record P and table, its result record R and table, and the wording of
// their decoding failures. `name` must have static storage.
template <typename P, typename R>
TypeContract type(std::string_view name, std::span<const Rule<P>> payload,
                  std::span<const Rule<R>> result, Wording payloadWording = {},
                  Wording resultWording = {}) {
  return {name, side<P>(name, "payload", &Ticket::Payload, payload, payloadWording),
          side<R>(name, "result", &Result::Record, result, resultWording)};
}

// The family files each add their types to the one table.
void addRepositoryTypes(std::vector<TypeContract>& table);
void addRealmTypes(std::vector<TypeContract>& table);
void addShareTypes(std::vector<TypeContract>& table);
void addShelfTypes(std::vector<TypeContract>& table);
void addPassportTypes(std::vector<TypeContract>& table);

}  // namespace vantle::control::rules
