/*
 * Encodes and decodes by hand the two envelopes whose answer can be parsed only once a room
 * version is known. Both readers therefore take the plain fields and the version first and the
 * answer last. They refuse anything but an object, leave missing fields at their defaults and stop
 * at the first field that fails to decode.
 */
#include "federationsender/inthttp/envelopes.h"

namespace korvalin::federationsender::inthttp {

boost::json::value lookupState::ToJSON() const {
  boost::json::object o{{"S", S}, {"RoomID", RoomID}, {"EventID", EventID}, {"RoomVersion", RoomVersion.str()}};
  // An empty answer is written as null, so the key is there in a request too.
  o["Res"] = Res ? Res->ToJSON() : boost::json::value(nullptr);
  o["Err"] = eventutil::ToJSON(Err);
  return o;
}

Result<lookupState> lookupState::FromJSON(const boost::json::value& v) {
  if (!v.is_object()) return NewError("json: lookupState must be an object");
  lookupState out;
  const auto& o = v.get_object();
  // Pairs each key with the address of its member, so that one loop body decodes all three
  // strings.
  for (auto [key, field] :
       {std::pair{"S", &out.S}, std::pair{"RoomID", &out.RoomID}, std::pair{"EventID", &out.EventID}}) {
    if (const auto* f = o.if_contains(key)) KV_TRY(eventutil::DecodeJSONInto(*f, *field, key));
  }
  if (const auto* f = o.if_contains("RoomVersion"))
    KV_TRY(eventutil::DecodeJSONInto(*f, out.RoomVersion, "RoomVersion"));
  if (const auto* f = o.if_contains("Err")) KV_TRY(eventutil::DecodeJSONInto(*f, out.Err, "Err"));
  // Has to stay below the RoomVersion step, because the parser is given out.RoomVersion. A missing
  // or null Res leaves the optional empty, which the client reports as an empty reply.
  if (const auto* f = o.if_contains("Res"); f && !f->is_null()) {
    KV_ASSIGN_OR_RETURN(out.Res, hollowmere::RespState::FromJSON(*f, out.RoomVersion));
  }
  return out;
}

boost::json::value eventRelationships::ToJSON() const {
  boost::json::object o{{"S", S}, {"Req", Req.ToJSON()}, {"RoomVer", RoomVer.str()}, {"Res", Res.ToJSON()}};
  o["Err"] = eventutil::ToJSON(Err);
  return o;
}

Result<eventRelationships> eventRelationships::FromJSON(const boost::json::value& v) {
  if (!v.is_object()) return NewError("json: eventRelationships must be an object");
  eventRelationships out;
  const auto& o = v.get_object();
  if (const auto* f = o.if_contains("S")) KV_TRY(eventutil::DecodeJSONInto(*f, out.S, "S"));
  if (const auto* f = o.if_contains("Req")) KV_TRY(eventutil::DecodeJSONInto(*f, out.Req, "Req"));
  if (const auto* f = o.if_contains("RoomVer")) KV_TRY(eventutil::DecodeJSONInto(*f, out.RoomVer, "RoomVer"));
  if (const auto* f = o.if_contains("Err")) KV_TRY(eventutil::DecodeJSONInto(*f, out.Err, "Err"));
  // Also bound to come after RoomVer. A missing or null Res is no error here and leaves the
  // default answer in place.
  if (const auto* f = o.if_contains("Res"); f && !f->is_null()) {
    KV_ASSIGN_OR_RETURN(out.Res, hollowmere::MSC2836EventRelationshipsResponse::FromJSON(*f, out.RoomVer));
  }
  return out;
}

}  // namespace korvalin::federationsender::inthttp
