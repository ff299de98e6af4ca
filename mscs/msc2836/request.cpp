/*
 * Turns a JSON body into a request, bounds its numbers by the configured limits and builds the
 * form passed on to other servers. The steps belong in that order: parsing accepts any 64-bit
 * number, and Forwarded narrows to int, which relies on Cap having run.
 */
#include "mscs/msc2836/request.h"

#include <algorithm>
#include <boost/json.hpp>

#include "internal/json/reader.h"

namespace korvalin::mscs::msc2836 {

void EventRelationshipRequest::Defaults() {
  Limit = 100;
  MaxBreadth = 10;
  MaxDepth = 3;
  DepthFirst = false;
  RecentFirst = true;
  IncludeParent = false;
  IncludeChildren = false;
  Direction = "down";
}

void EventRelationshipRequest::Cap(const config::MSC2836Limits& limits) {
  // With a cap of 10, a depth of 50 becomes 10 and -7 becomes -1. std::clamp needs the cap itself
  // to be at least -1.
  MaxDepth = std::clamp<int64_t>(MaxDepth, -1, limits.MaxDepth);
  Limit = std::clamp<int64_t>(Limit, -1, limits.MaxLimit);
  // With a cap of 20, -1 becomes 20 and 0 stays 0.
  MaxBreadth = MaxBreadth < 0 ? limits.MaxBreadth : std::min<int64_t>(MaxBreadth, limits.MaxBreadth);
}

hollowmere::MSC2836EventRelationshipsRequest EventRelationshipRequest::Forwarded(const std::string& eventID) const {
  // Capped values fit.
  hollowmere::MSC2836EventRelationshipsRequest r;
  r.EventID = eventID;
  r.MaxDepth = static_cast<int>(MaxDepth);
  r.MaxBreadth = static_cast<int>(MaxBreadth);
  r.Limit = static_cast<int>(Limit);
  r.DepthFirst = DepthFirst;
  r.RecentFirst = RecentFirst;
  r.Direction = Direction;
  return r;
}

Result<EventRelationshipRequest> NewEventRelationshipRequest(std::string_view body) {
  boost::system::error_code ec;
  boost::json::stream_parser p;
  p.write_some(body.data(), body.size(), ec);
  // The parser stops after the first value and leaves what follows unread. If it is not done,
  // finish either completes a bare number or reports a body that was cut off.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) {
    const bool blank = std::all_of(body.begin(), body.end(), [](char c) { return std::isspace(uint8_t(c)) != 0; });
    return NewError(blank ? std::string("EOF") : ec.message());
  }
  boost::json::value v = p.release();
  EventRelationshipRequest r;
  json::ObjectReader rd(v, json::Dialect::kClientBody);
  rd.String("event_id", &r.EventID)
      .String("room_id", &r.RoomID)
      .Int("max_depth", &r.MaxDepth)
      .Int("max_breadth", &r.MaxBreadth)
      .Int("limit", &r.Limit)
      .Bool("depth_first", &r.DepthFirst)
      .Bool("recent_first", &r.RecentFirst)
      .Bool("include_parent", &r.IncludeParent)
      .Bool("include_children", &r.IncludeChildren)
      .String("direction", &r.Direction)
      .String("batch", &r.Batch);
  if (rd.Err()) return rd.Err();
  return r;
}

}  // namespace korvalin::mscs::msc2836
