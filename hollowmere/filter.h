#pragma once
// Client sync filters. Every list is optional: an absent list sets no
// condition, while a present empty one is kept as given.

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "hollowmere/identifiers.h"

namespace hollowmere {

using OptionalStrings = std::optional<std::vector<std::string>>;

struct EventFilter {
  int Limit = 0;               // "limit"
  OptionalStrings NotSenders;  // "not_senders"
  OptionalStrings NotTypes;    // "not_types"
  OptionalStrings Senders;     // "senders"
  OptionalStrings Types;       // "types"

  boost::json::object ToJSON() const;
  // Decodes over the current values: keys the JSON does not name stay.
  Error UpdateFromJSON(const boost::json::value& v);
};

struct RoomEventFilter {
  int Limit = 0;                         // "limit"
  OptionalStrings NotSenders;            // "not_senders"
  OptionalStrings NotTypes;              // "not_types"
  OptionalStrings Senders;               // "senders"
  OptionalStrings Types;                 // "types"
  bool LazyLoadMembers = false;          // "lazy_load_members"
  bool IncludeRedundantMembers = false;  // "include_redundant_members"
  OptionalStrings NotRooms;              // "not_rooms"
  OptionalStrings Rooms;                 // "rooms"
  std::optional<bool> ContainsURL;       // "contains_url"

  boost::json::object ToJSON() const;
  Error UpdateFromJSON(const boost::json::value& v);
};

using StateFilter = RoomEventFilter;

struct RoomFilter {
  OptionalStrings NotRooms;     // "not_rooms"
  OptionalStrings Rooms;        // "rooms"
  RoomEventFilter Ephemeral;    // "ephemeral"
  bool IncludeLeave = false;    // "include_leave"
  StateFilter State;            // "state"
  RoomEventFilter Timeline;     // "timeline"
  RoomEventFilter AccountData;  // "account_data"

  boost::json::object ToJSON() const;
  Error UpdateFromJSON(const boost::json::value& v);
};

struct Filter {
  OptionalStrings EventFields;  // "event_fields"
  std::string EventFormat;      // "event_format"
  EventFilter Presence;         // "presence"
  EventFilter AccountData;      // "account_data"
  RoomFilter Room;              // "room"

  boost::json::object ToJSON() const;
  Error UpdateFromJSON(const boost::json::value& v);
  // Refuses an event_format other than "", "client" and "federation".
  Error Validate() const;
};

// Event format "client"; limit 20 on presence, account data, room
// ephemeral, room timeline and room account data; room state limit
// 2147483647; every list absent.
Filter DefaultFilter();

}  // namespace hollowmere
