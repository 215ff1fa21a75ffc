/*
 * Fills a record from a JSON object, or writes one, by walking a table of slots that locate
 * members through untyped pointers and convert them with functions for the member's type. Decoding
 * follows the order of the input and checks for required members last. Nested records come back
 * into the same code through their slot functions, and the context gains a name at each level,
 * which gives errors their path.
 */
#include "base/json_record.h"

#include "base/base64.h"
#include "base/quote.h"
#include "base/timestamp.h"

namespace vantle::json_detail {

namespace {

std::string_view describe(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::null:
      return "null";
    case OrderedJson::value_t::boolean:
      return "a boolean";
    case OrderedJson::value_t::number_integer:
    case OrderedJson::value_t::number_unsigned:
      return "an integer";
    case OrderedJson::value_t::number_float:
      return "a number with a fraction or exponent";
    case OrderedJson::value_t::string:
      return "a string";
    case OrderedJson::value_t::array:
      return "an array";
    case OrderedJson::value_t::object:
      return "an object";
    default:
      return "an unknown value";
  }
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalAnyCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace

Error mismatch(const Context& cx, std::string_view want, const OrderedJson& found) {
  return memberFailure(cx, Error::Format("expected {}, found {}", want, describe(found)));
}

Error memberFailure(const Context& cx, const Error& cause) {
  // A value decoded at the top level has no path, so its cause goes back unwrapped.
  if (cx.path.empty()) return cause;
  return Error::Wrap(fmt::format("member {}", quote(cx.path)), cause);
}

Error unknownMember(const Context& cx) {
  return Error::Format("unknown member {}", quote(cx.path));
}

Error missingMember(const Context& cx) {
  return Error::Format("missing member {}", quote(cx.path));
}

namespace {

// Index of the slot a key fills, or -1.
int findKey(const std::vector<std::string>& keys, std::string_view key, JsonKeys matching) {
  for (size_t i = 0; i < keys.size(); i++) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  // Runs only once no slot matched exactly: with slots "ID" and "id", the key "id" fills the
  // second although the first would match here.
  if (matching == JsonKeys::AnyCase) {
    for (size_t i = 0; i < keys.size(); i++) {
      if (equalAnyCase(keys[i], key)) return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

RecordTable::RecordTable(std::vector<Slot> slots, JsonKeys matching)
    : slots_(std::move(slots)), matching_(matching) {
  // keys_ follows slots_ index for index, so the number findKey returns also selects the slot. The
  // loop reads slots_ because the parameter has been moved from.
  for (const Slot& slot : slots_) keys_.push_back(slot.key);
}

Error RecordTable::decode(const OrderedJson& v, void* out, const Context& cx) const {
  if (!v.is_object() && !v.is_null()) return mismatch(cx, "an object", v);
  std::vector<bool> seen(slots_.size());
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      int i = findKey(keys_, key, matching_);
      if (i < 0) {
        if (cx.unknown == UnknownMembers::Refuse) return unknownMember(cx.child(key));
        continue;
      }
      // A null still goes to the slot's decoder, which may accept it, but is not marked as seen;
      // that is how a Required member set to null ends up reported as missing.
      if (!value.is_null()) seen[i] = true;
      const Slot& slot = slots_[i];
      // The path uses the declared key rather than the input's spelling, so errors name a member
      // the same way under AnyCase.
      if (Error err = slot.decode(value, slot.in(out), cx.child(slot.key))) return err;
    }
  }
  // Waits until the whole input is read, since members may come in any order; the first gap in
  // declaration order is the one reported.
  for (size_t i = 0; i < slots_.size(); i++) {
    if (slots_[i].presence == JsonPresence::Required && !seen[i]) {
      return missingMember(cx.child(slots_[i].key));
    }
  }
  return {};
}

OrderedJson RecordTable::encode(const void* record) const {
  OrderedJson out = OrderedJson::object();
  for (const Slot& slot : slots_) {
    const void* value = slot.in(record);
    if (slot.presence == JsonPresence::OmitEmpty && slot.empty(value)) continue;
    out[slot.key] = slot.encode(value);
  }
  return out;
}

Error decodeBytes(const OrderedJson& v, std::vector<std::uint8_t>& out, const Context& cx) {
  if (!v.is_string()) return mismatch(cx, "a base64 string", v);
  // get_ref borrows the string without a copy and throws on any other type, so the is_string test
  // has to come first.
  Outcome<std::vector<std::uint8_t>> bytes =
      decodeBase64(v.get_ref<const std::string&>(), Base64::Standard);
  if (!bytes) return memberFailure(cx, bytes.error());
  // Assigned only after the whole text has decoded, so a failure leaves the member unchanged.
  out = std::move(*bytes);
  return {};
}

Error decodeTime(const OrderedJson& v, SystemTime& out, const Context& cx) {
  if (!v.is_string()) return mismatch(cx, "an RFC 3339 time string", v);
  Outcome<SystemTime> t = parseRFC3339(v.get_ref<const std::string&>());
  if (!t) return memberFailure(cx, t.error());
  out = *t;
  return {};
}

}  // namespace vantle::json_detail
