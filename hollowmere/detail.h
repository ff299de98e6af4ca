#pragma once
// Helpers shared by the library's own sources; not part of its interface.

#include <fmt/format.h>

#include <boost/json.hpp>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hollowmere/canonicaljson.h"
#include "internal/errors.h"
#include "internal/goformat.h"
#include "internal/json/reader.h"
#include "internal/json/record.h"

namespace hollowmere {
class Event;
class RoomVersion;
}  // namespace hollowmere

namespace hollowmere::detail {

// The list under key, each event checked by version's rules; none when the
// member is absent.
korvalin::Result<std::vector<Event>> ReadEvents(korvalin::json::ObjectReader& r, std::string_view key,
                                                const RoomVersion& version);

// The value as an object; nullptr with err set when it is not one.
inline const boost::json::object* AsObject(const boost::json::value& v, const char* what, korvalin::Error& err) {
  const boost::json::object* o = v.if_object();
  if (!o) err = korvalin::NewError(fmt::format("hollowmere: {} must be a JSON object", what));
  return o;
}

// A record read by its field list; what names it when v is not an object.
template <class T>
korvalin::Result<T> ReadRecord(const boost::json::value& v, const char* what) {
  korvalin::Error err;
  const boost::json::object* o = AsObject(v, what, err);
  if (!o) return err;
  T out;
  KV_TRY(korvalin::json::FieldsFromJSON(*o, out));
  return out;
}

// A record whose plain fields the walker reads and whose lists of events
// are read here, for the room version.
template <class T>
korvalin::Result<T> ReadAnswer(const boost::json::value& v, const char* what, const RoomVersion& version,
                               std::initializer_list<std::pair<std::string_view, std::vector<Event> T::*>> lists) {
  KV_ASSIGN_OR_RETURN(T out, ReadRecord<T>(v, what));
  korvalin::json::ObjectReader r(v.get_object());
  for (const auto& [key, member] : lists) {
    KV_ASSIGN_OR_RETURN(out.*member, ReadEvents(r, key, version));
  }
  return out;
}

// Raw JSON text as its value; empty or text that does not parse is null.
inline boost::json::value ParseRaw(const std::string& raw) {
  if (raw.empty()) return nullptr;
  JSONParseOptions opts;
  opts.strict_numbers = false;
  auto v = ParseJSON(raw, opts);
  return v.ok() ? std::move(*v) : boost::json::value(nullptr);
}

inline boost::json::array StringsJSON(const std::vector<std::string>& v) {
  boost::json::array a;
  a.reserve(v.size());
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

}  // namespace hollowmere::detail
