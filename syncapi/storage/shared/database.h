/*
 * Gathers one open pool, the writer and an object per table into a single store that answers the
 * storage interface. Open in open.cpp creates it empty and fills the public members in turn, so a
 * method is usable only once the members it needs are set. State computations that take several
 * reads run them in one transaction from readOnlySnapshot, which is passed on to the private fetch
 * helpers. Beside the tables sits a small in-memory record of room positions under one mutex,
 * started by KeepRoomPositionsFrom as the last step of Open.
 */
#pragma once
// The engine-independent sync database over the tables: every read and
// write of the Database interface. The engines differ only in how they
// open the pool, the writer they run writes through and where positions
// come from.

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "internal/sqlutil/migrate.h"
#include "internal/sqlutil/sql.h"
#include "syncapi/storage/storage.h"
#include "syncapi/storage/tables/tables.h"

namespace korvalin::syncapi::storage::shared {

// The order of the data members matters for teardown. C++ destroys members in reverse, so the
// tables go before StreamIDs, and the pool they were built on goes last; moving DB below them
// would destroy it while they still exist. The mutex also makes the class impossible to copy or
// move, so it is built and handed on behind a unique_ptr.
class Database final : public storage::Database {
 public:
  // The pool, the writer and the tables, in the order the store builds them.
  std::unique_ptr<sqlutil::Database> DB;
  // Shared because Open gives the same writer to PartitionOffsetStatements.Prepare and then stores
  // it here. A serial writer orders only the writes that go through that one instance, so new
  // write code should use this one and not create its own.
  std::shared_ptr<sqlutil::Writer> Writer;
  // The engine's text that makes a transaction a read-only snapshot; empty
  // where a transaction is one anyway.
  std::string ReadOnlySnapshotText;
  // Null when Open runs without counters, so check before use. Several tables are built with a raw
  // pointer to this object, so it must stay declared above them to outlive them.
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

  Result<std::vector<korvalin::consumers::PartitionOffset>> PartitionOffsets(Context ctx,
                                                                             const std::string& topic) override;
  Error SetPartitionOffset(Context ctx, const std::string& topic, int32_t partition, int64_t offset) override;

  Result<StreamPosition> MaxStreamPositionForPDUs(Context ctx) override;
  Result<StreamPosition> MaxStreamPositionForReceipts(Context ctx) override;
  Result<StreamPosition> MaxStreamPositionForInvites(Context ctx) override;
  Result<StreamPosition> MaxStreamPositionForSendToDeviceMessages(Context ctx) override;
  Result<StreamPosition> MaxStreamPositionForAccountData(Context ctx) override;

  Result<std::vector<hollowmere::HeaderedEvent>> CurrentState(Context ctx, const std::string& roomID,
                                                              const hollowmere::StateFilter& stateFilter,
                                                              const std::vector<std::string>& excludeEventIDs) override;
  Result<std::vector<hollowmere::HeaderedEvent>> GetStateEventsForRoom(
      Context ctx, const std::string& roomID, const hollowmere::StateFilter& stateFilter) override;
  // Current state is unique on room, type and state key, so the three strings name at most one
  // event.
  Result<hollowmere::HeaderedEvent> GetStateEvent(Context ctx, const std::string& roomID, const std::string& evType,
                                                  const std::string& stateKey) override;
  Result<std::vector<std::string>> RoomIDsWithMembership(Context ctx, const std::string& userID,
                                                         const std::string& membership) override;
  Result<std::map<std::string, std::vector<std::string>>> AllJoinedUsersInRooms(Context ctx) override;
  Result<std::map<std::string, std::vector<types::PeekingDevice>>> AllPeekingDevicesInRooms(Context ctx) override;

