#pragma once
// The engine-independent logic layer of the room server database. Written
// once against the per-table interfaces; each engine builds it with its
// table set and writer, and may replace the updater opener.

#include <atomic>
#include <functional>
#include <memory>

#include "internal/caching/caching.h"
#include "internal/sqlutil/sql.h"
#include "roomserver/storage/shared/group_commit.h"
#include "roomserver/storage/shared/nid_cache.h"
#include "roomserver/storage/storage.h"
#include "roomserver/storage/tables/sqltables.h"

namespace korvalin::roomserver::storage::shared {

using tables::Txn;

// The opener's context and its SQL transaction, or none (SQLite): with none,
// Commit and Rollback do nothing.
class transaction {
 public:
  transaction(Context ctx, std::unique_ptr<sqlutil::Txn> txn) : ctx_(std::move(ctx)), txn_(std::move(txn)) {}
  Error Commit() { return txn_ ? txn_->Commit() : Error(); }
  Error Rollback() { return txn_ ? txn_->Rollback() : Error(); }
  const Context& ctx() const { return ctx_; }
  sqlutil::Txn* txn() const { return txn_.get(); }

 private:
  Context ctx_;
  std::unique_ptr<sqlutil::Txn> txn_;
};

class Database : public storage::Database {
 public:
  std::unique_ptr<sqlutil::Database> DB;
  std::shared_ptr<caching::RoomServerCaches> Cache;
  std::shared_ptr<sqlutil::Writer> Writer;
  std::unique_ptr<tables::EventJSON> EventJSONTable;
  std::unique_ptr<tables::EventTypes> EventTypesTable;
  std::unique_ptr<tables::EventStateKeys> EventStateKeysTable;
  std::unique_ptr<tables::Events> EventsTable;
  std::unique_ptr<tables::Rooms> RoomsTable;
  std::unique_ptr<tables::Transactions> TransactionsTable;
  std::unique_ptr<tables::StateSnapshot> StateSnapshotTable;
  std::unique_ptr<tables::StateBlock> StateBlockTable;
  std::unique_ptr<tables::RoomAliases> RoomAliasesTable;
  std::unique_ptr<tables::PreviousEvents> PrevEventsTable;
  std::unique_ptr<tables::Invites> InvitesTable;
  std::unique_ptr<tables::Membership> MembershipTable;
  std::unique_ptr<tables::Published> PublishedTable;
  std::unique_ptr<tables::Redactions> RedactionsTable;
  // Set on SQLite: the layer's own updater openings go through it.
  std::function<Result<std::unique_ptr<LatestEventsUpdater>>(Context, const types::RoomInfo&)>
      GetLatestEventsForUpdateFn;

  void SetTables(tables::TableSet&& t);
  // Lets GroupWrites group, and GroupEventWrites too when everyEvent
  // (SQLite: the writer runs one write at a time, so one event's writes may
  // as well be one transaction).
  Error PrepareGroupedWrites(bool everyEvent);
  // SQLite: the store's Writer, through which groups take their turns.
  std::shared_ptr<GroupCommitWriter> GroupCommit;

  bool SupportsConcurrentRoomInputs() const override { return true; }
  // Only while others write: a lone input reads cheaper in its turn, on
  // the writer's connection, whose pages no other commit has made stale.
  bool ReadsAheadOfWrites() const override { return GroupCommit != nullptr && groupEveryEvent_ && GroupCommit->Busy(); }
  Error ReadTogether(Context ctx, const std::function<Error()>& fn) override;

  Result<std::map<std::string, types::EventTypeNID>> EventTypeNIDs(Context ctx,
                                                                   const std::vector<std::string>& eventTypes) override;
  Result<std::map<std::string, types::EventStateKeyNID>> EventStateKeyNIDs(
      Context ctx, const std::vector<std::string>& stateKeys) override;
  Error AssignStateKeyNIDs(Context ctx, const std::vector<std::string>& stateKeys) override;
  Result<std::map<types::EventStateKeyNID, std::string>> EventStateKeys(
      Context ctx, const std::vector<types::EventStateKeyNID>& nids) override;
  Result<std::map<std::string, types::EventNID>> EventNIDs(Context ctx,
                                                           const std::vector<std::string>& eventIDs) override;
  Result<std::map<types::EventNID, std::string>> EventIDs(Context ctx,
                                                          const std::vector<types::EventNID>& eventNIDs) override;
  Result<std::vector<types::Event>> Events(Context ctx, const std::vector<types::EventNID>& eventNIDs) override;
  Result<std::vector<types::Event>> EventsFromIDs(Context ctx, const std::vector<std::string>& eventIDs) override;
  Result<std::set<types::EventNID>> RejectedEventNIDs(Context ctx,
                                                      const std::vector<types::EventNID>& eventNIDs) override;
  Result<types::RoomInfo> RoomInfo(Context ctx, const std::string& roomID) override;

