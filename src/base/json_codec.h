// How each member type is read from and written to JSON; included by json_record.h, which
// documents the supported types.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/json_record.h"
#include "base/timestamp.h"

namespace vantle {

namespace json_detail {

// These traits choose the branch in decodeValue, encodeValue and isEmptyValue; each stays false
// unless its partial specialization matches.
template <typename>
inline constexpr bool isOptional = false;
template <typename X>
inline constexpr bool isOptional<std::optional<X>> = true;

template <typename>
inline constexpr bool isVector = false;
template <typename X>
inline constexpr bool isVector<std::vector<X>> = true;

template <typename>
inline constexpr bool isStringMap = false;
template <typename X>
inline constexpr bool isStringMap<std::map<std::string, X>> = true;

template <typename F>
inline constexpr bool isInteger = std::is_integral_v<F> && !std::is_same_v<F, bool>;

template <typename F>
Error decodeInteger(const OrderedJson& v, F& out, const Context& cx) {
  // The unsigned test must come first, because the library's is_number_integer is true for
  // unsigned numbers too, and reading 2^64 - 1 as int64 would give -1. in_range compares by value
  // whatever the signedness: for a uint8_t member 255 fits, while 256 and -1 are refused.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (!std::in_range<F>(n)) return memberFailure(cx, Error::Format("{} is out of range", n));
    out = static_cast<F>(n);
  } else if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (!std::in_range<F>(n)) return memberFailure(cx, Error::Format("{} is out of range", n));
    out = static_cast<F>(n);
  } else {
    return mismatch(cx, "an integer", v);
  }
  return {};
}

Error decodeBytes(const OrderedJson& v, std::vector<std::uint8_t>& out, const Context& cx);
Error decodeTime(const OrderedJson& v, SystemTime& out, const Context& cx);

template <typename F>
Error decodeValue(const OrderedJson& v, F& out, const Context& cx) {
  // Has to precede the null test below, which would return without storing the null and leave the
  // member absent.
  if constexpr (std::is_same_v<F, RawJson>) {
    out = RawJson(v);
    return {};
  } else {
    if (v.is_null()) return {};
    if constexpr (std::is_same_v<F, std::string>) {
      if (!v.is_string()) return mismatch(cx, "a string", v);
      out = v.get<std::string>();
    } else if constexpr (std::is_same_v<F, bool>) {
      if (!v.is_boolean()) return mismatch(cx, "a boolean", v);
      out = v.get<bool>();
    } else if constexpr (isInteger<F>) {
      return decodeInteger(v, out, cx);
    } else if constexpr (std::is_same_v<F, SystemTime>) {
      return decodeTime(v, out, cx);
    } else if constexpr (isOptional<F>) {
      // Null has already returned above, so emplace never turns it into an engaged default.
      return decodeValue(v, out.emplace(), cx);
    } else if constexpr (std::is_same_v<F, std::vector<std::uint8_t>>) {
      // Byte vectors also satisfy isVector, so this branch must stay ahead of that one, or they
      // would be read as arrays of numbers.
      return decodeBytes(v, out, cx);
    } else if constexpr (isVector<F>) {
      if (!v.is_array()) return mismatch(cx, "an array", v);
      // Elements exist before they are decoded, so a null item keeps its default: [1, null, 3]
      // read into integers gives 1, 0, 3.
      out.assign(v.size(), {});
      for (size_t i = 0; i < v.size(); i++) {
        // The index joins the array's own path, so a fault in the second item of "sizes" is
        // reported at "sizes[1]".
        Context item{cx.path + "[" + std::to_string(i) + "]", cx.unknown};
        if (Error err = decodeValue(v[i], out[i], item)) return err;
      }
    } else if constexpr (isStringMap<F>) {
      if (!v.is_object()) return mismatch(cx, "an object", v);
      out.clear();
      for (const auto& [key, value] : v.items()) {
        // Indexing creates the entry before its value is decoded, so a key with a null value stays
        // in the map with a default.
        if (Error err = decodeValue(value, out[key], cx.child(key))) return err;
      }
    } else {
      static_assert(JsonDeclared<F>, "not a JSON member type");
      // A nested record goes through its own table, with the path and the choice about unknown
      // members carried along in cx.
      return F::jsonRecord().decode(v, out, cx);
    }
    return {};
  }
}

template <typename F>
OrderedJson encodeValue(const F& v) {
  if constexpr (std::is_same_v<F, RawJson>) {
    // An absent value comes out as null here; leaving the member out is up to RecordTable::encode,
    // which asks isEmptyValue first.
    return v.value();
  } else if constexpr (std::is_same_v<F, std::string> || std::is_same_v<F, bool> || isInteger<F>) {
    return v;
  } else if constexpr (std::is_same_v<F, SystemTime>) {
    return formatRFC3339(v);
  } else if constexpr (isOptional<F>) {
    return v ? encodeValue(*v) : OrderedJson();
  } else if constexpr (std::is_same_v<F, std::vector<std::uint8_t>>) {
    return encodeBase64(v, Base64::Standard);
  } else if constexpr (isVector<F>) {
    // Starting from an explicit array writes an empty vector as []; a default OrderedJson would be
    // null. The map branch starts from an object for the same reason.
    OrderedJson out = OrderedJson::array();
    for (const auto& item : v) out.push_back(encodeValue(item));
    return out;
  } else if constexpr (isStringMap<F>) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [key, value] : v) out[key] = encodeValue(value);
    return out;
  } else {
    static_assert(JsonDeclared<F>, "not a JSON member type");
    return F::jsonRecord().encode(v);
  }
}

// Records and times are never empty; hold them in std::optional to make them omissible.
template <typename F>
bool isEmptyValue(const F& v) {
  if constexpr (std::is_same_v<F, RawJson> || std::is_same_v<F, std::string> || isVector<F> ||
                isStringMap<F>) {
    return v.empty();
  } else if constexpr (std::is_same_v<F, bool>) {
    return !v;
  } else if constexpr (isInteger<F>) {
    return v == 0;
  } else if constexpr (isOptional<F>) {
    // Only presence counts: an optional integer holding 0 is not empty, though a plain integer 0
    // is.
    return !v.has_value();
  } else {
    return false;
  }
}

}  // namespace json_detail

}  // namespace vantle
