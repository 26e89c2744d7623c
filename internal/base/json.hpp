// JSON records: each record declares its fields once, and one codec encodes
// and decodes every record.
//
//   struct Peer {
//     std::string name;
//     std::vector<std::string> addresses;
//     static constexpr auto jsonFields() {
//       return std::tuple{json::field("name", &Peer::name),
//                         json::field("addresses", &Peer::addresses, json::OmitEmpty)};
//     }
//   };
//
// Encoding writes a record's keys in declaration order and map keys sorted,
// compactly. Strict decoding refuses unknown keys, trailing data and empty
// input; lenient decoding ignores unknown keys. In both, absent keys and
// nulls leave the destination's values as they were.
#pragma once

#include <boost/json.hpp>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "internal/base/error.hpp"

namespace velmor::base::json {

enum Omit { Always, OmitEmpty };

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  Omit omit;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, Omit omit = Always) {
  return {key, member, omit};
}

template <class T>
concept Record = requires { T::jsonFields(); };

enum class Mode { Strict, Lenient };

struct EncodeOptions {
  // Writes "<", ">" and "&" as \u003c, \u003e and \u0026, so that a reply
  // is safe to embed wherever a browser might sniff HTML.
  bool escapeHTML = true;
};

// A JSON value of any shape, for replies assembled at run time. Its objects
// are encoded with sorted keys, like maps.
using Value = boost::json::value;

// A value encoded exactly in the order it was built: a reply assembled
// from records (whose keys keep their declared order) and keys added after
// them.
struct Ordered {
  Value value;
};

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else {
    return false;  // records are never empty
  }
}

Value sortedCopy(const Value& v);
std::string typeError(const Value& v, std::string_view want);

template <class T>
Value toValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return Value(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return Value(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Value(boost::json::string_view(v.data(), v.size()));
  } else if constexpr (IsVector<T>::value) {
    boost::json::array a;
    a.reserve(v.size());
    for (const auto& item : v) a.push_back(toValue(item));
    return a;
  } else if constexpr (IsMap<T>::value) {
    boost::json::object o;
    for (const auto& [k, item] : v) o[k] = toValue(item);
    return o;
  } else if constexpr (IsOptional<T>::value) {
    return v ? toValue(*v) : Value(nullptr);
  } else if constexpr (std::is_same_v<T, Value>) {
    return sortedCopy(v);
  } else if constexpr (std::is_same_v<T, Ordered>) {
    return v.value;
  } else {
    static_assert(Record<T>, "type has no JSON encoding");
    boost::json::object o;
    o.reserve(std::tuple_size_v<decltype(T::jsonFields())>);
    std::apply(
        [&](const auto&... f) {
          ((f.omit == OmitEmpty && isEmpty(v.*(f.member))
                ? void()
                : void(o[f.key] = toValue(v.*(f.member)))),
           ...);
        },
        T::jsonFields());
    return o;
  }
}

template <class T>
Status fromValue(const Value& in, T& out, Mode mode, std::string_view path);

template <class T>
Status fromInteger(const Value& in, T& out, std::string_view path) {
  if (in.is_int64()) {
    auto n = in.get_int64();
    if constexpr (std::is_signed_v<T>) {
      if (n >= std::numeric_limits<T>::min() && n <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(n);
        return {};
      }
    } else if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<T>::max()) {
      out = static_cast<T>(n);
      return {};
    }
  } else if (in.is_uint64()) {
    auto n = in.get_uint64();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(n);
      return {};
    }
  }
  return fail(typeError(in, path.empty() ? "integer" : std::string(path)));
}

template <class T>
Status fromRecord(const Value& in, T& out, Mode mode) {
  if (!in.is_object()) return fail(typeError(in, "object"));
  for (const auto& kv : in.get_object()) {
    std::string_view key(kv.key().data(), kv.key().size());
    bool known = false;
    Status st;
    std::apply(
        [&](const auto&... f) {
          ((!known && f.key == key
                ? void((known = true, st = fromValue(kv.value(), out.*(f.member), mode, f.key)))
                : void()),
           ...);
        },
        T::jsonFields());
    if (!st) return st;
    if (!known && mode == Mode::Strict) {
      return fail("json: unknown field \"" + std::string(key) + "\"");
    }
  }
  return {};
}

template <class T>
Status fromValue(const Value& in, T& out, Mode mode, std::string_view path) {
  // A null leaves the destination as it was, as absent keys do.
  if (in.is_null() && !IsOptional<T>::value && !std::is_same_v<T, Value>) return {};
  if constexpr (std::is_same_v<T, bool>) {
    if (!in.is_bool()) return fail(typeError(in, path));
    out = in.get_bool();
  } else if constexpr (std::is_integral_v<T>) {
    return fromInteger(in, out, path);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!in.is_string()) return fail(typeError(in, path));
    out.assign(in.get_string().data(), in.get_string().size());
  } else if constexpr (IsVector<T>::value) {
    if (!in.is_array()) return fail(typeError(in, path));
    T items;
    items.reserve(in.get_array().size());
    for (const auto& element : in.get_array()) {
      VELMOR_TRY(fromValue(element, items.emplace_back(), mode, path));
    }
    out = std::move(items);
  } else if constexpr (IsMap<T>::value) {
    if (!in.is_object()) return fail(typeError(in, path));
    T items;
    for (const auto& kv : in.get_object()) {
      auto& slot = items[std::string(kv.key().data(), kv.key().size())];
      VELMOR_TRY(fromValue(kv.value(), slot, mode, path));
    }
    out = std::move(items);
  } else if constexpr (IsOptional<T>::value) {
    if (in.is_null()) {
      out.reset();
    } else {
      if (!out) out.emplace();
      return fromValue(in, *out, mode, path);
    }
  } else if constexpr (std::is_same_v<T, Value>) {
    out = in;
  } else {
    return fromRecord(in, out, mode);
  }
  return {};
}

Result<Value> parse(std::string_view text);
Result<Value> parseFirst(std::string_view text);
std::string serialize(const Value& v, const EncodeOptions& options);

}  // namespace detail

// Compact JSON of `v`.
template <class T>
std::string encode(const T& v, const EncodeOptions& options = {}) {
  return detail::serialize(detail::toValue(v), options);
}

template <class T>
Value toValue(const T& v) {
  return detail::toValue(v);
}

// Decodes exactly one JSON value (white space around it allowed) into `out`.
template <class T>
Status decode(std::string_view text, T& out, Mode mode = Mode::Strict) {
  VELMOR_ASSIGN_OR_RETURN(Value v, detail::parse(text));
  return detail::fromValue(v, out, mode, "");
}

// How many elements the JSON array in `text` has, read without building
// any of them; nullopt when `text` is not exactly one valid JSON array.
std::optional<std::size_t> arrayLength(std::string_view text);

// The text of the JSON array `arrayText` with `element` (a JSON text) added
// as its last element; nothing when `arrayText` is not an array. Appending
// to a long stored list this way spares encoding it all again.
std::optional<std::string> appendToArray(std::string_view arrayText, std::string_view element);
// The same on `arrayText` itself, which stays as it was when it is not an
// array (false): a kept text grows by the element alone.
bool appendToArrayInPlace(std::string& arrayText, std::string_view element);

// Decodes the first JSON value of `text` leniently; what follows it is not
// read.
template <class T>
Status decodeFirst(std::string_view text, T& out) {
  VELMOR_ASSIGN_OR_RETURN(Value v, detail::parseFirst(text));
  return detail::fromValue(v, out, Mode::Lenient, "");
}

}  // namespace velmor::base::json
