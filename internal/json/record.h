#pragma once
// The JSON form of records. A record lists its fields once, in declared
// order, with their keys (a static JSONFields()); ToJSON and FromJSON walk
// that list. Records with a form of their own provide member
// ToJSON()/FromJSON() and are used as they are; a type the record does not
// own gets its form from a JSONForm specialisation (and, as a map key, from
// JSONMapKey).
//
// Reading follows the usual rules for our records: unknown keys are
// ignored, a missing key or null keeps the field's default, and a value of
// the wrong type fails naming the key.

#include <fmt/format.h>

#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/errors.h"
#include "internal/goformat.h"

namespace korvalin::json {

// One field of a record: its JSON key and the member it travels in. A
// field may be left out of what is written when its value is empty, and
// may travel in a form of its own (Codec: static Encode(value&, const M&)
// and Decode(const value&, M&, key), the value not null).
template <class S, class M, class Codec = void, bool OmitIfEmpty = false>
struct JSONField {
  static constexpr bool kOmitEmpty = OmitIfEmpty;
  std::string_view key;
  M S::*member;
};

template <class S, class M>
constexpr JSONField<S, M> Field(std::string_view key, M S::*member) {
  return {key, member};
}

// A field left out when its value is empty (an empty string or list, 0,
// false).
template <class S, class M>
constexpr JSONField<S, M, void, true> OmitEmpty(std::string_view key, M S::*member) {
  return {key, member};
}

// A field in the form Codec gives it.
template <class Codec, bool OmitIfEmpty = false, class S, class M>
constexpr JSONField<S, M, Codec, OmitIfEmpty> FieldAs(std::string_view key, M S::*member) {
  return {key, member};
}

// A field written in Codec's form (a static Encode alone) and left to the
// record's own reading: events, say, that can only be read for a room
// version the record's reader is given.
template <class Codec>
struct WrittenAs {
  template <class M>
  static void Encode(boost::json::value& out, const M& m) {
    Codec::Encode(out, m);
  }
};

template <class Codec, class S, class M>
constexpr JSONField<S, M, WrittenAs<Codec>> WrittenField(std::string_view key, M S::*member) {
  return {key, member};
}

// The form of a type the walker does not know, given beside the type:
//   static void Encode(boost::json::value& out, const T& v);
//   static Error Decode(const boost::json::value& in, T& out, std::string_view key);  // in is not null
// and optionally, to write the text without building a value:
//   static void Append(std::string& out, const T& v);
template <class T>
struct JSONForm {};

// A map key's text and the key read back from it.
template <class K>
struct JSONMapKey {
  static const std::string& Text(const std::string& k) { return k; }
  static Result<K> From(std::string_view text) { return K(std::string(text)); }
};

namespace recorddetail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsWrittenOnly : std::false_type {};
template <class C>
struct IsWrittenOnly<WrittenAs<C>> : std::true_type {};

template <class T>
concept FieldRecord = requires {
  T::JSONFields();
};

template <class T>
concept MemberJSON = requires(const T& t, const boost::json::value& v) {
  {t.ToJSON()};
  {T::FromJSON(v)};
};

template <class>
inline constexpr bool kAlwaysFalse = false;

template <class M>
bool IsEmptyValue(const M& m) {
  if constexpr (requires { m.empty(); }) {
    return m.empty();
  } else {
    return m == M{};
  }
}

inline Error TypeError(std::string_view key, std::string_view want) {
  return NewError(fmt::format("json: {} must be {}", GoQuote(key), want));
}

template <class T>
concept CustomForm = requires(boost::json::value& out, const T& v) {
  JSONForm<T>::Encode(out, v);
};

template <class T>
concept CustomAppend = requires(std::string& out, const T& v) {
  JSONForm<T>::Append(out, v);
};

template <class K>
decltype(auto) MapKey(const K& k) {
  return JSONMapKey<K>::Text(k);
}

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

}  // namespace recorddetail

