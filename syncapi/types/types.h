#pragma once
// The positions the sync API hands to clients and stores (stream, log,
// streaming and topology tokens, ranges), the records its store and stream
// providers pass around, and the /sync response.

#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "eduserver/api/output.h"
#include "hollowmere/clientevent.h"
#include "hollowmere/event.h"
#include "internal/errors.h"
#include "internal/json/json.h"
#include "roomserver/api/api.h"

namespace korvalin::syncapi::types {

// A position in one stream; 0 means nothing seen yet.
using StreamPosition = int64_t;

// A position in the partitioned key-change log.
struct LogPosition {
  int32_t Partition = 0;
  int64_t Offset = 0;

  bool IsEmpty() const { return Offset == 0; }
  // Same partition and a greater offset.
  bool IsAfter(const LogPosition& other) const { return Partition == other.Partition && Offset > other.Offset; }
  friend bool operator==(const LogPosition&, const LogPosition&) = default;
};

// A range of one stream. Selections take lower < position <= upper.
struct Range {
  StreamPosition From = 0;
  StreamPosition To = 0;
  bool Backwards = false;

  StreamPosition Low() const { return Backwards ? To : From; }
  StreamPosition High() const { return Backwards ? From : To; }
};

// Where a client stands in every stream: "since" and "next_batch".
struct StreamingToken {
  StreamPosition PDUPosition = 0;
  StreamPosition TypingPosition = 0;
  StreamPosition ReceiptPosition = 0;
  StreamPosition SendToDevicePosition = 0;
  StreamPosition InvitePosition = 0;
  StreamPosition AccountDataPosition = 0;
  LogPosition DeviceListPosition;

  // "s1_2_3_4_5_6", with ".dl-<partition>-<offset>" when the offset is not 0.
  std::string String() const;
  // Any position greater, or the device-list offset greater within the same
  // partition. Not an order: two tokens can each be after the other.
  bool IsAfter(const StreamingToken& other) const;
  bool IsEmpty() const;
  // Raises each position to other's where other's is greater; the device
  // list only within the same partition.
  void ApplyUpdates(const StreamingToken& other);
  StreamingToken WithUpdates(const StreamingToken& other) const;

  friend bool operator==(const StreamingToken&, const StreamingToken&) = default;
};

Result<StreamingToken> NewStreamTokenFromString(std::string_view text);

// A position in a room's history: an event's depth and its stream position.
struct TopologyToken {
  StreamPosition Depth = 0;
  StreamPosition PDUPosition = 0;

  // "t<depth>_<position>"
  std::string String() const;
  // The position just before this one in the room's order (depth, then
  // stream position): the same depth, one stream position back, so that a
  // page ending here leaves the rest of its depth to the next page.
  void Decrement();
  StreamingToken StreamToken() const;

  friend bool operator==(const TopologyToken&, const TopologyToken&) = default;
};

Result<TopologyToken> NewTopologyTokenFromString(std::string_view text);

// The two error values clients may see; nothing here returns them.
extern const Error& ErrInvalidSyncTokenType;  // "Sync token has an unknown prefix (should be either s or t)"
extern const Error& ErrInvalidSyncTokenLen;   // "Sync token has an invalid length"

struct PeekingDevice {
  std::string UserID;
  std::string DeviceID;
  friend auto operator<=>(const PeekingDevice&, const PeekingDevice&) = default;
};

// A device's peek as read back from the store.
struct Peek {
  std::string RoomID;
  bool New = false;
  bool Deleted = false;
};

// What a state event's unsigned section says of the event it replaced.
struct PrevEventRef {
  json::RawJSON PrevContent;  // "prev_content"
  std::string ReplacesState;  // "replaces_state"
  std::string PrevSender;     // "prev_sender"
  boost::json::value ToJSON() const;
};

struct StateDelta {
  std::string RoomID;
  std::vector<hollowmere::HeaderedEvent> StateEvents;
  // "join", "peek", or the user's own new membership ("leave", "ban", …).
  std::string Membership;
  // The membership event's position for a left room, else 0.
  StreamPosition MembershipPos = 0;
};

struct StreamEvent {
  hollowmere::HeaderedEvent Event;
  types::StreamPosition StreamPosition = 0;
  std::optional<roomserver::api::TransactionID> TransactionID;
  bool ExcludeFromSync = false;
};

struct SendToDeviceEvent {
  eduserver::api::SendToDeviceEvent SendToDeviceEvent;
  StreamPosition ID = 0;
  std::string UserID;
  std::string DeviceID;
};

// ---------------------------------------------------------------------------
// The /sync response.

struct Timeline {
  std::vector<hollowmere::ClientEvent> Events;
  bool Limited = false;
  std::optional<TopologyToken> PrevBatch;  // "prev_batch", left out when absent
};

struct JoinResponse {
  std::vector<hollowmere::ClientEvent> State;  // "state": {"events"}
  types::Timeline Timeline;
  std::vector<hollowmere::ClientEvent> Ephemeral;    // "ephemeral": {"events"}
  std::vector<hollowmere::ClientEvent> AccountData;  // "account_data": {"events"}
  boost::json::value ToJSON() const;
};

struct LeaveResponse {
  std::vector<hollowmere::ClientEvent> State;
  types::Timeline Timeline;
  boost::json::value ToJSON() const;
};

struct InviteResponse {
  std::vector<json::RawJSON> InviteState;  // "invite_state": {"events"}
  boost::json::value ToJSON() const;
};

// The invite's stripped room state ("invite_room_state" in its unsigned
// data), then the invite itself in client form without "room_id" and
// "unsigned".
InviteResponse NewInviteResponse(const hollowmere::HeaderedEvent& event);

struct Response {
  StreamingToken NextBatch;
  std::vector<hollowmere::ClientEvent> AccountData;  // "account_data": {"events"}, left out when empty
  std::vector<hollowmere::ClientEvent> Presence;     // "presence": {"events"}, left out when empty
  struct {
    std::map<std::string, JoinResponse> Join;
    std::map<std::string, JoinResponse> Peek;
    std::map<std::string, InviteResponse> Invite;
    std::map<std::string, LeaveResponse> Leave;
  } Rooms;
  std::vector<eduserver::api::SendToDeviceEvent> ToDevice;  // "to_device": {"events"}
  struct {
    std::vector<std::string> Changed;  // left out when empty
    std::vector<std::string> Left;     // left out when empty
  } DeviceLists;
  std::map<std::string, int> DeviceListsOTKCount;  // "device_one_time_keys_count", left out when empty

  // No joined, invited or left rooms and no account data, presence or
  // to-device events.
  bool IsEmpty() const;
  boost::json::value ToJSON() const;
};

}  // namespace korvalin::syncapi::types
