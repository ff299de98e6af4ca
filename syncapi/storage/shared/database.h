#pragma once
// The engine-independent sync database over the tables: every read and
// write of the Database interface. The engines differ only in how they
// open the pool, the writer they run writes through and where positions
// come from.

#include <memory>

#include "internal/sqlutil/migrate.h"
#include "internal/sqlutil/sql.h"
#include "syncapi/storage/storage.h"
#include "syncapi/storage/tables/tables.h"

namespace korvalin::syncapi::storage::shared {

class Database final : public storage::Database {
 public:
  // The pool, the writer and the tables, in the order the store builds them.
  std::unique_ptr<sqlutil::Database> DB;
  std::shared_ptr<sqlutil::Writer> Writer;
  std::unique_ptr<tables::StreamIDs> StreamIDs;  // SQLite only
  std::unique_ptr<tables::Invites> Invites;
  std::unique_ptr<tables::Peeks> Peeks;
  std::unique_ptr<tables::AccountData> AccountData;
  std::unique_ptr<tables::Events> OutputEvents;
  std::unique_ptr<tables::Topology> Topology;
  std::unique_ptr<tables::CurrentRoomState> CurrentRoomState;
  std::unique_ptr<tables::BackwardsExtremities> BackwardExtremities;
  std::unique_ptr<tables::SendToDevice> SendToDevice;
  std::unique_ptr<tables::Filter> Filter;
  std::unique_ptr<tables::Receipts> Receipts;
  std::unique_ptr<tables::Memberships> Memberships;
  sqlutil::PartitionOffsetStatements PartitionOffsetStatements;

  Result<std::vector<korvalin::consumers::PartitionOffset>> PartitionOffsets(const Context& ctx,
                                                                             const std::string& topic) override;
  Error SetPartitionOffset(const Context& ctx, const std::string& topic, int32_t partition, int64_t offset) override;

  Result<StreamPosition> MaxStreamPositionForPDUs(const Context& ctx) override;
  Result<StreamPosition> MaxStreamPositionForReceipts(const Context& ctx) override;
  Result<StreamPosition> MaxStreamPositionForInvites(const Context& ctx) override;
  Result<StreamPosition> MaxStreamPositionForSendToDeviceMessages(const Context& ctx) override;
  Result<StreamPosition> MaxStreamPositionForAccountData(const Context& ctx) override;

  Result<std::vector<hollowmere::HeaderedEvent>> CurrentState(const Context& ctx, const std::string& roomID,
                                                              const hollowmere::StateFilter& stateFilter,
                                                              const std::vector<std::string>& excludeEventIDs) override;
  Result<std::vector<hollowmere::HeaderedEvent>> GetStateEventsForRoom(
      const Context& ctx, const std::string& roomID, const hollowmere::StateFilter& stateFilter) override;
  Result<std::optional<hollowmere::HeaderedEvent>> GetStateEvent(const Context& ctx, const std::string& roomID,
                                                                 const std::string& evType,
                                                                 const std::string& stateKey) override;
  Result<std::vector<std::string>> RoomIDsWithMembership(const Context& ctx, const std::string& userID,
                                                         const std::string& membership) override;
  Result<std::map<std::string, std::vector<std::string>>> AllJoinedUsersInRooms(const Context& ctx) override;
  Result<std::map<std::string, std::vector<types::PeekingDevice>>> AllPeekingDevicesInRooms(
      const Context& ctx) override;

  Result<RecentEventsResult> RecentEvents(const Context& ctx, const std::string& roomID, const Range& r,
                                          const hollowmere::RoomEventFilter& eventFilter, bool chronologicalOrder,
                                          bool onlySyncEvents) override;
  Result<std::vector<types::StreamEvent>> GetEventsInStreamingRange(
      const Context& ctx, const types::StreamingToken& from, const types::StreamingToken& to, const std::string& roomID,
      const hollowmere::RoomEventFilter& eventFilter, bool backwards) override;
  Result<std::vector<types::StreamEvent>> GetEventsInTopologicalRange(
      const Context& ctx, const types::TopologyToken& from, const types::TopologyToken& to, const std::string& roomID,
      const hollowmere::RoomEventFilter& eventFilter, bool backwards) override;
  Result<std::vector<hollowmere::HeaderedEvent>> Events(const Context& ctx,
                                                        const std::vector<std::string>& eventIDs) override;
  Result<std::pair<StreamPosition, StreamPosition>> PositionInTopology(const Context& ctx,
                                                                       const std::string& eventID) override;
  Result<types::TopologyToken> EventPositionInTopology(const Context& ctx, const std::string& eventID) override;
  Result<types::TopologyToken> MaxTopologicalPosition(const Context& ctx, const std::string& roomID) override;
  Result<types::TopologyToken> GetBackwardTopologyPos(const Context& ctx,
                                                      const std::vector<types::StreamEvent>& events) override;
  Result<std::map<std::string, std::vector<std::string>>> BackwardExtremitiesForRoom(
      const Context& ctx, const std::string& roomID) override;

