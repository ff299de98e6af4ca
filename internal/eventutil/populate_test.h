#pragma once
// For tests of the records' JSON form: Populate sets every field of a
// record (walking JSONFields) to a value other than its default, so that a
// field that does not survive a trip shows as a difference. Records with a
// JSON form of their own, or whose fields need values of their own shape,
// get theirs from an overload of PopulateSample(T&) found beside the type
// (or in the test's namespace).

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include "internal/eventutil/recordjson.h"

namespace korvalin::eventutil::testing {

template <class T>
void Populate(T& v, std::string_view hint = "x");

// A sample of the test's own, found beside the type or in the test's
// namespace.
template <class T>
concept HasSample = requires(T& v) {
  PopulateSample(v);
};

template <class T>
T Populated() {
  T v{};
  Populate(v);
  return v;
}

template <class T>
void Populate(T& v, std::string_view hint) {
  using namespace jsondetail;
  if constexpr (HasSample<T>) {
    // A record whose fields need values of their own shape (raw JSON,
    // base64) takes its sample rather than the walk of its fields.
    PopulateSample(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = "v-" + std::string(hint);
  } else if constexpr (std::is_same_v<T, bool>) {
    v = true;
  } else if constexpr (std::is_enum_v<T>) {
    v = static_cast<T>(2);
  } else if constexpr (std::is_integral_v<T>) {
    v = static_cast<T>(7);
  } else if constexpr (IsDuration<T>::value) {
    v = std::chrono::duration_cast<T>(std::chrono::seconds(90));
  } else if constexpr (std::is_same_v<T, hollowmere::RoomVersion>) {
    v = hollowmere::RoomVersion("6");
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    v = boost::json::object{{"k", std::string(hint)}};
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    v = boost::json::object{{"k", std::string(hint)}};
  } else if constexpr (IsOptional<T>::value) {
    v.emplace();
    Populate(*v, hint);
  } else if constexpr (IsSharedPtr<T>::value) {
    v = std::make_shared<typename T::element_type>();
    Populate(*v, hint);
  } else if constexpr (IsVector<T>::value) {
    v.emplace_back();
    Populate(v.back(), hint);
  } else if constexpr (IsMap<T>::value) {
    typename T::key_type k{};
    Populate(k, hint);
    Populate(v[k], hint);
  } else if constexpr (FieldRecord<T>) {
    std::apply([&](const auto&... f) { (Populate(v.*(f.member), f.key), ...); }, T::JSONFields());
  } else {
    PopulateSample(v);
  }
}

}  // namespace korvalin::eventutil::testing