template <class T>
void EncodeJSONInto(boost::json::value& out, const T& v);
template <class T>
Error DecodeJSONInto(const boost::json::value& in, T& out, std::string_view key);
template <class T>
boost::json::object FieldsToJSON(const T& v);
template <class T>
Error FieldsFromJSON(const boost::json::object& obj, T& out);

namespace recorddetail {

template <class T, class S, class M, class C, bool O>
void EncodeField(boost::json::object& obj, const T& v, const JSONField<S, M, C, O>& f) {
  const M& m = v.*(f.member);
  if constexpr (O) {
    if (IsEmptyValue(m)) return;
  }
  if constexpr (std::is_void_v<C>) {
    EncodeJSONInto(obj[f.key], m);
  } else {
    C::Encode(obj[f.key], m);
  }
}

template <class T, class S, class M, class C, bool O>
Error DecodeField(const boost::json::object& obj, T& out, const JSONField<S, M, C, O>& f) {
  const boost::json::value* v = obj.if_contains(f.key);
  if (!v) return Error();
  if constexpr (IsWrittenOnly<C>::value) {
    return Error();
  } else if constexpr (std::is_void_v<C>) {
    return DecodeJSONInto(*v, out.*(f.member), f.key);
  } else {
    if (v->is_null()) return Error();
    return C::Decode(*v, out.*(f.member), f.key);
  }
}

}  // namespace recorddetail

