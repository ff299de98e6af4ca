#pragma once
// The room server database: the storage interface through which the room
// server core reaches rooms, events, state and memberships, and Open, which
// picks the engine from the connection string.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hollowmere/event.h"
#include "hollowmere/identifiers.h"
#include "internal/caching/caching.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "internal/sqlutil/sql.h"
#include "roomserver/api/api.h"
#include "roomserver/types/types.h"
#include "setup/config/config.h"

namespace korvalin::roomserver::storage {

namespace types = roomserver::types;

// Moves one user's membership of a room, in one transaction (none on
// SQLite) that its opener ends with Commit or Rollback.
class MembershipUpdater : public sqlutil::Transaction {
 public:
  // The membership read when the updater was opened.
  virtual bool IsInvite() const = 0;
  virtual bool IsJoin() const = 0;
  virtual bool IsLeave() const = 0;
  // Whether the invite was newly stored.
  virtual Result<bool> SetToInvite(const hollowmere::Event& event) = 0;
  // The invite event IDs retired.
  virtual Result<std::vector<std::string>> SetToJoin(const std::string& senderUserID, const std::string& eventID,
                                                     bool isUpdate) = 0;
  virtual Result<std::vector<std::string>> SetToLeave(const std::string& senderUserID, const std::string& eventID) = 0;
};

// Moves a room's forward extremities. Opened on a room; everything it does
// happens in one transaction (none on SQLite, where each write commits by
// itself) that the opener ends with Commit or Rollback.
class LatestEventsUpdater : public sqlutil::Transaction {
 public:
  virtual const hollowmere::RoomVersion& RoomVersion() const = 0;
  // As read when the updater was opened.
  virtual const std::vector<types::StateAtEventAndReference>& LatestEvents() const = 0;
  virtual const std::string& LastEventIDSent() const = 0;
  virtual types::StateSnapshotNID CurrentStateSnapshotNID() const = 0;

  virtual Error StorePreviousEvents(types::EventNID eventNID,
                                    const std::vector<hollowmere::EventReference>& previousEventReferences) = 0;
  virtual Result<bool> IsReferenced(const hollowmere::EventReference& eventReference) = 0;
  virtual Error SetLatestEvents(types::RoomNID roomNID, const std::vector<types::StateAtEventAndReference>& latest,
                                types::EventNID lastEventNIDSent, types::StateSnapshotNID currentStateSnapshotNID) = 0;
  virtual Result<bool> HasEventBeenSent(types::EventNID eventNID) = 0;
  virtual Error MarkEventAsSent(types::EventNID eventNID) = 0;
  // On this updater's transaction, so that both end together.
  virtual Result<std::unique_ptr<storage::MembershipUpdater>> MembershipUpdater(types::EventStateKeyNID targetUserNID,
                                                                                bool targetLocal) = 0;
};

struct Membership {
  types::EventNID EventNID{0};
  bool StillInRoom = false;
  bool Forgotten = false;
};

struct Invites {
  std::vector<types::EventStateKeyNID> SenderUserNIDs;
  std::vector<std::string> EventIDs;
};

struct StoredEvent {
  types::RoomNID RoomNID{0};
  types::StateAtEvent StateAtEvent;
  // Set when storing the event applied a redaction.
  std::optional<hollowmere::Event> RedactionEvent;
  std::string RedactedEventID;
};

struct LatestEventIDsResult {
  std::vector<hollowmere::EventReference> References;
  types::StateSnapshotNID CurrentStateSnapshotNID{0};
  // One more than the greatest depth of those events; 0 when none.
  int64_t Depth = 0;
};

class Database {
 public:
  virtual ~Database() = default;

  virtual bool SupportsConcurrentRoomInputs() const = 0;

  // Whether an event's input should make the reads it needs for its
  // writes before the first of them, so that the writes alone hold the
  // writer. It may where those reads give what it would read after its
  // first write: only the room's input writes its rows, each event's
  // writes are committed before the room's next input begins (or read on
  // the same transaction), and opening the latest-events updater takes no
  // lock (SQLite); it gains when other inputs write meanwhile.
  virtual bool ReadsAheadOfWrites() const { return false; }
  // Runs fn, whose reads of this store go on one read transaction where
  // that saves work (SQLite, when the thread holds no write transaction):
  // one connection and one snapshot for all of them.
  virtual Error ReadTogether(Context ctx, const std::function<Error()>& fn) {
    (void)ctx;
    return fn();
  }

