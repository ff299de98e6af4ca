#pragma once
// The body of an event-relationships request, from a local user or from
// another server.

#include <cstdint>
#include <string>
#include <string_view>

#include "hollowmere/msctypes.h"
#include "internal/errors.h"
#include "setup/config/config.h"

namespace korvalin::mscs::msc2836 {

struct EventRelationshipRequest {
  std::string EventID;             // "event_id": where the walk starts
  std::string RoomID;              // "room_id": the room answered events are in; empty: the start event's
  int64_t MaxDepth = 3;            // "max_depth": the start event's children are level 1
  int64_t MaxBreadth = 10;         // "max_breadth": children followed per event; negative: all
  int64_t Limit = 100;             // "limit": events answered
  bool DepthFirst = false;         // "depth_first"
  bool RecentFirst = true;         // "recent_first": children newest first
  bool IncludeParent = false;      // "include_parent"
  bool IncludeChildren = false;    // "include_children"
  std::string Direction = "down";  // "direction": "down" to children, anything else to parents
  std::string Batch;               // "batch": accepted and not used

  // The defaults of the table above on every member except the IDs and
  // the batch.
  void Defaults();
  // Lowers what goes beyond the caps: depth and limit to at most theirs
  // (and at least -1, which means the same as any negative value), breadth
  // to at most its cap, a negative breadth ("all") to the cap.
  void Cap(const config::MSC2836Limits& limits);
  // The form sent to another server for the event.
  hollowmere::MSC2836EventRelationshipsRequest Forwarded(const std::string& eventID) const;
};

// Reads the first JSON value of body over a request with the defaults, so
// an absent key keeps its default. Fails with the reader's text ("EOF" for
// an empty body).
Result<EventRelationshipRequest> NewEventRelationshipRequest(std::string_view body);

}  // namespace korvalin::mscs::msc2836