  Result<RecentEventsResult> RecentEvents(Context ctx, const std::string& roomID, const Range& r,
                                          const hollowmere::RoomEventFilter& eventFilter, bool chronologicalOrder,
                                          bool onlySyncEvents) override;
  Result<std::vector<types::StreamEvent>> GetEventsInStreamingRange(Context ctx, const types::StreamingToken& from,
                                                                    const types::StreamingToken& to,
                                                                    const std::string& roomID,
                                                                    const hollowmere::RoomEventFilter& eventFilter,
                                                                    bool backwards) override;
  Result<std::vector<types::StreamEvent>> GetEventsInTopologicalRange(Context ctx, const types::TopologyToken& from,
                                                                      const types::TopologyToken& to,
                                                                      const std::string& roomID,
                                                                      const hollowmere::RoomEventFilter& eventFilter,
                                                                      bool backwards) override;
  Result<std::vector<hollowmere::HeaderedEvent>> Events(Context ctx, const std::vector<std::string>& eventIDs) override;
  // Both halves of the pair have the same type, so the compiler does not catch a caller that swaps
  // them.
  Result<std::pair<StreamPosition, StreamPosition>> PositionInTopology(Context ctx,
                                                                       const std::string& eventID) override;
  Result<types::TopologyToken> EventPositionInTopology(Context ctx, const std::string& eventID) override;
  Result<types::TopologyToken> MaxTopologicalPosition(Context ctx, const std::string& roomID) override;
  Result<types::TopologyToken> GetBackwardTopologyPos(Context ctx,
                                                      const std::vector<types::StreamEvent>& events) override;
  Result<std::map<std::string, std::vector<std::string>>> BackwardExtremitiesForRoom(
      Context ctx, const std::string& roomID) override;

  Result<InviteEventsResult> InviteEventsInRange(Context ctx, const std::string& targetUserID, const Range& r) override;
  Result<std::vector<types::Peek>> PeeksInRange(Context ctx, const std::string& userID, const std::string& deviceID,
                                                const Range& r) override;
  Result<ReceiptsResult> RoomReceiptsAfter(Context ctx, const std::vector<std::string>& roomIDs,
                                           StreamPosition streamPos) override;
  Result<std::vector<eduserver::api::OutputReceiptEvent>> GetRoomReceipts(Context ctx,
                                                                          const std::vector<std::string>& roomIDs,
                                                                          StreamPosition streamPos) override;
  // The table records which type changed in which room, not the content. In the SQLite text the
  // lower bound is excluded and the upper one included: a change at 7 is found in the range 6 to 7
  // but not in 7 to 9, so reusing the old upper bound as the next lower one neither repeats nor
  // skips it.
  Result<std::map<std::string, std::vector<std::string>>> GetAccountDataInRange(
      Context ctx, const std::string& userID, const Range& r,
      const hollowmere::EventFilter& accountDataFilter) override;
  Result<hollowmere::Filter> GetFilter(Context ctx, const std::string& localpart, const std::string& filterID) override;
  Result<SendToDeviceResult> SendToDeviceUpdatesForSync(Context ctx, const std::string& userID,
                                                        const std::string& deviceID, StreamPosition from,
                                                        StreamPosition to) override;

  Result<StreamPosition> AddInviteEvent(Context ctx, const hollowmere::HeaderedEvent& inviteEvent) override;
  // Retiring yields a position of its own because a removal is also news to a client. The SQLite
  // text keeps the row, marks it deleted and moves its id: an invite added at 5 and retired at 9
  // turns up for a reader who is already at 7.
  Result<StreamPosition> RetireInviteEvent(Context ctx, const std::string& inviteEventID) override;
  Result<StreamPosition> AddPeek(Context ctx, const std::string& roomID, const std::string& userID,
                                 const std::string& deviceID) override;
  Result<StreamPosition> DeletePeek(Context ctx, const std::string& roomID, const std::string& userID,
                                    const std::string& deviceID) override;
  // Takes no device: the SQLite text marks the peeks of all the user's devices in the room and
  // gives them the same new id.
  Result<StreamPosition> DeletePeeks(Context ctx, const std::string& roomID, const std::string& userID) override;
  Result<StreamPosition> UpsertAccountData(Context ctx, const std::string& userID, const std::string& roomID,
                                           const std::string& dataType) override;
  Result<StreamPosition> StoreReceipt(Context ctx, const std::string& roomID, const std::string& receiptType,
                                      const std::string& userID, const std::string& eventID,
                                      hollowmere::Timestamp timestamp) override;
  Result<StreamPosition> StoreNewSendForDeviceMessage(Context ctx, const std::string& userID,
                                                      const std::string& deviceID,
                                                      const eduserver::api::SendToDeviceEvent& message) override;
  Error CleanSendToDeviceUpdates(Context ctx, const std::string& userID, const std::string& deviceID,
                                 StreamPosition pos) override;
  Error PurgeRoomState(Context ctx, const std::string& roomID) override;
  // The returned position is not necessarily the newest one. Under the SQLite text, an event ID
  // that is already stored returns the position of its first write.
  Result<StreamPosition> WriteEvent(Context ctx, const hollowmere::HeaderedEvent& ev,
                                    const std::vector<hollowmere::HeaderedEvent>& addStateEvents,
                                    const std::vector<std::string>& addStateEventIDs,
                                    const std::vector<std::string>& removeStateEventIDs,
                                    const std::optional<roomserver::api::TransactionID>& transactionID,
                                    bool excludeFromSync) override;
  Result<std::string> PutFilter(Context ctx, const std::string& localpart, const hollowmere::Filter& filter) override;
  Error RedactEvent(Context ctx, const std::string& redactedEventID,
                    const hollowmere::HeaderedEvent& redactedBecause) override;

