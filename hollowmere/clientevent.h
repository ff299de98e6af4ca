#pragma once
// The forms in which events reach clients and application services, and the
// stripped state sent with invites.

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "hollowmere/event.h"

namespace hollowmere {

enum class EventFormat : int {
  // Every key, "room_id" included.
  FormatAll = 0,
  // The sync form: no "room_id".
  FormatSync = 1,
};
inline constexpr EventFormat FormatAll = EventFormat::FormatAll;
inline constexpr EventFormat FormatSync = EventFormat::FormatSync;

// JSON keys "content", "event_id", "origin_server_ts", "room_id", "sender",
// "state_key" (when the event has one), "type", "unsigned", "redacts"; keys
// other than "content" and "type" are left out when empty.
struct ClientEvent {
  std::string Content = "{}";  // raw JSON
  std::string EventID;
  Timestamp OriginServerTS = 0;
  std::string RoomID;
  std::string Sender;
  std::optional<std::string> StateKey;
  std::string Type;
  std::string Unsigned;  // raw JSON, empty when none
  std::string Redacts;

  boost::json::value ToJSON() const;
  static Result<ClientEvent> FromJSON(const boost::json::value& v);
};

ClientEvent ToClientEvent(const Event& ev, EventFormat format);
std::vector<ClientEvent> ToClientEvents(const std::vector<Event>& events, EventFormat format);
ClientEvent HeaderedToClientEvent(const HeaderedEvent& ev, EventFormat format);
std::vector<ClientEvent> HeaderedToClientEvents(const std::vector<HeaderedEvent>& events, EventFormat format);
// A JSON array of client events (never null).
boost::json::value ClientEventsToJSON(const std::vector<ClientEvent>& events);

// The body of a transaction pushed to an application service: "events".
struct ApplicationServiceTransaction {
  std::vector<ClientEvent> Events;
  boost::json::value ToJSON() const;
};

// A stripped state event: "content", "state_key", "type", "sender".
struct InviteV2StrippedState {
  std::string Content = "{}";  // raw JSON
  std::string StateKey;
  std::string Type;
  std::string Sender;

  boost::json::value ToJSON() const;
  static Result<InviteV2StrippedState> FromJSON(const boost::json::value& v);
};
InviteV2StrippedState NewInviteV2StrippedState(const Event& ev);

}  // namespace hollowmere
