#pragma once
// Helpers shared by the library's own sources; not part of its interface.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace hollowmere::detail {

// Go's %q for the texts we quote: a double-quoted string with Go escapes.
inline std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace hollowmere::detail

#include <boost/json.hpp>

#include "internal/errors.h"

namespace hollowmere::detail {

// Readers for one optional member of a JSON object: absent or null leaves
// out unchanged; a value of another type fails naming the key.
inline korvalin::Error ReadString(const boost::json::object& o, std::string_view key, std::string& out) {
  const boost::json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return korvalin::Error();
  if (!v->is_string()) return korvalin::NewError(fmt::format("json: {} must be a string", Quote(key)));
  out = std::string(v->get_string());
  return korvalin::Error();
}

inline korvalin::Error ReadBool(const boost::json::object& o, std::string_view key, bool& out) {
  const boost::json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return korvalin::Error();
  if (!v->is_bool()) return korvalin::NewError(fmt::format("json: {} must be a boolean", Quote(key)));
  out = v->get_bool();
  return korvalin::Error();
}

inline korvalin::Error ReadObject(const boost::json::object& o, std::string_view key,
                                  const boost::json::object*& out) {
  out = nullptr;
  const boost::json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return korvalin::Error();
  if (!v->is_object()) return korvalin::NewError(fmt::format("json: {} must be an object", Quote(key)));
  out = &v->get_object();
  return korvalin::Error();
}

}  // namespace hollowmere::detail
