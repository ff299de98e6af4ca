#pragma once
// The tables of the sync database behind one interface each. An operation
// with a transaction argument runs inside it when one is given, else on the
// pool. One implementation of each serves both engines (tables.cpp and the
// per-table sources), with each engine's texts (texts.h).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "eduserver/api/output.h"
#include "hollowmere/event.h"
#include "hollowmere/filter.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "internal/sqlutil/sql.h"
#include "roomserver/api/api.h"
#include "syncapi/types/types.h"

namespace korvalin::syncapi::storage::tables {

using sqlutil::Txn;
using types::Range;
using types::StreamPosition;

class AccountData {
 public:
  virtual ~AccountData() = default;
  virtual Result<StreamPosition> InsertAccountData(Context ctx, Txn* txn, const std::string& userID,
                                                   const std::string& roomID, const std::string& dataType) = 0;
  // Room ID ("" for global data) -> the types changed in the range.
  virtual Result<std::map<std::string, std::vector<std::string>>> SelectAccountDataInRange(
      Context ctx, const std::string& userID, const Range& r, const hollowmere::EventFilter& filter) = 0;
  virtual Result<StreamPosition> SelectMaxAccountDataID(Context ctx, Txn* txn) = 0;
};

struct InvitesInRange {
  std::map<std::string, hollowmere::HeaderedEvent> Invites;  // room ID ->
  std::map<std::string, hollowmere::HeaderedEvent> Retired;  // room ID ->
};

class Invites {
 public:
  virtual ~Invites() = default;
  // The rows of the invite get deleted set and a new position; an unknown
  // invite is ErrNoRows.
  virtual Result<StreamPosition> DeleteInviteEvent(Context ctx, Txn* txn, const std::string& inviteEventID) = 0;
  virtual Result<StreamPosition> InsertInviteEvent(Context ctx, Txn* txn,
                                                   const hollowmere::HeaderedEvent& inviteEvent) = 0;
  // Only the newest change per room within the range counts.
  virtual Result<InvitesInRange> SelectInviteEventsInRange(Context ctx, Txn* txn, const std::string& targetUserID,
                                                           const Range& r) = 0;
  virtual Result<StreamPosition> SelectMaxInviteID(Context ctx, Txn* txn) = 0;
};

class Peeks {
 public:
  virtual ~Peeks() = default;
  virtual Result<StreamPosition> DeletePeek(Context ctx, Txn* txn, const std::string& roomID, const std::string& userID,
                                            const std::string& deviceID) = 0;
  // ErrNoRows when no peek of the user changed.
  virtual Result<StreamPosition> DeletePeeks(Context ctx, Txn* txn, const std::string& roomID,
                                             const std::string& userID) = 0;
  virtual Result<StreamPosition> InsertPeek(Context ctx, Txn* txn, const std::string& roomID, const std::string& userID,
                                            const std::string& deviceID) = 0;
  virtual Result<StreamPosition> SelectMaxPeekID(Context ctx, Txn* txn) = 0;
  virtual Result<std::map<std::string, std::vector<types::PeekingDevice>>> SelectPeekingDevices(Context ctx) = 0;
  // The device's peeks live at the lower bound or changed within the range.
  virtual Result<std::vector<types::Peek>> SelectPeeksInRange(Context ctx, Txn* txn, const std::string& userID,
                                                              const std::string& deviceID, const Range& r) = 0;
};

struct RecentEvents {
  std::vector<types::StreamEvent> Events;
  bool Limited = false;
};

// Room ID -> state event ID -> still needed (added rather than removed).
using StateNeeded = std::map<std::string, std::map<std::string, bool>>;

struct StateInRange {
  StateNeeded Needed;
  std::map<std::string, types::StreamEvent> Events;  // event ID ->
};

class Events {
 public:
  virtual ~Events() = default;
  virtual Error DeleteEventsForRoom(Context ctx, Txn* txn, const std::string& roomID) = 0;
  // The event's stream position; a repeated event keeps (and returns) its
  // first one, and stays live once it was.
  virtual Result<StreamPosition> InsertEvent(Context ctx, Txn* txn, const hollowmere::HeaderedEvent& event,
                                             const std::vector<std::string>& addState,
                                             const std::vector<std::string>& removeState,
                                             const std::optional<roomserver::api::TransactionID>& transactionID,
                                             bool excludeFromSync) = 0;
  // The oldest events of the room in the range, ascending.
  virtual Result<std::vector<types::StreamEvent>> SelectEarlyEvents(Context ctx, Txn* txn, const std::string& roomID,
                                                                    const Range& r,
                                                                    const hollowmere::RoomEventFilter& filter) = 0;
  virtual Result<std::vector<types::StreamEvent>> SelectEvents(Context ctx, Txn* txn,
                                                               const std::vector<std::string>& eventIDs) = 0;
  // Which of the event IDs are stored, by the IDs alone (no event is read).
  virtual Result<std::set<std::string>> SelectStoredEventIDs(Context ctx, Txn* txn,
                                                             const std::vector<std::string>& eventIDs) = 0;
  virtual Result<StreamPosition> SelectMaxEventID(Context ctx, Txn* txn) = 0;
  // The newest events of the range, at most the filter's limit.
  virtual Result<RecentEvents> SelectRecentEvents(Context ctx, Txn* txn, const std::string& roomID, const Range& r,
                                                  const hollowmere::RoomEventFilter& filter, bool chronologicalOrder,
                                                  bool onlySyncEvents) = 0;
  virtual Result<StateInRange> SelectStateInRange(Context ctx, Txn* txn, const Range& r,
                                                  const hollowmere::StateFilter& filter) = 0;
  virtual Error UpdateEventJSON(Context ctx, const hollowmere::HeaderedEvent& event) = 0;
};

class Topology {
 public:
  virtual ~Topology() = default;
  virtual Error DeleteTopologyForRoom(Context ctx, Txn* txn, const std::string& roomID) = 0;
  virtual Result<StreamPosition> InsertEventInTopology(Context ctx, Txn* txn, const hollowmere::HeaderedEvent& event,
                                                       StreamPosition pos) = 0;
  // Rows after (minDepth, minStreamPos) and up to (maxDepth, maxStreamPos),
  // positions ordered by depth and then by stream position; ascending when
  // chronological, else descending. At most the filter's limit, of the
  // events its sender and type lists let through.
  virtual Result<std::vector<std::string>> SelectEventIDsInRange(Context ctx, Txn* txn, const std::string& roomID,
                                                                 StreamPosition minDepth, StreamPosition minStreamPos,
                                                                 StreamPosition maxDepth, StreamPosition maxStreamPos,
                                                                 const hollowmere::RoomEventFilter& filter,
                                                                 bool chronologicalOrder) = 0;
  // (depth, stream position); ErrNoRows for a room without events.
  virtual Result<std::pair<StreamPosition, StreamPosition>> SelectMaxPositionInTopology(Context ctx, Txn* txn,
                                                                                        const std::string& roomID) = 0;
  // (depth, stream position); ErrNoRows for an unknown event.
  virtual Result<std::pair<StreamPosition, StreamPosition>> SelectPositionInTopology(Context ctx, Txn* txn,
                                                                                     const std::string& eventID) = 0;
};

class CurrentRoomState {
 public:
  virtual ~CurrentRoomState() = default;
  virtual Error DeleteRoomStateByEventID(Context ctx, Txn* txn, const std::string& eventID) = 0;
  virtual Error DeleteRoomStateForRoom(Context ctx, Txn* txn, const std::string& roomID) = 0;
  virtual Result<std::vector<hollowmere::HeaderedEvent>> SelectCurrentState(
      Context ctx, Txn* txn, const std::string& roomID, const hollowmere::StateFilter& filter,
      const std::vector<std::string>& excludeEventIDs) = 0;
  virtual Result<std::vector<types::StreamEvent>> SelectEventsWithEventIDs(
      Context ctx, Txn* txn, const std::vector<std::string>& eventIDs) = 0;
  virtual Result<std::map<std::string, std::vector<std::string>>> SelectJoinedUsers(Context ctx) = 0;
  virtual Result<std::vector<std::string>> SelectRoomIDsWithMembership(Context ctx, Txn* txn, const std::string& userID,
                                                                       const std::string& membership) = 0;
  // sqlutil::ErrNoRows when the room has no such state.
  virtual Result<hollowmere::HeaderedEvent> SelectStateEvent(Context ctx, const std::string& roomID,
                                                             const std::string& evType,
                                                             const std::string& stateKey) = 0;
  virtual Error UpsertRoomState(Context ctx, Txn* txn, const hollowmere::HeaderedEvent& event,
                                const std::optional<std::string>& membership, StreamPosition addedAt) = 0;
};

struct MembershipChange {
  std::string EventID;
  StreamPosition StreamPos = 0;
  StreamPosition TopologyPos = 0;
};

class Memberships {
 public:
  virtual ~Memberships() = default;
  virtual Error UpsertMembership(Context ctx, Txn* txn, const hollowmere::HeaderedEvent& event,
                                 StreamPosition streamPos, StreamPosition topologicalPos) = 0;
  // The latest change among the given memberships; ErrNoRows when none.
  virtual Result<MembershipChange> SelectMembership(Context ctx, Txn* txn, const std::string& roomID,
                                                    const std::string& userID,
                                                    const std::vector<std::string>& memberships) = 0;
};

class BackwardsExtremities {
 public:
  virtual ~BackwardsExtremities() = default;
  virtual Error InsertsBackwardExtremity(Context ctx, Txn* txn, const std::string& roomID, const std::string& eventID,
                                         const std::string& prevEventID) = 0;
  // Event ID -> its previous events that are missing.
  virtual Result<std::map<std::string, std::vector<std::string>>> SelectBackwardExtremitiesForRoom(
      Context ctx, const std::string& roomID) = 0;
  // Every extremity row that waited for the now known event.
  virtual Error DeleteBackwardExtremity(Context ctx, Txn* txn, const std::string& roomID,
                                        const std::string& knownEventID) = 0;
  virtual Error DeleteBackwardExtremitiesForRoom(Context ctx, Txn* txn, const std::string& roomID) = 0;
};

class SendToDevice {
 public:
  virtual ~SendToDevice() = default;
  // Removes the device's messages below pos.
  virtual Error DeleteSendToDeviceMessages(Context ctx, Txn* txn, const std::string& userID,
                                           const std::string& deviceID, StreamPosition pos) = 0;
  virtual Result<StreamPosition> InsertSendToDeviceMessage(Context ctx, Txn* txn, const std::string& userID,
                                                           const std::string& deviceID, const std::string& content) = 0;
  virtual Result<StreamPosition> SelectMaxSendToDeviceMessageID(Context ctx, Txn* txn) = 0;
  // The device's messages with from < id <= to, and the highest id seen
  // (to when none).
  virtual Result<std::pair<StreamPosition, std::vector<types::SendToDeviceEvent>>> SelectSendToDeviceMessages(
      Context ctx, Txn* txn, const std::string& userID, const std::string& deviceID, StreamPosition from,
      StreamPosition to) = 0;
};

class Filter {
 public:
  virtual ~Filter() = default;
  // The filter's ID; the same filter of the same user keeps its ID.
  virtual Result<std::string> InsertFilter(Context ctx, const hollowmere::Filter& filter,
                                           const std::string& localpart) = 0;
  virtual Result<hollowmere::Filter> SelectFilter(Context ctx, const std::string& localpart,
                                                  const std::string& filterID) = 0;
};

class Receipts {
 public:
  virtual ~Receipts() = default;
  virtual Result<StreamPosition> SelectMaxReceiptID(Context ctx, Txn* txn) = 0;
  // The receipts of the rooms after pos, and the highest position seen (0
  // when none).
  virtual Result<std::pair<StreamPosition, std::vector<eduserver::api::OutputReceiptEvent>>> SelectRoomReceiptsAfter(
      Context ctx, const std::vector<std::string>& roomIDs, StreamPosition streamPos) = 0;
  virtual Result<StreamPosition> UpsertReceipt(Context ctx, Txn* txn, const std::string& roomID,
                                               const std::string& receiptType, const std::string& userID,
                                               const std::string& eventID, hollowmere::Timestamp timestamp) = 0;
};

// The SQLite stream counters ("global", "receipt", "accountdata",
// "invite"); positions drawn inside a transaction commit or roll back with
// it.
class StreamIDs {
 public:
  virtual ~StreamIDs() = default;
  virtual Result<StreamPosition> nextPDUID(Context ctx, Txn* txn) = 0;
  virtual Result<StreamPosition> nextReceiptID(Context ctx, Txn* txn) = 0;
  virtual Result<StreamPosition> nextInviteID(Context ctx, Txn* txn) = 0;
  virtual Result<StreamPosition> nextAccountDataID(Context ctx, Txn* txn) = 0;
};

}  // namespace korvalin::syncapi::storage::tables
