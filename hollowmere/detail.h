#pragma once
// Helpers shared by the library's own sources; not part of its interface.

#include <fmt/format.h>

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "internal/errors.h"
#include "internal/goformat.h"

namespace hollowmere::detail {

// Readers for one optional member of a JSON object: absent or null leaves
// out unchanged; a value of another type fails naming the key.
inline korvalin::Error ReadString(const boost::json::object& o, std::string_view key, std::string& out) {
  const boost::json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return korvalin::Error();
  if (!v->is_string()) return korvalin::NewError(fmt::format("json: {} must be a string", korvalin::GoQuote(key)));
  out = std::string(v->get_string());
  return korvalin::Error();
}

inline korvalin::Error ReadBool(const boost::json::object& o, std::string_view key, bool& out) {
  const boost::json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return korvalin::Error();
  if (!v->is_bool()) return korvalin::NewError(fmt::format("json: {} must be a boolean", korvalin::GoQuote(key)));
  out = v->get_bool();
  return korvalin::Error();
}

inline korvalin::Error ReadObject(const boost::json::object& o, std::string_view key, const boost::json::object*& out) {
  out = nullptr;
  const boost::json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return korvalin::Error();
  if (!v->is_object()) return korvalin::NewError(fmt::format("json: {} must be an object", korvalin::GoQuote(key)));
  out = &v->get_object();
  return korvalin::Error();
}

}  // namespace hollowmere::detail

#include <map>
#include <vector>

namespace hollowmere::detail {

// Reads the members of one JSON object into record fields, keeping the
// first failure. Absent and null members leave the field as it is.
class ObjectReader {
 public:
  explicit ObjectReader(const boost::json::object& o) : o_(o) {}
  const boost::json::object& Object() const { return o_; }
  korvalin::Error Err() const { return err_; }

  void Str(std::string_view key, std::string& out) { Keep(ReadString(o_, key, out)); }
  void Bool(std::string_view key, bool& out) { Keep(ReadBool(o_, key, out)); }
  template <class N>
  void Int(std::string_view key, N& out) {
    const boost::json::value* v = Find(key);
    if (!v) return;
    if (v->is_int64()) {
      out = static_cast<N>(v->get_int64());
    } else if (v->is_uint64()) {
      out = static_cast<N>(v->get_uint64());
    } else if (v->is_double() && v->get_double() == static_cast<double>(static_cast<int64_t>(v->get_double()))) {
      out = static_cast<N>(v->get_double());
    } else {
      Fail(key, "an integer");
    }
  }
  void Strings(std::string_view key, std::vector<std::string>& out) {
    const boost::json::value* v = Find(key);
    if (!v) return;
    if (!v->is_array()) return Fail(key, "a list of strings");
    out.clear();
    for (const auto& e : v->get_array()) {
      if (!e.is_string()) return Fail(key, "a list of strings");
      out.emplace_back(e.get_string());
    }
  }
  void StringMap(std::string_view key, std::map<std::string, std::string>& out) {
    const boost::json::value* v = Find(key);
    if (!v) return;
    if (!v->is_object()) return Fail(key, "an object of strings");
    for (const auto& [k, e] : v->get_object()) {
      if (!e.is_string()) return Fail(key, "an object of strings");
      out[std::string(k)] = std::string(e.get_string());
    }
  }
  // The member as it is; nullptr when absent or null.
  const boost::json::value* Value(std::string_view key) { return Find(key); }
  const boost::json::array* Array(std::string_view key) {
    const boost::json::value* v = Find(key);
    if (!v) return nullptr;
    if (!v->is_array()) {
      Fail(key, "a list");
      return nullptr;
    }
    return &v->get_array();
  }
  const boost::json::object* Obj(std::string_view key) {
    const boost::json::value* v = Find(key);
    if (!v) return nullptr;
    if (!v->is_object()) {
      Fail(key, "an object");
      return nullptr;
    }
    return &v->get_object();
  }
  void Keep(korvalin::Error err) {
    if (!err_ && err) err_ = std::move(err);
  }
  void Fail(std::string_view key, std::string_view what) {
    Keep(korvalin::NewError(fmt::format("json: {} must be {}", korvalin::GoQuote(key), what)));
  }

 private:
  const boost::json::value* Find(std::string_view key) const {
    const boost::json::value* v = o_.if_contains(key);
    return v && !v->is_null() ? v : nullptr;
  }
  const boost::json::object& o_;
  korvalin::Error err_;
};

inline boost::json::array StringsJSON(const std::vector<std::string>& v) {
  boost::json::array a;
  a.reserve(v.size());
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

}  // namespace hollowmere::detail
