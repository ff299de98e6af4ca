#pragma once
// Events handed to the room server for processing.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "hollowmere/event.h"
#include "internal/errors.h"
#include "roomserver/api/api.h"
#include "roomserver/api/json.h"

namespace korvalin::roomserver::api {

// How an input event is treated.
enum class Kind : int64_t {
  // Stored and authorised against its own auth events only; the room's
  // front and current state do not move.
  KindOutlier = 1,
  // At the front of the room: state is computed, the forward extremities
  // and memberships move, and a "new_room_event" is written.
  KindNew = 2,
  // An earlier (backfilled) event, stored with the state before it and
  // written as an "old_room_event".
  KindOld = 3,
};
inline constexpr Kind KindOutlier = Kind::KindOutlier;
inline constexpr Kind KindNew = Kind::KindNew;
inline constexpr Kind KindOld = Kind::KindOld;

struct InputRoomEvent {
  api::Kind Kind{};  // 0 until set: no kind
  std::optional<hollowmere::HeaderedEvent> Event;
  std::vector<std::string> AuthEventIDs;
  // The event comes with the complete room state before it.
  bool HasState = false;
  std::vector<std::string> StateEventIDs;
  // When not empty, the server name to send the new event out under.
  std::string SendAsServer;
  std::optional<api::TransactionID> TransactionID;

  static auto JSONFields() {
    return std::tuple{Field("kind", &InputRoomEvent::Kind),
                      Field("event", &InputRoomEvent::Event),
                      Field("auth_event_ids", &InputRoomEvent::AuthEventIDs),
                      Field("has_state", &InputRoomEvent::HasState),
                      Field("state_event_ids", &InputRoomEvent::StateEventIDs),
                      Field("send_as_server", &InputRoomEvent::SendAsServer),
                      Field("transaction_id", &InputRoomEvent::TransactionID)};
  }
};

struct InputRoomEventsRequest {
  std::vector<InputRoomEvent> InputRoomEvents;

  static auto JSONFields() { return std::tuple{Field("input_room_events", &InputRoomEventsRequest::InputRoomEvents)}; }
};

struct InputRoomEventsResponse {
  // Empty on success.
  std::string ErrMsg;
  // The failure was a refusal by the authorisation rules.
  bool NotAllowed = false;

  // Nil on success; a hollowmere::NotAllowed carrying ErrMsg for a refusal,
  // so callers can tell it apart; otherwise a plain error.
  korvalin::Error Err() const;

  static auto JSONFields() {
    return std::tuple{Field("ErrMsg", &InputRoomEventsResponse::ErrMsg),
                      Field("NotAllowed", &InputRoomEventsResponse::NotAllowed)};
  }
};

}  // namespace korvalin::roomserver::api