  // Runs fn, the input of one event (or of a batch of one room's events,
  // see GroupsEventBatches). A store whose writes run one at a time
  // (SQLite) runs fn in its writer and makes fn's writes of this store one
  // transaction, each write still undone alone when it fails, and its reads
  // see them; that transaction commits at each CommitGroupedWrites and when
  // fn returns, and is taken back when fn fails. fn's error, else the last
  // commit's, is the result. Elsewhere fn simply runs.
  virtual Error GroupEventWrites(Context ctx, const std::function<Error()>& fn) {
    (void)ctx;
    return fn();
  }
  // Runs fn with its writes of this store on this thread grouped as
  // GroupEventWrites groups them, on either engine: for the input of many
  // events at once (the outliers of a join), which then commit together.
  // On PostgreSQL the group holds one connection, begun at its first write;
  // nothing of it is seen elsewhere before it commits.
  virtual Error GroupWrites(Context ctx, const std::function<Error()>& fn) {
    (void)ctx;
    return fn();
  }
  // Inside GroupEventWrites: commits what fn has written so far, so that
  // other readers see it (before an output announces it).
  virtual Error CommitGroupedWrites(Context ctx) {
    (void)ctx;
    return {};
  }
  // Whether one GroupEventWrites may hold the input of several events of a
  // room, each event's writes marked (MarkEventWrites) and taken back alone
  // when it fails.
  virtual bool GroupsEventBatches() const { return false; }
  // Inside GroupEventWrites: the next event's writes begin here.
  virtual Error MarkEventWrites(Context ctx) {
    (void)ctx;
    return {};
  }
  // Takes back the writes since the mark, and those alone. An error when
  // the group's writes before the mark, since its last commit, are gone
  // too (its transaction was lost).
  virtual Error UndoEventWrites(Context ctx) {
    (void)ctx;
    return {};
  }
  // Keeps the writes since the mark; an error when the group's writes
  // since its last commit were lost meanwhile.
  virtual Error KeepEventWrites(Context ctx) {
    (void)ctx;
    return {};
  }

  // Numeric IDs and event loading.
  virtual Result<std::map<std::string, types::EventTypeNID>> EventTypeNIDs(
      Context ctx, const std::vector<std::string>& eventTypes) = 0;
  virtual Result<std::map<std::string, types::EventStateKeyNID>> EventStateKeyNIDs(
      Context ctx, const std::vector<std::string>& stateKeys) = 0;
  // Assigns NIDs to the state keys not stored yet, in one write, as
  // storing events of those keys would one by one (for many events at once).
  virtual Error AssignStateKeyNIDs(Context ctx, const std::vector<std::string>& stateKeys) {
    (void)ctx;
    (void)stateKeys;
    return {};
  }
  virtual Result<std::map<types::EventStateKeyNID, std::string>> EventStateKeys(
      Context ctx, const std::vector<types::EventStateKeyNID>& nids) = 0;
  virtual Result<std::map<std::string, types::EventNID>> EventNIDs(Context ctx,
                                                                   const std::vector<std::string>& eventIDs) = 0;
  virtual Result<std::map<types::EventNID, std::string>> EventIDs(Context ctx,
                                                                  const std::vector<types::EventNID>& eventNIDs) = 0;
  // Ascending event NID; NIDs without stored JSON are left out.
  virtual Result<std::vector<types::Event>> Events(Context ctx, const std::vector<types::EventNID>& eventNIDs) = 0;
  virtual Result<std::vector<types::Event>> EventsFromIDs(Context ctx, const std::vector<std::string>& eventIDs) = 0;
  // Those of the events stored as rejected.
  virtual Result<std::set<types::EventNID>> RejectedEventNIDs(Context ctx,
                                                              const std::vector<types::EventNID>& eventNIDs) = 0;
  // ErrNoRows for a room not known here.
  virtual Result<types::RoomInfo> RoomInfo(Context ctx, const std::string& roomID) = 0;

  // Storing events.
  virtual Result<StoredEvent> StoreEvent(Context ctx, const hollowmere::Event& event,
                                         const std::optional<api::TransactionID>& txnAndSessionID,
                                         const std::vector<types::EventNID>& authEventNIDs, bool isRejected) = 0;
  // Empty when the transaction was never stored.
  virtual Result<std::string> GetTransactionEventID(Context ctx, const std::string& transactionID, int64_t sessionID,
                                                    const std::string& userID) = 0;

