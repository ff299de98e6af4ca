#pragma once
// The room server's output messages: what the sync API, the federation
// sender and the application services learn from its output topic.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "hollowmere/event.h"
#include "hollowmere/identifiers.h"
#include "hollowmere/roomversion.h"
#include "roomserver/api/api.h"
#include "roomserver/api/json.h"

namespace korvalin::roomserver::api {

// The kind of an output message; each kind carries exactly its own payload.
using OutputType = std::string;
inline const OutputType OutputTypeNewRoomEvent = "new_room_event";
inline const OutputType OutputTypeOldRoomEvent = "old_room_event";
inline const OutputType OutputTypeNewInviteEvent = "new_invite_event";
inline const OutputType OutputTypeRetireInviteEvent = "retire_invite_event";
inline const OutputType OutputTypeRedactedEvent = "redacted_event";
inline const OutputType OutputTypeNewPeek = "new_peek";
inline const OutputType OutputTypeNewInboundPeek = "new_inbound_peek";
inline const OutputType OutputTypeRetirePeek = "retire_peek";

// A new event at the front of a room.
struct OutputNewRoomEvent {
  hollowmere::HeaderedEvent Event;
  // The event came with its full state, which replaces the room state.
  bool RewritesState = false;
  // The room's forward extremities after the event.
  std::vector<std::string> LatestEventIDs;
  // State events that entered the current state (the event itself among
  // them when it is one).
  std::vector<std::string> AddsStateEventIDs;
  // The events of AddsStateEventIDs other than Event.
  std::vector<hollowmere::HeaderedEvent> AddStateEvents;
  std::vector<std::string> RemovesStateEventIDs;
  // The room's event written to the stream before this one.
  std::string LastSentEventID;
  // Added to and removed from the new current state, these give the state
  // just before the event.
  std::vector<std::string> StateBeforeAddsEventIDs;
  std::vector<std::string> StateBeforeRemovesEventIDs;
  // The server name to send the event out under; empty when it came from
  // another server.
  std::string SendAsServer;
  std::optional<api::TransactionID> TransactionID;

  // Every added state event as an event: AddStateEvents, with Event at the
  // end when its ID is in AddsStateEventIDs.
  std::vector<hollowmere::HeaderedEvent> AddsState() const;

  static auto JSONFields() {
    using R = OutputNewRoomEvent;
    return std::tuple{Field("event", &R::Event),
                      Field("rewrites_state", &R::RewritesState),
                      Field("latest_event_ids", &R::LatestEventIDs),
                      Field("adds_state_event_ids", &R::AddsStateEventIDs),
                      Field("adds_state_events", &R::AddStateEvents),
                      Field("removes_state_event_ids", &R::RemovesStateEventIDs),
                      Field("last_sent_event_id", &R::LastSentEventID),
                      Field("state_before_adds_event_ids", &R::StateBeforeAddsEventIDs),
                      Field("state_before_removes_event_ids", &R::StateBeforeRemovesEventIDs),
                      Field("send_as_server", &R::SendAsServer),
                      Field("transaction_id", &R::TransactionID)};
  }
};

struct OutputOldRoomEvent {
  hollowmere::HeaderedEvent Event;
  static auto JSONFields() { return std::tuple{Field("event", &OutputOldRoomEvent::Event)}; }
};

struct OutputNewInviteEvent {
  hollowmere::RoomVersion RoomVersion;
  // The invite membership event.
  hollowmere::HeaderedEvent Event;
  static auto JSONFields() {
    return std::tuple{Field("room_version", &OutputNewInviteEvent::RoomVersion),
                      Field("event", &OutputNewInviteEvent::Event)};
  }
};

struct OutputRetireInviteEvent {
  // The invite event that is retired.
  std::string EventID;
  // The invited user.
  std::string TargetUserID;
  // The membership event that ended the invite, and its membership.
  std::string RetiredByEventID;
  std::string Membership;
  static auto JSONFields() {
    using R = OutputRetireInviteEvent;
    return std::tuple{Field("EventID", &R::EventID), Field("TargetUserID", &R::TargetUserID),
                      Field("RetiredByEventID", &R::RetiredByEventID), Field("Membership", &R::Membership)};
  }
};

struct OutputRedactedEvent {
  std::string RedactedEventID;
  // The redaction event.
  hollowmere::HeaderedEvent RedactedBecause;
  static auto JSONFields() {
    return std::tuple{Field("RedactedEventID", &OutputRedactedEvent::RedactedEventID),
                      Field("RedactedBecause", &OutputRedactedEvent::RedactedBecause)};
  }
};

// A local device started peeking into a room.
struct OutputNewPeek {
  std::string RoomID;
  std::string UserID;
  std::string DeviceID;
  static auto JSONFields() {
    return std::tuple{Field("RoomID", &OutputNewPeek::RoomID), Field("UserID", &OutputNewPeek::UserID),
                      Field("DeviceID", &OutputNewPeek::DeviceID)};
  }
};

// A remote server started or renewed a peek.
struct OutputNewInboundPeek {
  std::string RoomID;
  std::string PeekID;
  std::string LatestEventID;
  hollowmere::ServerName ServerName;
  int64_t RenewalInterval = 0;
  static auto JSONFields() {
    using R = OutputNewInboundPeek;
    return std::tuple{Field("RoomID", &R::RoomID), Field("PeekID", &R::PeekID),
                      Field("LatestEventID", &R::LatestEventID), Field("ServerName", &R::ServerName),
                      Field("RenewalInterval", &R::RenewalInterval)};
  }
};

// A local device stopped peeking.
struct OutputRetirePeek {
  std::string RoomID;
  std::string UserID;
  std::string DeviceID;
  static auto JSONFields() {
    return std::tuple{Field("RoomID", &OutputRetirePeek::RoomID), Field("UserID", &OutputRetirePeek::UserID),
                      Field("DeviceID", &OutputRetirePeek::DeviceID)};
  }
};

// One output message: "type" and the one payload of that type. Absent
// payloads are left out of the JSON.
struct OutputEvent {
  OutputType Type;
  std::optional<OutputNewRoomEvent> NewRoomEvent;
  std::optional<OutputOldRoomEvent> OldRoomEvent;
  std::optional<OutputNewInviteEvent> NewInviteEvent;
  std::optional<OutputRetireInviteEvent> RetireInviteEvent;
  std::optional<OutputRedactedEvent> RedactedEvent;
  std::optional<OutputNewPeek> NewPeek;
  std::optional<OutputNewInboundPeek> NewInboundPeek;
  std::optional<OutputRetirePeek> RetirePeek;

  boost::json::value ToJSON() const;
  // The text of ToJSON's value, with each event's JSON copied in as it is.
  std::string ToJSONText() const;
  static Result<OutputEvent> FromJSON(const boost::json::value& v);
};

}  // namespace korvalin::roomserver::api
