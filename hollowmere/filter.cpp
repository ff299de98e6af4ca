/*
 * Turns client sync filters into JSON and back. ToJSON builds an object from the fields that are
 * set, and UpdateFromJSON reads one over the filter's present values, so a caller can start from
 * DefaultFilter and let the JSON change what it names. The outer filters pass nested objects to
 * the inner ones through SubFilter, and the first error ends the read. Validate is a separate step
 * for after decoding, since UpdateFromJSON does not check which event format it was given.
 */
#include "hollowmere/filter.h"

#include "hollowmere/detail.h"
#include "internal/goformat.h"

namespace hollowmere {

namespace json = boost::json;
using korvalin::NewError;

namespace {

Error ReadInt(const json::object& o, std::string_view key, int& out) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return Error();
  if (!v->is_int64() || v->get_int64() < INT32_MIN || v->get_int64() > INT32_MAX) {
    return NewError(fmt::format("json: {} must be an integer", korvalin::GoQuote(key)));
  }
  out = static_cast<int>(v->get_int64());
  return Error();
}

// Null clears the list to absent, unlike in ReadInt, where null keeps the value. Entries gather in
// a local list first, so a bad entry leaves out as it was.
Error ReadStrings(const json::object& o, std::string_view key, OptionalStrings& out) {
  const json::value* v = o.if_contains(key);
  if (!v) return Error();
  if (v->is_null()) {
    out.reset();
    return Error();
  }
  if (!v->is_array()) return NewError(fmt::format("json: {} must be a list of strings", korvalin::GoQuote(key)));
  std::vector<std::string> list;
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) return NewError(fmt::format("json: {} must be a list of strings", korvalin::GoQuote(key)));
    list.emplace_back(e.get_string());
  }
  out = std::move(list);
  return Error();
}

// An absent list writes no key and an empty one writes [], the difference ReadStrings needs to
// restore both.
void WriteStrings(json::object& o, std::string_view key, const OptionalStrings& list) {
  if (!list) return;
  json::array a;
  for (const auto& s : *list) a.emplace_back(s);
  o[key] = std::move(a);
}

// Updates the nested filter in place, so keys missing from the nested object keep their values
// there too. When no object was read, the filter is left alone.
Error SubFilter(const json::object& o, std::string_view key, auto& filter) {
  const json::object* sub = nullptr;
  KV_TRY(korvalin::json::ReadObject(o, key, sub));
  if (sub) return filter.UpdateFromJSON(*sub);
  return Error();
}

// The fields EventFilter and RoomEventFilter share, in their JSON order.
template <class F>
void WriteEventFields(json::object& o, const F& f) {
  // Zero is left out, so reading the result over a filter whose limit is 20 leaves 20.
  if (f.Limit != 0) o["limit"] = f.Limit;
  WriteStrings(o, "not_senders", f.NotSenders);
  WriteStrings(o, "not_types", f.NotTypes);
  WriteStrings(o, "senders", f.Senders);
  WriteStrings(o, "types", f.Types);
}

// Fields are assigned as they are read: {"limit":5,"types":[1]} fails at types with Limit already
// set to 5.
template <class F>
Error ReadEventFields(const json::object& o, F& f) {
  KV_TRY(ReadInt(o, "limit", f.Limit));
  KV_TRY(ReadStrings(o, "not_senders", f.NotSenders));
  KV_TRY(ReadStrings(o, "not_types", f.NotTypes));
  KV_TRY(ReadStrings(o, "senders", f.Senders));
  KV_TRY(ReadStrings(o, "types", f.Types));
  return Error();
}

// The pointer goes into v, so v must outlive its use.
Result<const json::object*> Obj(const json::value& v) {
  if (!v.is_object()) return NewError("json: filter must be a JSON object");
  return &v.get_object();
}

}  // namespace

json::object EventFilter::ToJSON() const {
  json::object o;
  WriteEventFields(o, *this);
  return o;
}

Error EventFilter::UpdateFromJSON(const json::value& v) {
  KV_ASSIGN_OR_RETURN(const json::object* o, Obj(v));
  return ReadEventFields(*o, *this);
}

