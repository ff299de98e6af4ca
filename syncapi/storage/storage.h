#pragma once
// The sync database: what the sync API keeps of room events, current room
// state, invites, peeks, account-data changes, receipts, send-to-device
// messages and filters, in stream order, with the read positions of its
// message-log consumers. One interface over SQLite or PostgreSQL.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "eduserver/api/output.h"
#include "hollowmere/event.h"
#include "hollowmere/filter.h"
#include "internal/consumers/partition.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "internal/sqlutil/sql.h"
#include "roomserver/api/api.h"
#include "setup/config/config.h"
#include "syncapi/types/types.h"
#include "userapi/api/api.h"

namespace korvalin::syncapi::storage {

using types::Range;
using types::StreamPosition;

struct RecentEventsResult {
  std::vector<types::StreamEvent> Events;
  bool Limited = false;
};

struct InviteEventsResult {
  std::map<std::string, hollowmere::HeaderedEvent> Invites;  // room ID ->
  std::map<std::string, hollowmere::HeaderedEvent> Retired;  // room ID ->
};

struct ReceiptsResult {
  StreamPosition Position = 0;
  std::vector<eduserver::api::OutputReceiptEvent> Receipts;
};

struct SendToDeviceResult {
  StreamPosition Position = 0;
  std::vector<types::SendToDeviceEvent> Messages;
};

struct StateDeltasResult {
  std::vector<types::StateDelta> Deltas;
  std::vector<std::string> JoinedRoomIDs;
};

class Database : public consumers::PartitionStorer {
 public:
  ~Database() override = default;

  // The highest position of each stream; 0 for an empty one.
  virtual Result<StreamPosition> MaxStreamPositionForPDUs(Context ctx) = 0;
  virtual Result<StreamPosition> MaxStreamPositionForReceipts(Context ctx) = 0;
  virtual Result<StreamPosition> MaxStreamPositionForInvites(Context ctx) = 0;
  virtual Result<StreamPosition> MaxStreamPositionForSendToDeviceMessages(Context ctx) = 0;
  virtual Result<StreamPosition> MaxStreamPositionForAccountData(Context ctx) = 0;

  // Current state.
  virtual Result<std::vector<hollowmere::HeaderedEvent>> CurrentState(
      Context ctx, const std::string& roomID, const hollowmere::StateFilter& stateFilter,
      const std::vector<std::string>& excludeEventIDs) = 0;
  virtual Result<std::vector<hollowmere::HeaderedEvent>> GetStateEventsForRoom(
      Context ctx, const std::string& roomID, const hollowmere::StateFilter& stateFilter) = 0;
  // sqlutil::ErrNoRows when the room has no such state.
  virtual Result<hollowmere::HeaderedEvent> GetStateEvent(Context ctx, const std::string& roomID,
                                                          const std::string& evType, const std::string& stateKey) = 0;
  virtual Result<std::vector<std::string>> RoomIDsWithMembership(Context ctx, const std::string& userID,
                                                                 const std::string& membership) = 0;
  virtual Result<std::map<std::string, std::vector<std::string>>> AllJoinedUsersInRooms(Context ctx) = 0;
  virtual Result<std::map<std::string, std::vector<types::PeekingDevice>>> AllPeekingDevicesInRooms(Context ctx) = 0;

  // Room events.
  virtual Result<RecentEventsResult> RecentEvents(Context ctx, const std::string& roomID, const Range& r,
                                                  const hollowmere::RoomEventFilter& eventFilter,
                                                  bool chronologicalOrder, bool onlySyncEvents) = 0;
  virtual Result<std::vector<types::StreamEvent>> GetEventsInStreamingRange(
      Context ctx, const types::StreamingToken& from, const types::StreamingToken& to, const std::string& roomID,
      const hollowmere::RoomEventFilter& eventFilter, bool backwards) = 0;
  virtual Result<std::vector<types::StreamEvent>> GetEventsInTopologicalRange(
      Context ctx, const types::TopologyToken& from, const types::TopologyToken& to, const std::string& roomID,
      const hollowmere::RoomEventFilter& eventFilter, bool backwards) = 0;
  virtual Result<std::vector<hollowmere::HeaderedEvent>> Events(Context ctx,
                                                                const std::vector<std::string>& eventIDs) = 0;
  // (depth, stream position) of a stored event; ErrNoRows when unknown.
  virtual Result<std::pair<StreamPosition, StreamPosition>> PositionInTopology(Context ctx,
                                                                               const std::string& eventID) = 0;
  virtual Result<types::TopologyToken> EventPositionInTopology(Context ctx, const std::string& eventID) = 0;
  virtual Result<types::TopologyToken> MaxTopologicalPosition(Context ctx, const std::string& roomID) = 0;
  // The position just before the first of events; the zero token for none.
  virtual Result<types::TopologyToken> GetBackwardTopologyPos(Context ctx,
                                                              const std::vector<types::StreamEvent>& events) = 0;
  virtual Result<std::map<std::string, std::vector<std::string>>> BackwardExtremitiesForRoom(
      Context ctx, const std::string& roomID) = 0;