  // State.
  virtual Result<types::StateSnapshotNID> AddState(Context ctx, types::RoomNID roomNID,
                                                   const std::vector<types::StateBlockNID>& stateBlockNIDs,
                                                   const std::vector<types::StateEntry>& state) = 0;
  virtual Error SetState(Context ctx, types::EventNID eventNID, types::StateSnapshotNID stateNID) = 0;
  virtual Result<std::vector<types::StateBlockNIDList>> StateBlockNIDs(
      Context ctx, const std::vector<types::StateSnapshotNID>& stateNIDs) = 0;
  virtual Result<std::vector<types::StateEntryList>> StateEntries(
      Context ctx, const std::vector<types::StateBlockNID>& stateBlockNIDs) = 0;
  // Only the entries of exactly the given tuples.
  virtual Result<std::vector<types::StateEntryList>> StateEntriesForTuples(
      Context ctx, const std::vector<types::StateBlockNID>& stateBlockNIDs,
      const std::vector<types::StateKeyTuple>& stateKeyTuples) = 0;
  virtual Result<std::vector<types::StateEntry>> StateEntriesForEventIDs(Context ctx,
                                                                         const std::vector<std::string>& eventIDs) = 0;
  // The whole state at a snapshot, sorted by tuple with one entry per
  // tuple, when it is kept: rooms' current states, between the events that
  // read and derive them (a bounded cache; snapshots never change once
  // committed). KeepSnapshotState keeps one; made inside a write group it is
  // kept for the group at once and for others once the group commits.
  virtual std::shared_ptr<const std::vector<types::StateEntry>> KeptSnapshotState(types::StateSnapshotNID stateNID) {
    (void)stateNID;
    return nullptr;
  }
  virtual void KeepSnapshotState(types::StateSnapshotNID stateNID,
                                 std::shared_ptr<const std::vector<types::StateEntry>> state) {
    (void)stateNID;
    (void)state;
  }
  virtual Result<std::vector<types::StateAtEvent>> StateAtEventIDs(Context ctx,
                                                                   const std::vector<std::string>& eventIDs) = 0;
  virtual Result<types::StateSnapshotNID> SnapshotNIDFromEventID(Context ctx, const std::string& eventID) = 0;
  // ErrNoRows for an unknown room, event type or state key, a room without
  // current state yet, or a room whose state holds no such event.
  virtual Result<hollowmere::HeaderedEvent> GetStateEvent(Context ctx, const std::string& roomID,
                                                          const std::string& eventType,
                                                          const std::string& stateKey) = 0;
  virtual Result<std::vector<api::StrippedEvent>> GetBulkStateContent(
      Context ctx, const std::vector<std::string>& roomIDs, const std::vector<hollowmere::StateKeyTuple>& tuples,
      bool allowWildcards) = 0;
  virtual Result<std::vector<std::string>> GetKnownRooms(Context ctx) = 0;

  // Forward extremities.
  virtual Result<std::unique_ptr<LatestEventsUpdater>> GetLatestEventsForUpdate(Context ctx,
                                                                                const types::RoomInfo& roomInfo) = 0;
  virtual Result<LatestEventIDsResult> LatestEventIDs(Context ctx, types::RoomNID roomNID) = 0;
  virtual Result<std::unique_ptr<storage::MembershipUpdater>> MembershipUpdater(
      Context ctx, const std::string& roomID, const std::string& targetUserID, bool targetLocal,
      const hollowmere::RoomVersion& roomVersion) = 0;

  // Memberships and invites.
  virtual Result<Membership> GetMembership(Context ctx, types::RoomNID roomNID,
                                           const std::string& requestSenderUserID) = 0;
  virtual Result<std::vector<types::EventNID>> GetMembershipEventNIDsForRoom(Context ctx, types::RoomNID roomNID,
                                                                             bool joinOnly, bool localOnly) = 0;
  virtual Result<std::vector<std::string>> GetRoomsByMembership(Context ctx, const std::string& userID,
                                                                const std::string& membership) = 0;
  virtual Result<std::map<std::string, int64_t>> JoinedUsersSetInRooms(Context ctx,
                                                                       const std::vector<std::string>& roomIDs) = 0;
  virtual Result<bool> GetLocalServerInRoom(Context ctx, types::RoomNID roomNID) = 0;
  virtual Result<std::vector<std::string>> GetKnownUsers(Context ctx, const std::string& userID,
                                                         const std::string& searchString, int64_t limit) = 0;
  virtual Error ForgetRoom(Context ctx, const std::string& userID, const std::string& roomID, bool forget) = 0;
  virtual Result<Invites> GetInvitesForUser(Context ctx, types::RoomNID roomNID,
                                            types::EventStateKeyNID targetUserNID) = 0;

  // Aliases and the room directory.
  virtual Error SetRoomAlias(Context ctx, const std::string& alias, const std::string& roomID,
                             const std::string& creatorUserID) = 0;
  virtual Result<std::string> GetRoomIDForAlias(Context ctx, const std::string& alias) = 0;
  virtual Result<std::vector<std::string>> GetAliasesForRoomID(Context ctx, const std::string& roomID) = 0;
  virtual Result<std::string> GetCreatorIDForAlias(Context ctx, const std::string& alias) = 0;
  virtual Error RemoveRoomAlias(Context ctx, const std::string& alias) = 0;
  virtual Error PublishRoom(Context ctx, const std::string& roomID, bool publish) = 0;
  virtual Result<std::vector<std::string>> GetPublishedRooms(Context ctx) = 0;
};

// Opens the room server database: "file:" connection strings open SQLite,
// any other PostgreSQL. Creates the tables, runs the migrations and
// prepares every statement.
Result<std::unique_ptr<Database>> Open(const config::DatabaseOptions& dbProperties,
                                       std::shared_ptr<caching::RoomServerCaches> cache);

// The string of a state event's content that GetBulkStateContent reports.
std::string ExtractContentValue(const hollowmere::HeaderedEvent& ev);

}  // namespace korvalin::roomserver::storage