  Result<StoredEvent> StoreEvent(Context ctx, const hollowmere::Event& event,
                                 const std::optional<api::TransactionID>& txnAndSessionID,
                                 const std::vector<types::EventNID>& authEventNIDs, bool isRejected) override;
  Result<std::string> GetTransactionEventID(Context ctx, const std::string& transactionID, int64_t sessionID,
                                            const std::string& userID) override;

  Result<types::StateSnapshotNID> AddState(Context ctx, types::RoomNID roomNID,
                                           const std::vector<types::StateBlockNID>& stateBlockNIDs,
                                           const std::vector<types::StateEntry>& state) override;
  Error SetState(Context ctx, types::EventNID eventNID, types::StateSnapshotNID stateNID) override;
  Result<std::vector<types::StateBlockNIDList>> StateBlockNIDs(
      Context ctx, const std::vector<types::StateSnapshotNID>& stateNIDs) override;
  Result<std::vector<types::StateEntryList>> StateEntries(
      Context ctx, const std::vector<types::StateBlockNID>& stateBlockNIDs) override;
  Result<std::vector<types::StateEntryList>> StateEntriesForTuples(
      Context ctx, const std::vector<types::StateBlockNID>& stateBlockNIDs,
      const std::vector<types::StateKeyTuple>& stateKeyTuples) override;
  Result<std::vector<types::StateEntry>> StateEntriesForEventIDs(Context ctx,
                                                                 const std::vector<std::string>& eventIDs) override;
  Result<std::vector<types::StateAtEvent>> StateAtEventIDs(Context ctx,
                                                           const std::vector<std::string>& eventIDs) override;
  Result<types::StateSnapshotNID> SnapshotNIDFromEventID(Context ctx, const std::string& eventID) override;
  std::shared_ptr<const std::vector<types::StateEntry>> KeptSnapshotState(types::StateSnapshotNID stateNID) override;
  void KeepSnapshotState(types::StateSnapshotNID stateNID,
                         std::shared_ptr<const std::vector<types::StateEntry>> state) override;
  Result<hollowmere::HeaderedEvent> GetStateEvent(Context ctx, const std::string& roomID, const std::string& eventType,
                                                  const std::string& stateKey) override;
  Result<std::vector<api::StrippedEvent>> GetBulkStateContent(Context ctx, const std::vector<std::string>& roomIDs,
                                                              const std::vector<hollowmere::StateKeyTuple>& tuples,
                                                              bool allowWildcards) override;
  Result<std::vector<std::string>> GetKnownRooms(Context ctx) override;

  Result<std::unique_ptr<LatestEventsUpdater>> GetLatestEventsForUpdate(Context ctx,
                                                                        const types::RoomInfo& roomInfo) override;
  Result<LatestEventIDsResult> LatestEventIDs(Context ctx, types::RoomNID roomNID) override;
  Result<std::unique_ptr<storage::MembershipUpdater>> MembershipUpdater(
      Context ctx, const std::string& roomID, const std::string& targetUserID, bool targetLocal,
      const hollowmere::RoomVersion& roomVersion) override;

  Error GroupEventWrites(Context ctx, const std::function<Error()>& fn) override;
  Error GroupWrites(Context ctx, const std::function<Error()>& fn) override;
  Error CommitGroupedWrites(Context ctx) override;
  bool GroupsEventBatches() const override { return groupEveryEvent_ && eventSavepoint_.valid(); }
  Error MarkEventWrites(Context ctx) override;
  Error UndoEventWrites(Context ctx) override;
  Error KeepEventWrites(Context ctx) override;

  Result<Membership> GetMembership(Context ctx, types::RoomNID roomNID,
                                   const std::string& requestSenderUserID) override;
  Result<std::vector<types::EventNID>> GetMembershipEventNIDsForRoom(Context ctx, types::RoomNID roomNID, bool joinOnly,
                                                                     bool localOnly) override;
  Result<std::vector<std::string>> GetRoomsByMembership(Context ctx, const std::string& userID,
                                                        const std::string& membership) override;
  Result<std::map<std::string, int64_t>> JoinedUsersSetInRooms(Context ctx,
                                                               const std::vector<std::string>& roomIDs) override;
  Result<bool> GetLocalServerInRoom(Context ctx, types::RoomNID roomNID) override;
  Result<std::vector<std::string>> GetKnownUsers(Context ctx, const std::string& userID,
                                                 const std::string& searchString, int64_t limit) override;
  Error ForgetRoom(Context ctx, const std::string& userID, const std::string& roomID, bool forget) override;
  Result<Invites> GetInvitesForUser(Context ctx, types::RoomNID roomNID,
                                    types::EventStateKeyNID targetUserNID) override;

