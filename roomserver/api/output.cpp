/*
 * Turns an output message into a JSON value or JSON text and back, and assembles the added state
 * events of a new room event. The three conversions walk one shared list of keys and members, so
 * they agree on names and order. Encoding leaves unset payloads out, and decoding leaves a payload
 * unset when its key is absent.
 */
#include "roomserver/api/output.h"

#include <algorithm>
#include <string>
#include <utility>

namespace korvalin::roomserver::api {

namespace {

// The payload members in declared order, with their keys.
auto PayloadFields() {
  using R = OutputEvent;
  // A payload added to OutputEvent must be listed here too, or it is neither written nor read.
  return std::tuple{Field("new_room_event", &R::NewRoomEvent),     Field("old_room_event", &R::OldRoomEvent),
                    Field("new_invite_event", &R::NewInviteEvent), Field("retire_invite_event", &R::RetireInviteEvent),
                    Field("redacted_event", &R::RedactedEvent),    Field("new_peek", &R::NewPeek),
                    Field("new_inbound_peek", &R::NewInboundPeek), Field("retire_peek", &R::RetirePeek)};
}

}  // namespace

std::vector<hollowmere::HeaderedEvent> OutputNewRoomEvent::AddsState() const {
  std::vector<hollowmere::HeaderedEvent> out = AddStateEvents;
  // An Event that holds nothing is skipped before its ID is asked for.
  if (Event.EventRef() && std::find(AddsStateEventIDs.begin(), AddsStateEventIDs.end(), Event.EventRef().EventID()) !=
                              AddsStateEventIDs.end()) {
    out.push_back(Event);
  }
  return out;
}

boost::json::value OutputEvent::ToJSON() const {
  boost::json::object out;
  out["type"] = Type;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& payload = this->*(field.member);
          if (payload) EncodeJSONInto(out[field.key], payload);
        };
        (one(f), ...);
      },
      PayloadFields());
  return out;
}

std::string OutputEvent::ToJSONText() const {
  std::string out = "{";
  bool first = true;
  AppendJSONMember(out, first, "type", Type);
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          if (const auto& payload = this->*(field.member)) AppendJSONMember(out, first, field.key, payload);
        };
        (one(f), ...);
      },
      PayloadFields());
  out += '}';
  return out;
}

Result<OutputEvent> OutputEvent::FromJSON(const boost::json::value& v) {
  const auto* obj = v.if_object();
  if (!obj) return NewError("json: output event must be an object");
  OutputEvent ev;
  // Without a "type" key Type stays empty, which is not an error.
  if (const auto* t = obj->if_contains("type")) KV_TRY(DecodeJSONInto(*t, ev.Type, "type"));
  Error err;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          // The fold over the fields cannot be broken off, so after a failure the remaining ones
          // return here and the first error is kept.
          if (err) return;
          if (const auto* p = obj->if_contains(field.key)) err = DecodeJSONInto(*p, ev.*(field.member), field.key);
        };
        (one(f), ...);
      },
      PayloadFields());
  if (err) return err;
  return ev;
}

}  // namespace korvalin::roomserver::api
