// Records declared once, decoded strictly and encoded in declaration order from that one
// declaration. A record type names its members in a static jsonRecord():
//
//   struct Identity {
//     std::string LogicalRepoID;
//     std::int64_t ExpectedSize = 0;
//     std::optional<std::int64_t> Revision;  // absent and null stay nullopt; 0 is a value
//     static const JsonRecord<Identity>& jsonRecord();
//   };
//
//   const JsonRecord<Identity>& Identity::jsonRecord() {
//     static const JsonRecord<Identity> record{
//         member("logical_repo_id", &Identity::LogicalRepoID),
//         member("expected_size", &Identity::ExpectedSize),
//         member("revision", &Identity::Revision, JsonPresence::OmitEmpty),
//     };
//     return record;
//   }
//
//   Outcome<Identity> id = decodeJson<Identity>(text);          // one value, unknown refused
//   std::string file = encodeJson(*id, JsonLayout::Indented);  // {"logical_repo_id": ...}
//
// Member types: std::string, bool, integers (range-checked; a fraction or exponent is
// refused), std::optional of any member type, std::vector (std::vector<std::uint8_t> is bytes
// as padded standard base64 text), std::map<std::string, V> (written in key order), SystemTime
// (RFC 3339 text), RawJson, and other declared records. embed() flattens a record's members
// into the one that holds it.
//
// Decoding starts from a default-constructed record: a missing member or a JSON null leaves
// the member's default (a RawJson member keeps the null), and a null record is a record of
// defaults. Errors name the member by
// its path: `unknown member "identity.size"`, `missing member "schema"`,
// `member "offset": expected an integer, found a string`.
#pragma once

#include <array>
#include <concepts>
#include <cstring>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vantle {

enum class JsonPresence {
  Plain,      // may be missing on input; always written
  OmitEmpty,  // may be missing on input; left out on output when "", 0, false, empty or nullopt
  Required,   // refused when missing or null on input; always written
};

// How member names are matched on input. AnyCase prefers an exact match and otherwise takes
// a member whose name differs only in ASCII letter case. Output always uses the declared names.
enum class JsonKeys { ExactCase, AnyCase };

// What decoding does with a member the record does not declare, at every level of nesting.
enum class UnknownMembers { Refuse, Ignore };

template <typename T>
class JsonRecord;

template <typename T>
concept JsonDeclared = requires {
  { T::jsonRecord() } -> std::same_as<const JsonRecord<T>&>;
};

// Decodes a value into any member type; top-level errors carry no member path.
template <typename F>
Outcome<F> fromJson(const OrderedJson& value, UnknownMembers unknown = UnknownMembers::Refuse);
template <typename F>
OrderedJson toJson(const F& value);

// One value from text (parseJson), then fromJson.
template <typename F>
Outcome<F> decodeJson(std::string_view text, UnknownMembers unknown = UnknownMembers::Refuse);
template <typename F>
std::string encodeJson(const F& value, JsonLayout layout) {
  return dumpJson(toJson(value), layout);
}

namespace json_detail {

struct Context {
  std::string path;
  UnknownMembers unknown;
  Context child(std::string_view key) const {
    return {path.empty() ? std::string(key) : path + "." + std::string(key), unknown};
  }
};

// One member as the record table sees it, with no trace of the record's type: `locate` finds the
// member inside a record (through the member pointer kept in `member`), and the three operations
// are those of the member's type, shared by every record that has a member of that type. Only
// `locate` is made per record and member type, and it is one line; so a large table of records
// costs little to compile.
struct Slot {
  std::string key;
  JsonPresence presence = JsonPresence::Plain;
  std::array<unsigned char, 16> member{};  // the bytes of a data member pointer
  std::shared_ptr<const Slot> inner;       // for an embedded record: the slot inside it
  void* (*locate)(const Slot& self, void* record) = nullptr;
  Error (*decode)(const OrderedJson&, void* value, const Context&) = nullptr;
  OrderedJson (*encode)(const void* value) = nullptr;
  bool (*empty)(const void* value) = nullptr;

  void* in(void* record) const { return locate(*this, record); }
  const void* in(const void* record) const {
    return locate(*this, const_cast<void*>(record));  // only read through the result
  }
};

template <typename F>
Error decodeValue(const OrderedJson& v, F& out, const Context& cx);
template <typename F>
OrderedJson encodeValue(const F& v);
template <typename F>
bool isEmptyValue(const F& v);

Error mismatch(const Context& cx, std::string_view want, const OrderedJson& found);
Error memberFailure(const Context& cx, const Error& cause);
Error unknownMember(const Context& cx);
Error missingMember(const Context& cx);

// The members of one record type, in declaration order, and the work that does not depend on it.
class RecordTable {
 public:
  RecordTable(std::vector<Slot> slots, JsonKeys matching);
  const std::vector<Slot>& slots() const { return slots_; }
  Error decode(const OrderedJson& v, void* out, const Context& cx) const;
  OrderedJson encode(const void* record) const;