  // Per-user streams.
  virtual Result<InviteEventsResult> InviteEventsInRange(Context ctx, const std::string& targetUserID,
                                                         const Range& r) = 0;
  virtual Result<std::vector<types::Peek>> PeeksInRange(Context ctx, const std::string& userID,
                                                        const std::string& deviceID, const Range& r) = 0;
  virtual Result<ReceiptsResult> RoomReceiptsAfter(Context ctx, const std::vector<std::string>& roomIDs,
                                                   StreamPosition streamPos) = 0;
  virtual Result<std::vector<eduserver::api::OutputReceiptEvent>> GetRoomReceipts(
      Context ctx, const std::vector<std::string>& roomIDs, StreamPosition streamPos) = 0;
  virtual Result<std::map<std::string, std::vector<std::string>>> GetAccountDataInRange(
      Context ctx, const std::string& userID, const Range& r, const hollowmere::EventFilter& accountDataFilter) = 0;
  virtual Result<hollowmere::Filter> GetFilter(Context ctx, const std::string& localpart,
                                               const std::string& filterID) = 0;
  // On failure the position is from.
  virtual Result<SendToDeviceResult> SendToDeviceUpdatesForSync(Context ctx, const std::string& userID,
                                                                const std::string& deviceID, StreamPosition from,
                                                                StreamPosition to) = 0;

  // Writes, through the store's writer.
  virtual Result<StreamPosition> AddInviteEvent(Context ctx, const hollowmere::HeaderedEvent& inviteEvent) = 0;
  // An unknown invite is position 0 and no error.
  virtual Result<StreamPosition> RetireInviteEvent(Context ctx, const std::string& inviteEventID) = 0;
  virtual Result<StreamPosition> AddPeek(Context ctx, const std::string& roomID, const std::string& userID,
                                         const std::string& deviceID) = 0;
  virtual Result<StreamPosition> DeletePeek(Context ctx, const std::string& roomID, const std::string& userID,
                                            const std::string& deviceID) = 0;
  virtual Result<StreamPosition> DeletePeeks(Context ctx, const std::string& roomID, const std::string& userID) = 0;
  virtual Result<StreamPosition> UpsertAccountData(Context ctx, const std::string& userID, const std::string& roomID,
                                                   const std::string& dataType) = 0;
  virtual Result<StreamPosition> StoreReceipt(Context ctx, const std::string& roomID, const std::string& receiptType,
                                              const std::string& userID, const std::string& eventID,
                                              hollowmere::Timestamp timestamp) = 0;
  virtual Result<StreamPosition> StoreNewSendForDeviceMessage(Context ctx, const std::string& userID,
                                                              const std::string& deviceID,
                                                              const eduserver::api::SendToDeviceEvent& message) = 0;
  // Deletes the device's messages below pos.
  virtual Error CleanSendToDeviceUpdates(Context ctx, const std::string& userID, const std::string& deviceID,
                                         StreamPosition pos) = 0;
  virtual Error PurgeRoomState(Context ctx, const std::string& roomID) = 0;
  // Stores the event, its topology, the backward extremities and the
  // current-state changes in one transaction; the event's position.
  virtual Result<StreamPosition> WriteEvent(Context ctx, const hollowmere::HeaderedEvent& ev,
                                            const std::vector<hollowmere::HeaderedEvent>& addStateEvents,
                                            const std::vector<std::string>& addStateEventIDs,
                                            const std::vector<std::string>& removeStateEventIDs,
                                            const std::optional<roomserver::api::TransactionID>& transactionID,
                                            bool excludeFromSync) = 0;
  virtual Result<std::string> PutFilter(Context ctx, const std::string& localpart,
                                        const hollowmere::Filter& filter) = 0;
  // A missing target is logged and no error.
  virtual Error RedactEvent(Context ctx, const std::string& redactedEventID,
                            const hollowmere::HeaderedEvent& redactedBecause) = 0;

  // State for /sync, read in one snapshot.
  virtual Result<StateDeltasResult> GetStateDeltas(Context ctx, const userapi::api::Device* device, const Range& r,
                                                   const std::string& userID,
                                                   const hollowmere::StateFilter& stateFilter) = 0;
  virtual Result<StateDeltasResult> GetStateDeltasForFullStateSync(Context ctx, const userapi::api::Device* device,
                                                                   const Range& r, const std::string& userID,
                                                                   const hollowmere::StateFilter& stateFilter) = 0;

  // False only when the store knows that the room has no event after the
  // position: it keeps the last position of each room it wrote since it
  // opened. True when it cannot tell.
  virtual bool MayHaveEventsAfter(const std::string& roomID, StreamPosition pos) { return true; }

  // The events in the given order; the device's own events (same user and
  // session) carry their transaction ID in copies, never in the shared
  // objects.
  virtual std::vector<hollowmere::HeaderedEvent> StreamEventsToEvents(const userapi::api::Device* device,
                                                                      const std::vector<types::StreamEvent>& in) = 0;
};

// "file:" (at least five bytes) opens SQLite, anything else PostgreSQL;
// creates the tables, runs the migrations and prepares every statement.
Result<std::unique_ptr<Database>> NewSyncServerDatasource(const config::DatabaseOptions& dbProperties);

}  // namespace korvalin::syncapi::storage
