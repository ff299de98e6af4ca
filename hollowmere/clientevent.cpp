/*
 * Turns events into the JSON that clients and application services receive, and reads that JSON
 * back. ToClientEvent copies an Event into a plain ClientEvent record, whose content and unsigned
 * parts stay raw JSON text until ToJSON parses them into the output tree. FromJSON goes the other
 * way, encoding those two parts back to text, and stops at the first key it can't accept. The list
 * and headered variants all funnel into the single-event conversion, so the rule on which fields a
 * format carries lives in one place.
 */
#include "hollowmere/clientevent.h"

#include "hollowmere/detail.h"

namespace hollowmere {

namespace json = boost::json;
using korvalin::NewError;

namespace {
// Text that does not parse becomes an empty object rather than an error, because the ToJSON
// callers have no way to report failure.
json::value ParseRaw(const std::string& raw) {
  JSONParseOptions opts;
  opts.strict_numbers = false;
  auto v = ParseJSON(raw, opts);
  return v.ok() ? std::move(*v) : json::value(json::object());
}
}  // namespace

json::value ClientEvent::ToJSON() const {
  json::object o;
  o["content"] = ParseRaw(Content.empty() ? "{}" : Content);
  if (!EventID.empty()) o["event_id"] = EventID;
  // Zero doubles as "not set", so an event stamped exactly 0 is written without the key.
  if (OriginServerTS != 0) o["origin_server_ts"] = OriginServerTS;
  if (!RoomID.empty()) o["room_id"] = RoomID;
  if (!Sender.empty()) o["sender"] = Sender;
  // Tests presence, not emptiness: a state event with the key "" must still show it, or it would
  // read as a non-state event.
  if (StateKey) o["state_key"] = *StateKey;
  o["type"] = Type;
  if (!Unsigned.empty()) o["unsigned"] = ParseRaw(Unsigned);
  if (!Redacts.empty()) o["redacts"] = Redacts;
  return o;
}

Result<ClientEvent> ClientEvent::FromJSON(const json::value& v) {
  const json::object* o = v.if_object();
  if (!o) return NewError("hollowmere: client event must be a JSON object");
  ClientEvent ev;
  // A null is treated like a missing key, so Content keeps its default "{}".
  if (const json::value* c = o->if_contains("content"); c && !c->is_null()) {
    KV_ASSIGN_OR_RETURN(ev.Content, EncodeCanonicalJSON(*c, false));
  }
  KV_TRY(korvalin::json::ReadString(*o, "event_id", ev.EventID));
  if (const json::value* ts = o->if_contains("origin_server_ts"); ts && !ts->is_null()) {
    // Boost.JSON holds parsed integers as int64 when they fit and as uint64 above that, so both
    // kinds are accepted. A negative number, or a double such as 42.0, falls through to the error.
    if (ts->is_int64() && ts->get_int64() >= 0) {
      ev.OriginServerTS = static_cast<Timestamp>(ts->get_int64());
    } else if (ts->is_uint64()) {
      ev.OriginServerTS = ts->get_uint64();
    } else {
      return NewError("json: \"origin_server_ts\" must be a non-negative integer");
    }
  }
  KV_TRY(korvalin::json::ReadString(*o, "room_id", ev.RoomID));
  KV_TRY(korvalin::json::ReadString(*o, "sender", ev.Sender));
  if (const json::value* sk = o->if_contains("state_key"); sk && !sk->is_null()) {
    if (!sk->is_string()) return NewError("json: \"state_key\" must be a string");
    ev.StateKey = std::string(sk->get_string());
  }
  KV_TRY(korvalin::json::ReadString(*o, "type", ev.Type));
  if (const json::value* u = o->if_contains("unsigned"); u && !u->is_null()) {
    KV_ASSIGN_OR_RETURN(ev.Unsigned, EncodeCanonicalJSON(*u, false));
  }
  KV_TRY(korvalin::json::ReadString(*o, "redacts", ev.Redacts));
  return ev;
}

ClientEvent ToClientEvent(const Event& ev, EventFormat format) {
  ClientEvent ce;
  ce.Content = ev.Content();
  ce.EventID = ev.EventID();
  ce.OriginServerTS = ev.OriginServerTS();
  // Leaving RoomID empty is what drops "room_id" later, since ToJSON skips empty strings.
  if (format == FormatAll) ce.RoomID = ev.RoomID();
  ce.Sender = ev.Sender();
  ce.StateKey = ev.StateKey();
  ce.Type = ev.Type();
  ce.Unsigned = ev.Unsigned();
  ce.Redacts = ev.Redacts();
  return ce;
}

std::vector<ClientEvent> ToClientEvents(const std::vector<Event>& events, EventFormat format) {
  std::vector<ClientEvent> out;
  out.reserve(events.size());
  for (const auto& ev : events) out.push_back(ToClientEvent(ev, format));
  return out;
}

ClientEvent HeaderedToClientEvent(const HeaderedEvent& ev, EventFormat format) {
  return ToClientEvent(ev.Unwrap(), format);
}

std::vector<ClientEvent> HeaderedToClientEvents(const std::vector<HeaderedEvent>& events, EventFormat format) {
  std::vector<ClientEvent> out;
  out.reserve(events.size());
  for (const auto& ev : events) out.push_back(HeaderedToClientEvent(ev, format));
  return out;
}

json::value ClientEventsToJSON(const std::vector<ClientEvent>& events) {
  json::array a;
  a.reserve(events.size());
  for (const auto& e : events) a.push_back(e.ToJSON());
  return a;
}

json::value ApplicationServiceTransaction::ToJSON() const {
  return json::object{{"events", ClientEventsToJSON(Events)}};
}

// Unlike ClientEvent, all four keys are written even when their strings are empty.
json::value InviteV2StrippedState::ToJSON() const {
  return json::object{{"content", ParseRaw(Content.empty() ? "{}" : Content)},
                      {"state_key", StateKey},
                      {"type", Type},
                      {"sender", Sender}};
}

Result<InviteV2StrippedState> InviteV2StrippedState::FromJSON(const json::value& v) {
  const json::object* o = v.if_object();
  if (!o) return NewError("hollowmere: stripped state must be a JSON object");
  InviteV2StrippedState s;
  if (const json::value* c = o->if_contains("content"); c && !c->is_null()) {
    KV_ASSIGN_OR_RETURN(s.Content, EncodeCanonicalJSON(*c, false));
  }
  KV_TRY(korvalin::json::ReadString(*o, "state_key", s.StateKey));
  KV_TRY(korvalin::json::ReadString(*o, "type", s.Type));
  KV_TRY(korvalin::json::ReadString(*o, "sender", s.Sender));
  return s;
}

InviteV2StrippedState NewInviteV2StrippedState(const Event& ev) {
  InviteV2StrippedState s;
  s.Content = ev.Content();
  // StateKey is a plain string here, so an event without a state key ends up the same as one whose
  // key is "".
  s.StateKey = ev.StateKey().value_or("");
  s.Type = ev.Type();
  s.Sender = ev.Sender();
  return s;
}

}  // namespace hollowmere