 private:
  std::vector<Slot> slots_;
  std::vector<std::string> keys_;
  JsonKeys matching_;
};

template <typename F>
struct ValueOps {
  static Error decode(const OrderedJson& v, void* value, const Context& cx) {
    return decodeValue(v, *static_cast<F*>(value), cx);
  }
  static OrderedJson encode(const void* value) {
    return encodeValue(*static_cast<const F*>(value));
  }
  static bool empty(const void* value) { return isEmptyValue(*static_cast<const F*>(value)); }
};

template <typename P>
void storeMember(Slot& slot, P field) {
  static_assert(sizeof(P) <= sizeof(slot.member));
  std::memcpy(slot.member.data(), &field, sizeof(P));
}

template <typename P>
P loadMember(const Slot& slot) {
  P field;
  std::memcpy(&field, slot.member.data(), sizeof(P));
  return field;
}

template <typename T, typename F>
void* locateMember(const Slot& self, void* record) {
  return &(static_cast<T*>(record)->*loadMember<F T::*>(self));
}

template <typename T, typename E>
void* locateEmbedded(const Slot& self, void* record) {
  return self.inner->in(&(static_cast<T*>(record)->*loadMember<E T::*>(self)));
}

}  // namespace json_detail

// One declared member, or all members of an embedded record.
template <typename T>
struct JsonMember {
  std::vector<json_detail::Slot> slots;
};

template <typename T, typename F>
JsonMember<T> member(std::string key, F T::*field, JsonPresence presence = JsonPresence::Plain) {
  using Ops = json_detail::ValueOps<F>;
  json_detail::Slot slot{.key = std::move(key),
                         .presence = presence,
                         .locate = &json_detail::locateMember<T, F>,
                         .decode = &Ops::decode,
                         .encode = &Ops::encode,
                         .empty = &Ops::empty};
  json_detail::storeMember(slot, field);
  return {{std::move(slot)}};
}

// The members of the record in `field`, read and written at the level of the holder.
template <typename T, JsonDeclared E>
JsonMember<T> embed(E T::*field) {
  JsonMember<T> out;
  for (const json_detail::Slot& inner : E::jsonRecord().slots()) {
    json_detail::Slot slot{.key = inner.key,
                           .presence = inner.presence,
                           .inner = std::make_shared<const json_detail::Slot>(inner),
                           .locate = &json_detail::locateEmbedded<T, E>,
                           .decode = inner.decode,
                           .encode = inner.encode,
                           .empty = inner.empty};
    json_detail::storeMember(slot, field);
    out.slots.push_back(std::move(slot));
  }
  return out;
}

template <typename T>
class JsonRecord {
 public:
  JsonRecord(std::initializer_list<JsonMember<T>> members, JsonKeys matching = JsonKeys::ExactCase)
      : table_(join(members), matching) {}

  const std::vector<json_detail::Slot>& slots() const { return table_.slots(); }

  Error decode(const OrderedJson& v, T& out, const json_detail::Context& cx) const {
    return table_.decode(v, &out, cx);
  }
  OrderedJson encode(const T& record) const { return table_.encode(&record); }

 private:
  static std::vector<json_detail::Slot> join(std::initializer_list<JsonMember<T>> members) {
    std::vector<json_detail::Slot> slots;
    for (const JsonMember<T>& m : members) slots.insert(slots.end(), m.slots.begin(), m.slots.end());
    return slots;
  }

  json_detail::RecordTable table_;
};

template <typename F>
Outcome<F> fromJson(const OrderedJson& value, UnknownMembers unknown) {
  F out{};
  if (Error err = json_detail::decodeValue(value, out, json_detail::Context{"", unknown})) {
    return fail(err);
  }
  return out;
}

template <typename F>
OrderedJson toJson(const F& value) {
  return json_detail::encodeValue(value);
}

template <typename F>
Outcome<F> decodeJson(std::string_view text, UnknownMembers unknown) {
  Outcome<OrderedJson> value = parseJson(text);
  if (!value) return fail(value.error());
  return fromJson<F>(*value, unknown);
}

}  // namespace vantle

#include "base/json_codec.h"