json::object RoomEventFilter::ToJSON() const {
  json::object o;
  WriteEventFields(o, *this);
  if (LazyLoadMembers) o["lazy_load_members"] = true;
  if (IncludeRedundantMembers) o["include_redundant_members"] = true;
  WriteStrings(o, "not_rooms", NotRooms);
  WriteStrings(o, "rooms", Rooms);
  // Tests whether a value is set, not the value itself, so a set false is written too.
  if (ContainsURL) o["contains_url"] = *ContainsURL;
  return o;
}

Error RoomEventFilter::UpdateFromJSON(const json::value& v) {
  KV_ASSIGN_OR_RETURN(const json::object* o, Obj(v));
  KV_TRY(ReadEventFields(*o, *this));
  KV_TRY(korvalin::json::ReadBool(*o, "lazy_load_members", LazyLoadMembers));
  KV_TRY(korvalin::json::ReadBool(*o, "include_redundant_members", IncludeRedundantMembers));
  KV_TRY(ReadStrings(*o, "not_rooms", NotRooms));
  KV_TRY(ReadStrings(*o, "rooms", Rooms));
  if (const json::value* c = o->if_contains("contains_url")) {
    if (c->is_null()) {
      // Null makes the field unset, which is distinct from false.
      ContainsURL.reset();
    } else if (c->is_bool()) {
      ContainsURL = c->get_bool();
    } else {
      return NewError("json: \"contains_url\" must be a boolean");
    }
  }
  return Error();
}

json::object RoomFilter::ToJSON() const {
  json::object o;
  WriteStrings(o, "not_rooms", NotRooms);
  WriteStrings(o, "rooms", Rooms);
  // Nested filters are written even when nothing is set in them, as {}.
  o["ephemeral"] = Ephemeral.ToJSON();
  if (IncludeLeave) o["include_leave"] = true;
  o["state"] = State.ToJSON();
  o["timeline"] = Timeline.ToJSON();
  o["account_data"] = AccountData.ToJSON();
  return o;
}

Error RoomFilter::UpdateFromJSON(const json::value& v) {
  KV_ASSIGN_OR_RETURN(const json::object* o, Obj(v));
  KV_TRY(ReadStrings(*o, "not_rooms", NotRooms));
  KV_TRY(ReadStrings(*o, "rooms", Rooms));
  KV_TRY(SubFilter(*o, "ephemeral", Ephemeral));
  KV_TRY(korvalin::json::ReadBool(*o, "include_leave", IncludeLeave));
  KV_TRY(SubFilter(*o, "state", State));
  KV_TRY(SubFilter(*o, "timeline", Timeline));
  KV_TRY(SubFilter(*o, "account_data", AccountData));
  return Error();
}

json::object Filter::ToJSON() const {
  json::object o;
  WriteStrings(o, "event_fields", EventFields);
  if (!EventFormat.empty()) o["event_format"] = EventFormat;
  o["presence"] = Presence.ToJSON();
  o["account_data"] = AccountData.ToJSON();
  o["room"] = Room.ToJSON();
  return o;
}

Error Filter::UpdateFromJSON(const json::value& v) {
  KV_ASSIGN_OR_RETURN(const json::object* o, Obj(v));
  KV_TRY(ReadStrings(*o, "event_fields", EventFields));
  KV_TRY(korvalin::json::ReadString(*o, "event_format", EventFormat));
  KV_TRY(SubFilter(*o, "presence", Presence));
  KV_TRY(SubFilter(*o, "account_data", AccountData));
  KV_TRY(SubFilter(*o, "room", Room));
  return Error();
}

Error Filter::Validate() const {
  if (EventFormat != "" && EventFormat != "client" && EventFormat != "federation") {
    return NewError("Bad event_format value. Must be one of [\"client\", \"federation\"]");
  }
  return Error();
}

Filter DefaultFilter() {
  Filter f;
  f.EventFormat = "client";
  f.Presence.Limit = 20;
  f.AccountData.Limit = 20;
  f.Room.Ephemeral.Limit = 20;
  f.Room.Timeline.Limit = 20;
  f.Room.AccountData.Limit = 20;
  // The largest value ReadInt accepts, so this limit survives being written and read back.
  f.Room.State.Limit = 2147483647;
  return f;
}

}  // namespace hollowmere
