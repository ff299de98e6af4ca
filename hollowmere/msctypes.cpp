/*
 * Converts the federation records declared in the header to and from JSON. Writing goes through
 * each type's JSONFields table, so a member missing from that table is not written. Reading
 * returns a Result, with an error in place of a half-filled record. The event relationships answer
 * differs from the others: its events are read under a room version that the caller supplies.
 */
#include "hollowmere/msctypes.h"

#include "hollowmere/detail.h"
#include "internal/goformat.h"

namespace hollowmere {

namespace json = boost::json;
json::value MSC2836EventRelationshipsRequest::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

Result<MSC2836EventRelationshipsRequest> MSC2836EventRelationshipsRequest::FromJSON(const json::value& v) {
  return detail::ReadRecord<MSC2836EventRelationshipsRequest>(v, "an event relationships request");
}

json::value MSC2836EventRelationshipsResponse::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

Result<MSC2836EventRelationshipsResponse> MSC2836EventRelationshipsResponse::FromJSON(
    const json::value& v, const hollowmere::RoomVersion& roomVersion) {
  // An unsupported version fails here, before the value of the answer is looked at.
  if (auto d = roomVersion.Description(); !d.ok()) return d.error();
  using R = MSC2836EventRelationshipsResponse;
  // The two event lists are named apart from the plain fields because their entries need
  // roomVersion to be read.
  KV_ASSIGN_OR_RETURN(R out, detail::ReadAnswer<R>(v, "an event relationships answer", roomVersion,
                                                   {{"events", &R::Events}, {"auth_chain", &R::AuthChain}}));
  // The JSON fields do not include the version, so it is set by hand.
  out.RoomVersion = roomVersion;
  return out;
}

json::value MSC2946SpacesRequest::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

Result<MSC2946SpacesRequest> MSC2946SpacesRequest::FromJSON(const json::value& v) {
  return detail::ReadRecord<MSC2946SpacesRequest>(v, "a spaces request");
}

json::value MSC2946Room::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

Result<MSC2946Room> MSC2946Room::FromJSON(const json::value& v) {
  return detail::ReadRecord<MSC2946Room>(v, "a public room");
}

json::value MSC2946StrippedEvent::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

Result<MSC2946StrippedEvent> MSC2946StrippedEvent::FromJSON(const json::value& v) {
  return detail::ReadRecord<MSC2946StrippedEvent>(v, "a stripped event");
}

json::value MSC2946SpacesResponse::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

Result<MSC2946SpacesResponse> MSC2946SpacesResponse::FromJSON(const json::value& v) {
  return detail::ReadRecord<MSC2946SpacesResponse>(v, "a spaces answer");
}

}  // namespace hollowmere