  Error SetRoomAlias(Context ctx, const std::string& alias, const std::string& roomID,
                     const std::string& creatorUserID) override;
  Result<std::string> GetRoomIDForAlias(Context ctx, const std::string& alias) override;
  Result<std::vector<std::string>> GetAliasesForRoomID(Context ctx, const std::string& roomID) override;
  Result<std::string> GetCreatorIDForAlias(Context ctx, const std::string& alias) override;
  Error RemoveRoomAlias(Context ctx, const std::string& alias) override;
  Error PublishRoom(Context ctx, const std::string& roomID, bool publish) override;
  Result<std::vector<std::string>> GetPublishedRooms(Context ctx) override;

  // Opens a membership updater on txn (none on SQLite): the row insert and
  // the read of the membership.
  // txn is owned's, or a latest-events updater's (then it ends with that
  // updater), or none.
  Result<std::unique_ptr<storage::MembershipUpdater>> NewMembershipUpdater(Context ctx, Txn* txn,
                                                                           std::unique_ptr<sqlutil::Txn> owned,
                                                                           types::RoomNID roomNID,
                                                                           types::EventStateKeyNID targetUserNID,
                                                                           bool targetLocal);

  // Runs one write of this store: through the writer, or, inside a write
  // group of this thread, at once as a savepoint of the group's
  // transaction (a failed write undoes only itself, as its own
  // transaction would).
  Error write(Txn* txn, const sqlutil::WriterFunc& f);

  // Inside a write, with that write's transaction (or none).
  Result<types::RoomNID> assignRoomNID(Context ctx, Txn* txn, const std::string& roomID,
                                       const hollowmere::RoomVersion& roomVersion);
  Result<types::EventTypeNID> assignEventTypeNID(Context ctx, Txn* txn, const std::string& eventType);
  Result<types::EventStateKeyNID> assignStateKeyNID(Context ctx, Txn* txn, const std::string& stateKey);
  std::optional<types::Event> loadEvent(Context ctx, const std::string& eventID);
  Result<std::vector<types::StateEntry>> loadStateAtSnapshot(Context ctx, types::StateSnapshotNID stateNID);

  // Builds a latest-events updater on txn (none on SQLite).
  Result<std::unique_ptr<LatestEventsUpdater>> NewLatestEventsUpdater(Context ctx, std::unique_ptr<sqlutil::Txn> txn,
                                                                      const types::RoomInfo& roomInfo);

 private:
  struct writeGroup;

 public:
  // While it is bound, the calling thread's statements of this store that
  // name no transaction run on txn, its writes too (nothing when txn is
  // null or the thread runs a write group already). An updater that holds
  // a transaction of its own binds it until it ends, so that an input
  // never asks the pool for a second connection while it holds one: with
  // N connections, N rooms doing so at once would wait for good.
  // Released by the thread that bound it, once the transaction has ended.
  class TxnBinding {
   public:
    TxnBinding(Database* d, Txn* txn);
    ~TxnBinding();
    TxnBinding(const TxnBinding&) = delete;
    TxnBinding& operator=(const TxnBinding&) = delete;
    // committed: the transaction committed, so what it assigned may be
    // cached.
    void Release(bool committed);

   private:
    Database* d_;
    std::unique_ptr<writeGroup> group_;
    tables::WriteGroup** slot_ = nullptr;
  };

 private:
  writeGroup* currentGroup() const;
  Error groupedWrite(writeGroup& g, const sqlutil::WriterFunc& f);
  Error commitGroup(writeGroup& g);
  // Takes back what g wrote since its last commit.
  void abandonGroup(writeGroup& g);
  // g's open transaction could not take a write: it goes, with every write
  // in it, rather than commit half of one.
  void spoilGroup(writeGroup& g, const Error& why);
  Error runGroup(const std::function<Error()>& fn);
  // Prepared by PrepareGroupedWrites; without them writes are not grouped.
  sqlutil::Stmt savepoint_, release_, rollbackTo_;
  // The same around one event's writes in a group of several events.
  sqlutil::Stmt eventSavepoint_, eventRelease_, eventRollbackTo_;
  bool groupEveryEvent_ = false;
  // Inputs reading on a transaction of their own (ReadTogether) now.
  std::atomic<int> readingTogether_{0};