template <class T>
void EncodeJSONInto(boost::json::value& out, const T& v) {
  using namespace recorddetail;
  if constexpr (CustomForm<T>) {
    JSONForm<T>::Encode(out, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = v;
  } else if constexpr (std::is_same_v<T, bool>) {
    out = v;
  } else if constexpr (std::is_enum_v<T> || std::is_integral_v<T>) {
    out = static_cast<int64_t>(v);
  } else if constexpr (IsDuration<T>::value) {
    // A duration travels as its count of nanoseconds.
    out = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else if constexpr (std::is_same_v<T, boost::json::object> || std::is_same_v<T, boost::json::value>) {
    out = v;
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    if (!v) {
      out = nullptr;
    } else {
      EncodeJSONInto(out, *v);
    }
  } else if constexpr (IsVector<T>::value) {
    auto& arr = out.emplace_array();
    arr.reserve(v.size());
    for (const auto& e : v) {
      arr.emplace_back(nullptr);
      EncodeJSONInto(arr.back(), e);
    }
  } else if constexpr (IsMap<T>::value) {
    auto& obj = out.emplace_object();
    for (const auto& [k, e] : v) EncodeJSONInto(obj[MapKey(k)], e);
  } else if constexpr (MemberJSON<T>) {
    out = v.ToJSON();
  } else if constexpr (FieldRecord<T>) {
    out = FieldsToJSON(v);
  } else {
    static_assert(kAlwaysFalse<T>, "no JSON form for this type");
  }
}

template <class T>
Error DecodeJSONInto(const boost::json::value& in, T& out, std::string_view key) {
  using namespace recorddetail;
  if constexpr (IsOptional<T>::value) {
    if (in.is_null()) {
      out.reset();
      return Error();
    }
    typename T::value_type inner{};
    KV_TRY(DecodeJSONInto(in, inner, key));
    out = std::move(inner);
    return Error();
  } else if constexpr (IsSharedPtr<T>::value) {
    if (in.is_null()) {
      out.reset();
      return Error();
    }
    auto inner = std::make_shared<typename T::element_type>();
    KV_TRY(DecodeJSONInto(in, *inner, key));
    out = std::move(inner);
    return Error();
  } else {
    if (in.is_null()) return Error();
    if constexpr (CustomForm<T>) {
      return JSONForm<T>::Decode(in, out, key);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!in.is_string()) return TypeError(key, "a string");
      out = T(std::string(in.get_string()));
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!in.is_bool()) return TypeError(key, "a boolean");
      out = in.get_bool();
    } else if constexpr (std::is_enum_v<T> || std::is_integral_v<T> || IsDuration<T>::value) {
      int64_t n = 0;
      if (in.is_int64()) {
        n = in.get_int64();
      } else if (in.is_uint64() && in.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        n = static_cast<int64_t>(in.get_uint64());
      } else if (in.is_double() && in.get_double() >= -9223372036854775808.0 &&
                 in.get_double() < 9223372036854775808.0 && std::trunc(in.get_double()) == in.get_double()) {
        // A whole number written as a float, as other servers may.
        n = static_cast<int64_t>(in.get_double());
      } else {
        return TypeError(key, "an integer");
      }
      if constexpr (IsDuration<T>::value) {
        out = std::chrono::duration_cast<T>(std::chrono::nanoseconds(n));
      } else {
        out = static_cast<T>(n);
      }
    } else if constexpr (std::is_same_v<T, boost::json::object>) {
      if (!in.is_object()) return TypeError(key, "an object");
      out = in.get_object();
    } else if constexpr (std::is_same_v<T, boost::json::value>) {
      out = in;
    } else if constexpr (IsVector<T>::value) {
      constexpr bool kStrings = std::is_same_v<typename T::value_type, std::string>;
      if (!in.is_array()) return TypeError(key, kStrings ? "a list of strings" : "a list");
      T items;
      items.reserve(in.get_array().size());
      for (const auto& e : in.get_array()) {
        if (kStrings && !e.is_string()) return TypeError(key, "a list of strings");
        items.emplace_back();
        KV_TRY(DecodeJSONInto(e, items.back(), key));
      }
      out = std::move(items);
    } else if constexpr (IsMap<T>::value) {
      constexpr bool kStrings = std::is_same_v<typename T::mapped_type, std::string>;
      if (!in.is_object()) return TypeError(key, kStrings ? "an object of strings" : "an object");
      T items;
      for (const auto& kv : in.get_object()) {
        if (kStrings && !kv.value().is_string()) return TypeError(key, "an object of strings");
        typename T::mapped_type e{};
        KV_TRY(DecodeJSONInto(kv.value(), e, key));
        auto mapKey = JSONMapKey<typename T::key_type>::From(kv.key());
        if (!mapKey.ok()) return Errorf("json: {}: {}", GoQuote(key), mapKey.error());
        items.insert_or_assign(std::move(mapKey).value(), std::move(e));
      }
      out = std::move(items);
    } else if constexpr (MemberJSON<T>) {
      auto r = T::FromJSON(in);
      if (!r.ok()) return Errorf("json: {}: {}", GoQuote(key), r.error());
      out = std::move(r).value();
    } else if constexpr (FieldRecord<T>) {
      if (!in.is_object()) return TypeError(key, "an object");
      return FieldsFromJSON(in.get_object(), out);
    } else {
      static_assert(kAlwaysFalse<T>, "no JSON form for this type");
    }
    return Error();
  }
}

template <class T>
void AppendJSONText(std::string& out, const T& v);

// A JSON string.
inline void AppendJSONString(std::string& out, std::string_view s) {
  out += boost::json::serialize(boost::json::string_view(s.data(), s.size()));
}

// One member of an object being written: a comma unless it is the first,
// the key, the value.
template <class T>
void AppendJSONMember(std::string& out, bool& first, std::string_view key, const T& v) {
  if (!first) out += ',';
  first = false;
  AppendJSONString(out, key);
  out += ':';
  AppendJSONText(out, v);
}

namespace recorddetail {

template <class T, class S, class M, class C, bool O>
void AppendField(std::string& out, bool& first, const T& v, const JSONField<S, M, C, O>& f) {
  const M& m = v.*(f.member);
  if constexpr (O) {
    if (IsEmptyValue(m)) return;
  }
  if constexpr (std::is_void_v<C>) {
    AppendJSONMember(out, first, f.key, m);
  } else {
    boost::json::value value;
    C::Encode(value, m);
    AppendJSONMember(out, first, f.key, value);
  }
}

}  // namespace recorddetail