  Result<InviteEventsResult> InviteEventsInRange(const Context& ctx, const std::string& targetUserID,
                                                 const Range& r) override;
  Result<std::vector<types::Peek>> PeeksInRange(const Context& ctx, const std::string& userID,
                                                const std::string& deviceID, const Range& r) override;
  Result<ReceiptsResult> RoomReceiptsAfter(const Context& ctx, const std::vector<std::string>& roomIDs,
                                           StreamPosition streamPos) override;
  Result<std::vector<eduserver::api::OutputReceiptEvent>> GetRoomReceipts(const Context& ctx,
                                                                          const std::vector<std::string>& roomIDs,
                                                                          StreamPosition streamPos) override;
  Result<std::map<std::string, std::vector<std::string>>> GetAccountDataInRange(
      const Context& ctx, const std::string& userID, const Range& r,
      const hollowmere::EventFilter& accountDataFilter) override;
  Result<hollowmere::Filter> GetFilter(const Context& ctx, const std::string& localpart,
                                       const std::string& filterID) override;
  Result<SendToDeviceResult> SendToDeviceUpdatesForSync(const Context& ctx, const std::string& userID,
                                                        const std::string& deviceID, StreamPosition from,
                                                        StreamPosition to) override;

  Result<StreamPosition> AddInviteEvent(const Context& ctx, const hollowmere::HeaderedEvent& inviteEvent) override;
  Result<StreamPosition> RetireInviteEvent(const Context& ctx, const std::string& inviteEventID) override;
  Result<StreamPosition> AddPeek(const Context& ctx, const std::string& roomID, const std::string& userID,
                                 const std::string& deviceID) override;
  Result<StreamPosition> DeletePeek(const Context& ctx, const std::string& roomID, const std::string& userID,
                                    const std::string& deviceID) override;
  Result<StreamPosition> DeletePeeks(const Context& ctx, const std::string& roomID, const std::string& userID) override;
  Result<StreamPosition> UpsertAccountData(const Context& ctx, const std::string& userID, const std::string& roomID,
                                           const std::string& dataType) override;
  Result<StreamPosition> StoreReceipt(const Context& ctx, const std::string& roomID, const std::string& receiptType,
                                      const std::string& userID, const std::string& eventID,
                                      hollowmere::Timestamp timestamp) override;
  Result<StreamPosition> StoreNewSendForDeviceMessage(const Context& ctx, const std::string& userID,
                                                      const std::string& deviceID,
                                                      const eduserver::api::SendToDeviceEvent& message) override;
  Error CleanSendToDeviceUpdates(const Context& ctx, const std::string& userID, const std::string& deviceID,
                                 StreamPosition pos) override;
  Error PurgeRoomState(const Context& ctx, const std::string& roomID) override;
  Result<StreamPosition> WriteEvent(const Context& ctx, const hollowmere::HeaderedEvent& ev,
                                    const std::vector<hollowmere::HeaderedEvent>& addStateEvents,
                                    const std::vector<std::string>& addStateEventIDs,
                                    const std::vector<std::string>& removeStateEventIDs,
                                    const std::optional<roomserver::api::TransactionID>& transactionID,
                                    bool excludeFromSync) override;
  Result<std::string> PutFilter(const Context& ctx, const std::string& localpart,
                                const hollowmere::Filter& filter) override;
  Error RedactEvent(const Context& ctx, const std::string& redactedEventID,
                    const hollowmere::HeaderedEvent& redactedBecause) override;

  Result<StateDeltasResult> GetStateDeltas(const Context& ctx, const userapi::api::Device* device, const Range& r,
                                           const std::string& userID,
                                           const hollowmere::StateFilter& stateFilter) override;
  Result<StateDeltasResult> GetStateDeltasForFullStateSync(const Context& ctx, const userapi::api::Device* device,
                                                           const Range& r, const std::string& userID,
                                                           const hollowmere::StateFilter& stateFilter) override;

  std::vector<hollowmere::HeaderedEvent> StreamEventsToEvents(const userapi::api::Device* device,
                                                              const std::vector<types::StreamEvent>& in) override;

 private:
  // A read-only transaction in which every read of one state computation
  // sees the same database.
  Result<std::unique_ptr<sqlutil::Txn>> readOnlySnapshot(const Context& ctx);
  Error handleBackwardExtremities(const Context& ctx, sqlutil::Txn* txn, const hollowmere::HeaderedEvent& ev);
  Result<std::map<std::string, std::vector<types::StreamEvent>>> fetchStateEvents(
      const Context& ctx, sqlutil::Txn* txn, const tables::StateNeeded& roomToEventIDSet,
      const std::map<std::string, types::StreamEvent>& eventIDToEvent);
  Result<std::vector<types::StreamEvent>> fetchMissingStateEvents(const Context& ctx, sqlutil::Txn* txn,
                                                                  const std::vector<std::string>& eventIDs);
  Result<std::vector<types::StreamEvent>> currentStateStreamEventsForRoom(const Context& ctx, sqlutil::Txn* txn,
                                                                          const std::string& roomID,
                                                                          const hollowmere::StateFilter& stateFilter);
};

// The user's own membership in a member event about them; empty for any
// other event or an unreadable membership.
std::string MembershipFromEvent(const hollowmere::Event& ev, const std::string& userID);

}  // namespace korvalin::syncapi::storage::shared