 public:
  // Numbers of event types and state keys found or assigned by a write
  // that has not committed yet. The caches take them only once it has: a
  // write taken back leaves its numbers naming nothing, and SQLite hands
  // them out again.
  struct AssignedNIDs {
    std::vector<std::pair<std::string, types::EventTypeNID>> types;
    std::vector<std::pair<std::string, types::EventStateKeyNID>> keys;
    // Rooms read in it: a room it created may be taken back with it.
    std::vector<std::pair<std::string, types::RoomInfo>> rooms;
    // Rooms' current states it set (SetLatestEvents).
    std::vector<std::pair<types::RoomNID, types::StateSnapshotNID>> roomStates;
    // How many of each there are: a savepoint's place in them.
    struct Mark {
      size_t types = 0, keys = 0, rooms = 0, roomStates = 0;
    };
    Mark Here() const { return {types.size(), keys.size(), rooms.size(), roomStates.size()}; }
    // Forgets what came after m, when the writes since it are taken back.
    void TruncateTo(const Mark& m) {
      types.resize(m.types);
      keys.resize(m.keys);
      rooms.resize(m.rooms);
      roomStates.resize(m.roomStates);
    }
  };
  // The cached room info of roomNID takes stateNID as its current state,
  // once what set it has committed.
  void keepRoomState(types::RoomNID roomNID, types::StateSnapshotNID stateNID);
  void applyRoomState(types::RoomNID roomNID, types::StateSnapshotNID stateNID);

 private:
  // Where numbers found or assigned by a write not yet committed wait for
  // its commit; null when they may go to the caches at once.
  AssignedNIDs* uncommittedNIDs() const;
  void keepTypeNID(const std::string& eventType, types::EventTypeNID nid);
  void keepStateKeyNID(const std::string& stateKey, types::EventStateKeyNID nid);
  void keepRoomInfo(const std::string& roomID, const types::RoomInfo& info);
  void cacheAssigned(AssignedNIDs& nids);
  // Whether what this thread reads now is committed (no write group of
  // its own is open): only that may go into the caches below.
  bool readsCommitted() const;
  // Snapshots and blocks never change once committed: the state loads of
  // every event input read the same ones again. Weights are NIDs kept.
  NIDCache<types::StateSnapshotNID, types::StateBlockNIDs> snapshotCache_{200'000};
  NIDCache<types::StateBlockNID, types::StateEntries> blockCache_{500'000};
  // Whole states at snapshots (weights: entries), rooms' current states
  // first of all: a big room's state is read and derived by every event.
  NIDCache<types::StateSnapshotNID, std::shared_ptr<const std::vector<types::StateEntry>>> stateCache_{2'000'000};
  // State keys by NID, which never change once committed: a big room's
  // members are looked up by every sync that asks who shares it.
  NIDCache<types::EventStateKeyNID, std::string> stateKeyCache_{200'000};
  Result<std::map<types::EventStateKeyNID, std::string>> stateKeysOf(Context ctx,
                                                                     const std::vector<types::EventStateKeyNID>& nids);
  // Keeps block entries once they are committed (see writeGroup::blocks).
  void keepBlock(types::StateBlockNID nid, const types::StateEntries& entries);
  // An event's state entry (its NIDs) never changes once committed either.
  NIDCache<std::string, types::StateEntry, std::hash<std::string>> entryCache_{100'000};
  // Committed events as parsed (weights: bytes of JSON). A write of an
  // event's JSON holds it (holdEventJSON) until its transaction ends.
  NIDCache<types::EventNID, hollowmere::Event> eventCache_{8 << 20};

 public:
  // Before a write of the JSON of nid, inside the write: keeps the event
  // out of the cache until the write's transaction has ended. Outside a
  // group the write's own transaction ends when the write returns: *held
  // collects those nids for releaseEventJSON.
  void holdEventJSON(types::EventNID nid, std::vector<types::EventNID>* held);
  void releaseEventJSON(std::vector<types::EventNID>& held);

 private:
  // Events as the tables give them (Events serves a write group's loads).
  Result<std::vector<types::Event>> loadEvents(Context ctx, const std::vector<types::EventNID>& eventNIDs);

  // The PostgreSQL way of storing an event's references: under the room's
  // lock, in an updater's transaction of their own.
  Error storePreviousEventsLocked(Context ctx, const types::RoomInfo& roomInfo, types::EventNID eventNID,
                                  const std::vector<hollowmere::EventReference>& refs);

  struct RedactionPair;
  Result<RedactionPair> loadRedactionPair(Context ctx, Txn* txn, types::EventNID eventNID,
                                          const hollowmere::Event& event);
  struct Redaction {
    std::optional<hollowmere::Event> RedactionEvent;
    std::string RedactedEventID;
  };
  Result<Redaction> handleRedactions(Context ctx, Txn* txn, types::EventNID eventNID, const hollowmere::Event& event,
                                     std::vector<types::EventNID>* held);
};

Result<hollowmere::RoomVersion> extractRoomVersionFromCreateEvent(const hollowmere::Event& event);

}  // namespace korvalin::roomserver::storage::shared