  Result<StateDeltasResult> GetStateDeltas(Context ctx, const userapi::api::Device* device, const Range& r,
                                           const std::string& userID,
                                           const hollowmere::StateFilter& stateFilter) override;
  Result<StateDeltasResult> GetStateDeltasForFullStateSync(Context ctx, const userapi::api::Device* device,
                                                           const Range& r, const std::string& userID,
                                                           const hollowmere::StateFilter& stateFilter) override;

  std::vector<hollowmere::HeaderedEvent> StreamEventsToEvents(const userapi::api::Device* device,
                                                              const std::vector<types::StreamEvent>& in) override;

  // Takes no Context and returns a plain bool, so it cannot report a failed query; true means
  // possible, not certain. Suppose the positions start at 500 and a room has had no event in this
  // run: nothing in it can lie after 500, while a question about 480 cannot be ruled out.
  bool MayHaveEventsAfter(const std::string& roomID, StreamPosition pos) override;
  // Where the rooms' positions start: every event of an earlier run is at
  // or below it. Set once, when the store opens.
  void KeepRoomPositionsFrom(StreamPosition latest);

 private:
  // Each path that stores a room event has to reach this, or the in-memory record falls behind the
  // table and the room looks unchanged.
  void noteRoomEvent(const std::string& roomID, StreamPosition pos);

  // One lock covers both fields below, since a room's bound depends on the two together.
  std::mutex roomsMu_;
  // Empty until KeepRoomPositionsFrom runs, which keeps "not known yet" apart from a real position
  // of 0.
  std::optional<StreamPosition> positionsFrom_;                    // guarded by roomsMu_
  // Lives in memory only and starts empty on each open; positionsFrom_ stands in for the rooms
  // that have no entry.
  std::unordered_map<std::string, StreamPosition> lastRoomEvent_;  // guarded by roomsMu_

  // A read-only transaction in which every read of one state computation
  // sees the same database.
  Result<std::unique_ptr<sqlutil::Txn>> readOnlySnapshot(Context ctx);
  // Works in the caller's transaction, so the extremities and the event they belong to are
  // committed or rolled back together.
  Error handleBackwardExtremities(Context ctx, sqlutil::Txn* txn, const hollowmere::HeaderedEvent& ev);
  // eventIDToEvent holds events that are already loaded. It may lack some of the wanted IDs,
  // because an event can add state that was stored earlier: if the event at 12 adds state stored
  // at 7, reading the range 10 to 15 loads the first but not the second.
  Result<std::map<std::string, std::vector<types::StreamEvent>>> fetchStateEvents(
      Context ctx, sqlutil::Txn* txn, const tables::StateNeeded& roomToEventIDSet,
      const std::map<std::string, types::StreamEvent>& eventIDToEvent);
  // An event can be looked up in the current state table as well as in the events table. For that
  // purpose SelectEventsWithEventIDsList returns added_at as the position and fills in constants
  // for the session, exclusion and transaction columns that current state does not have.
  Result<std::vector<types::StreamEvent>> fetchMissingStateEvents(Context ctx, sqlutil::Txn* txn,
                                                                  const std::vector<std::string>& eventIDs);
  Result<std::vector<types::StreamEvent>> currentStateStreamEventsForRoom(Context ctx, sqlutil::Txn* txn,
                                                                          const std::string& roomID,
                                                                          const hollowmere::StateFilter& stateFilter);
};

// The user's own membership in a member event about them; empty for any
// other event or an unreadable membership.
std::string MembershipFromEvent(const hollowmere::Event& ev, const std::string& userID);

}  // namespace korvalin::syncapi::storage::shared
