#pragma once
// Federation records of the two experimental features: event
// relationships (threads) and the spaces summary.

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "hollowmere/canonicaljson.h"
#include "hollowmere/event.h"
#include "hollowmere/federationtypes.h"
#include "internal/json/record.h"

namespace hollowmere {

// Every member is written on every request.
struct MSC2836EventRelationshipsRequest {
  std::string EventID;           // "event_id"
  int MaxDepth = 0;              // "max_depth"
  int MaxBreadth = 0;            // "max_breadth"
  int Limit = 0;                 // "limit"
  bool DepthFirst = false;       // "depth_first"
  bool RecentFirst = false;      // "recent_first"
  bool IncludeParent = false;    // "include_parent"
  bool IncludeChildren = false;  // "include_children"
  std::string Direction;         // "direction"
  std::string Batch;             // "batch"
  bool AutoJoin = false;         // "auto_join"

  static constexpr auto JSONFields() {
    using korvalin::json::Field;
    using R = MSC2836EventRelationshipsRequest;
    return std::make_tuple(
        Field("event_id", &R::EventID), Field("max_depth", &R::MaxDepth), Field("max_breadth", &R::MaxBreadth),
        Field("limit", &R::Limit), Field("depth_first", &R::DepthFirst), Field("recent_first", &R::RecentFirst),
        Field("include_parent", &R::IncludeParent), Field("include_children", &R::IncludeChildren),
        Field("direction", &R::Direction), Field("batch", &R::Batch), Field("auto_join", &R::AutoJoin));
  }
  boost::json::value ToJSON() const;
  static Result<MSC2836EventRelationshipsRequest> FromJSON(const boost::json::value& v);
};

struct MSC2836EventRelationshipsResponse {
  std::vector<Event> Events;            // "events"
  std::string NextBatch;                // "next_batch"
  bool Limited = false;                 // "limited"
  std::vector<Event> AuthChain;         // "auth_chain"
  hollowmere::RoomVersion RoomVersion;  // read for, not written

  static constexpr auto JSONFields() {
    using korvalin::json::WrittenField;
    using R = MSC2836EventRelationshipsResponse;
    return std::make_tuple(
        WrittenField<EventsText>("events", &R::Events), korvalin::json::Field("next_batch", &R::NextBatch),
        korvalin::json::Field("limited", &R::Limited), WrittenField<EventsText>("auth_chain", &R::AuthChain));
  }
  boost::json::value ToJSON() const;
  // Every event read as received from another server; an unsupported
  // version or an entry that does not parse fails the whole answer.
  static Result<MSC2836EventRelationshipsResponse> FromJSON(const boost::json::value& v,
                                                            const hollowmere::RoomVersion& roomVersion);
};

struct MSC2946SpacesRequest {
  std::vector<std::string> ExcludeRooms;  // "exclude_rooms", left out when empty
  int MaxRoomsPerSpace = 0;               // "max_rooms_per_space", left out when 0
  int Limit = 0;                          // "limit"
  std::string Batch;                      // "batch"

  static constexpr auto JSONFields() {
    using korvalin::json::Field;
    using korvalin::json::OmitEmpty;
    using R = MSC2946SpacesRequest;
    return std::make_tuple(OmitEmpty("exclude_rooms", &R::ExcludeRooms),
                           OmitEmpty("max_rooms_per_space", &R::MaxRoomsPerSpace), Field("limit", &R::Limit),
                           Field("batch", &R::Batch));
  }
  boost::json::value ToJSON() const;
  static Result<MSC2946SpacesRequest> FromJSON(const boost::json::value& v);
};

// A room of the spaces summary: the public room members, then "num_refs"
// and "room_type" (left out when empty).
struct MSC2946Room : PublicRoom {
  int NumRefs = 0;
  std::string RoomType;

  static constexpr auto JSONFields() {
    using korvalin::json::Field;
    using korvalin::json::OmitEmpty;
    return std::tuple_cat(PublicRoom::JSONFields(), std::make_tuple(Field("num_refs", &MSC2946Room::NumRefs),
                                                                    OmitEmpty("room_type", &MSC2946Room::RoomType)));
  }
  boost::json::value ToJSON() const;
  static Result<MSC2946Room> FromJSON(const boost::json::value& v);
};

struct MSC2946StrippedEvent {
  std::string Type;      // "type"
  std::string StateKey;  // "state_key"
  std::string Content;   // raw JSON "content"
  std::string Sender;    // "sender"
  std::string RoomID;    // "room_id"

  static constexpr auto JSONFields() {
    using korvalin::json::Field;
    using R = MSC2946StrippedEvent;
    return std::make_tuple(Field("type", &R::Type), Field("state_key", &R::StateKey),
                           korvalin::json::FieldAs<RawJSONText>("content", &R::Content), Field("sender", &R::Sender),
                           Field("room_id", &R::RoomID));
  }
  boost::json::value ToJSON() const;
  static Result<MSC2946StrippedEvent> FromJSON(const boost::json::value& v);
};

struct MSC2946SpacesResponse {
  std::vector<MSC2946Room> Rooms;            // "rooms"
  std::vector<MSC2946StrippedEvent> Events;  // "events"
  std::string NextBatch;                     // "next_batch"

  static constexpr auto JSONFields() {
    using korvalin::json::Field;
    using R = MSC2946SpacesResponse;
    return std::make_tuple(Field("rooms", &R::Rooms), Field("events", &R::Events), Field("next_batch", &R::NextBatch));
  }
  boost::json::value ToJSON() const;
  static Result<MSC2946SpacesResponse> FromJSON(const boost::json::value& v);
};

}  // namespace hollowmere