// The text of EncodeJSONInto's value, written directly: an event goes in
// as its own bytes rather than parsed and written out again.
template <class T>
void AppendJSONText(std::string& out, const T& v) {
  using namespace recorddetail;
  if constexpr (CustomAppend<T>) {
    JSONForm<T>::Append(out, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendJSONString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_enum_v<T> || std::is_integral_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<int64_t>(v));
  } else if constexpr (IsDuration<T>::value) {
    fmt::format_to(std::back_inserter(out), "{}",
                   static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count()));
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    if (!v) {
      out += "null";
    } else {
      AppendJSONText(out, *v);
    }
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      AppendJSONText(out, v[i]);
    }
    out += ']';
  } else if constexpr (IsMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) AppendJSONMember(out, first, MapKey(k), e);
    out += '}';
  } else if constexpr (!CustomForm<T> && !MemberJSON<T> && FieldRecord<T>) {
    out += '{';
    bool first = true;
    std::apply([&](const auto&... f) { (AppendField(out, first, v, f), ...); }, T::JSONFields());
    out += '}';
  } else {
    boost::json::value value;
    EncodeJSONInto(value, v);
    out += boost::json::serialize(value);
  }
}

// The JSON form of a record.
template <class T>
boost::json::value ToJSON(const T& v) {
  boost::json::value out;
  EncodeJSONInto(out, v);
  return out;
}

// A record read from its JSON form.
template <class T>
Result<T> FromJSON(const boost::json::value& v) {
  T out{};
  KV_TRY(DecodeJSONInto(v, out, "record"));
  return out;
}

// As FromJSON, from JSON text.
template <class T>
Result<T> FromJSONText(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return NewError(fmt::format("json: {}", ec.message()));
  return FromJSON<T>(v);
}

// JSON text in a string field, travelling as the value itself: empty text,
// or text that does not parse, is null; a value read back is its compact
// text.
struct RawText {
  static void Encode(boost::json::value& out, const std::string& raw) {
    out = nullptr;
    if (raw.empty()) return;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(raw, ec);
    if (!ec) out = std::move(v);
  }
  static Error Decode(const boost::json::value& in, std::string& out, std::string_view) {
    out = boost::json::serialize(in);
    return Error();
  }
};

// A list (or map) written as null when it is empty, as Go writes a nil
// slice; read as the walker reads it.
struct NullWhenEmpty {
  template <class M>
  static void Encode(boost::json::value& out, const M& m) {
    if (m.empty()) {
      out = nullptr;
    } else {
      EncodeJSONInto(out, m);
    }
  }
  template <class M>
  static Error Decode(const boost::json::value& in, M& out, std::string_view key) {
    return DecodeJSONInto(in, out, key);
  }
};

// A map of string keys whose values travel in Codec's form; a null value
// reads as the default.
template <class Codec>
struct MapOf {
  template <class V>
  static void Encode(boost::json::value& out, const std::map<std::string, V>& m) {
    auto& obj = out.emplace_object();
    for (const auto& [k, v] : m) Codec::Encode(obj[k], v);
  }
  template <class V>
  static Error Decode(const boost::json::value& in, std::map<std::string, V>& out, std::string_view key) {
    if (!in.is_object()) return recorddetail::TypeError(key, "an object");
    for (const auto& kv : in.get_object()) {
      V& v = out[std::string(kv.key())];
      if (!kv.value().is_null()) KV_TRY(Codec::Decode(kv.value(), v, key));
    }
    return Error();
  }
};

// A record's fields alone, for a record whose member ToJSON()/FromJSON()
// are its field list plus a check of their own.
template <class T>
boost::json::object FieldsToJSON(const T& v) {
  boost::json::object obj;
  std::apply([&](const auto&... f) { (recorddetail::EncodeField(obj, v, f), ...); }, T::JSONFields());
  return obj;
}

template <class T>
Error FieldsFromJSON(const boost::json::object& obj, T& out) {
  Error err;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          if (!err) err = recorddetail::DecodeField(obj, out, field);
        };
        (void)one;
        (one(f), ...);
      },
      T::JSONFields());
  return err;
}

}  // namespace korvalin::json
