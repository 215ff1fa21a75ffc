// Records declared once, decoded strictly and encoded in declaration order from that one
// declaration. A record type names its members in a static jsonRecord():
//
//   struct Identity {
//     std::string logicalRepoId;
//     std::int64_t expectedSize = 0;
//     std::optional<std::int64_t> revision;  // absent and null stay nullopt; 0 is a value
//     static const JsonRecord<Identity>& jsonRecord();
//   };
//
//   const JsonRecord<Identity>& Identity::jsonRecord() {
//     static const JsonRecord<Identity> record{
//         member("logical_repo_id", &Identity::logicalRepoId),
//         member("expected_size", &Identity::expectedSize),
//         member("revision", &Identity::revision, JsonPresence::OmitEmpty),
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

#include <concepts>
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

// One member as the record sees it. The three operations are plain functions shared by every
// member of the same record and member type (a member pointer or an embedded slot, owned by
// `access`, tells them which member), which keeps large record tables cheap to compile.
template <typename T>
struct Slot {
  std::string key;
  JsonPresence presence;
  std::shared_ptr<const void> access;
  Error (*decodeFn)(const void* access, const OrderedJson&, T&, const Context&);
  OrderedJson (*encodeFn)(const void* access, const T&);
  bool (*emptyFn)(const void* access, const T&);

  Error decode(const OrderedJson& v, T& r, const Context& cx) const {
    return decodeFn(access.get(), v, r, cx);
  }
  OrderedJson encode(const T& r) const { return encodeFn(access.get(), r); }
  bool empty(const T& r) const { return emptyFn(access.get(), r); }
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
// Index of the slot a key fills, or -1.
int findKey(const std::vector<std::string>& keys, std::string_view key, JsonKeys matching);

}  // namespace json_detail

// One declared member, or all members of an embedded record.
template <typename T>
struct JsonMember {
  std::vector<json_detail::Slot<T>> slots;
};

namespace json_detail {

template <typename T, typename F>
struct MemberOps {
  using MemberPointer = F T::*;
  static const MemberPointer& field(const void* access) {
    return *static_cast<const MemberPointer*>(access);
  }
  static Error decode(const void* a, const OrderedJson& v, T& r, const Context& cx) {
    return decodeValue(v, r.*field(a), cx);
  }
  static OrderedJson encode(const void* a, const T& r) { return encodeValue(r.*field(a)); }
  static bool empty(const void* a, const T& r) { return isEmptyValue(r.*field(a)); }
};

template <typename T, typename E>
struct EmbeddedSlot {
  E T::*field;
  Slot<E> inner;
};

template <typename T, typename E>
struct EmbedOps {
  using Access = EmbeddedSlot<T, E>;
  static const Access& of(const void* access) { return *static_cast<const Access*>(access); }
  static Error decode(const void* a, const OrderedJson& v, T& r, const Context& cx) {
    return of(a).inner.decode(v, r.*of(a).field, cx);
  }
  static OrderedJson encode(const void* a, const T& r) { return of(a).inner.encode(r.*of(a).field); }
  static bool empty(const void* a, const T& r) { return of(a).inner.empty(r.*of(a).field); }
};

}  // namespace json_detail

template <typename T, typename F>
JsonMember<T> member(std::string key, F T::*field, JsonPresence presence = JsonPresence::Plain) {
  using Ops = json_detail::MemberOps<T, F>;
  return {{{std::move(key), presence, std::make_shared<const typename Ops::MemberPointer>(field),
            &Ops::decode, &Ops::encode, &Ops::empty}}};
}

// The members of the record in `field`, read and written at the level of the holder.
template <typename T, JsonDeclared E>
JsonMember<T> embed(E T::*field) {
  using Ops = json_detail::EmbedOps<T, E>;
  JsonMember<T> out;
  for (const json_detail::Slot<E>& inner : E::jsonRecord().slots()) {
    out.slots.push_back({inner.key, inner.presence,
                         std::make_shared<const typename Ops::Access>(field, inner), &Ops::decode,
                         &Ops::encode, &Ops::empty});
  }
  return out;
}

template <typename T>
class JsonRecord {
 public:
  JsonRecord(std::initializer_list<JsonMember<T>> members, JsonKeys matching = JsonKeys::ExactCase)
      : matching_(matching) {
    for (const JsonMember<T>& m : members) {
      slots_.insert(slots_.end(), m.slots.begin(), m.slots.end());
    }
    for (const auto& slot : slots_) keys_.push_back(slot.key);
  }

  const std::vector<json_detail::Slot<T>>& slots() const { return slots_; }

  Error decode(const OrderedJson& v, T& out, const json_detail::Context& cx) const {
    if (!v.is_object() && !v.is_null()) return json_detail::mismatch(cx, "an object", v);
    std::vector<bool> seen(slots_.size());
    if (v.is_object()) {
      for (const auto& [key, value] : v.items()) {
        int i = json_detail::findKey(keys_, key, matching_);
        if (i < 0) {
          if (cx.unknown == UnknownMembers::Refuse) {
            return json_detail::unknownMember(cx.child(key));
          }
          continue;
        }
        if (!value.is_null()) seen[i] = true;
        if (Error err = slots_[i].decode(value, out, cx.child(slots_[i].key))) return err;
      }
    }
    for (size_t i = 0; i < slots_.size(); i++) {
      if (slots_[i].presence == JsonPresence::Required && !seen[i]) {
        return json_detail::missingMember(cx.child(slots_[i].key));
      }
    }
    return {};
  }

  OrderedJson encode(const T& record) const {
    OrderedJson out = OrderedJson::object();
    for (const auto& slot : slots_) {
      if (slot.presence == JsonPresence::OmitEmpty && slot.empty(record)) continue;
      out[slot.key] = slot.encode(record);
    }
    return out;
  }

 private:
  std::vector<json_detail::Slot<T>> slots_;
  std::vector<std::string> keys_;
  JsonKeys matching_;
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
