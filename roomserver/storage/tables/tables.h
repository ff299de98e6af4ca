/*
 * Declares the room server's storage operations as abstract classes, one per table, with the small
 * row types they exchange. Strings such as room IDs, event types and state keys get numbers
 * (NIDs), which many other operations take in their place. An event's row is inserted with those
 * numbers; its state is written as a block, then a snapshot naming blocks, and UpdateEventState
 * ties the event to the snapshot. Absent rows show up as ErrNoRows, as a shorter result or as a
 * count error, depending on the operation, so callers must know which one applies.
 */
#pragma once
// The per-table operation sets of the room server database. Each engine's
// table set implements them; the logic layer (shared/) is written against
// these interfaces only.
//
// An operation that takes a sqlutil::Txn* runs inside that transaction when
// one is given and on the pool otherwise.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hollowmere/identifiers.h"
#include "hollowmere/roomversion.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "internal/sqlutil/sql.h"
#include "roomserver/api/api.h"
#include "roomserver/types/types.h"

namespace korvalin::roomserver::storage::tables {

using sqlutil::Txn;
namespace types = roomserver::types;

// A write group: one event's input on SQLite, run by one thread as one
// transaction (shared::Database::GroupEventWrites). While a thread runs a
// group on a database, the operations below that it calls there without a
// transaction of their own run on the group's open transaction, so that
// the group's reads see its writes.
struct WriteGroup {
  // A group counts for one database. GroupTxn compares against this, so work on another database
  // from the same thread does not land in the group's transaction.
  const sqlutil::Database* db = nullptr;
  Txn* txn = nullptr;  // none between two commits of the group
};
// The calling thread's group, or none.
WriteGroup*& CurrentWriteGroup();
// txn when given, else the open transaction of the calling thread's group
// on db, else none (the pool).
Txn* GroupTxn(const sqlutil::Database* db, Txn* txn);

// An event's stored JSON together with its number. The number is needed to match pairs to a
// request, since the bulk read reorders them and may return fewer than were asked for.
struct EventJSONPair {
  types::EventNID EventNID{0};
  // Left empty by BulkSelectEventJSON; a caller that needs the version has to obtain it from the
  // room.
  hollowmere::RoomVersion RoomVersion;
  std::string EventJSON;
};

using RedactionInfo = api::RedactionInfo;
using StrippedEvent = api::StrippedEvent;

// Stored in "membership_nid".
enum class MembershipState : int64_t {
  // These numbers are persisted, so changing one would give existing rows another meaning. Zero is
  // not a member.
  LeaveOrBan = 1,
  Invite = 2,
  Join = 3,
};
inline constexpr MembershipState MembershipStateLeaveOrBan = MembershipState::LeaveOrBan;
inline constexpr MembershipState MembershipStateInvite = MembershipState::Invite;
inline constexpr MembershipState MembershipStateJoin = MembershipState::Join;

class EventJSON {
 public:
  // Virtual because tables are handed out and destroyed through pointers to their interface;
  // without it, deleting one that way would be undefined behaviour.
  virtual ~EventJSON() = default;
  // Writing the same event NID again replaces the stored JSON instead of failing.
  virtual Error InsertEventJSON(Context ctx, Txn* txn, types::EventNID eventNID, const std::string& json) = 0;
  // Ascending event NID; NIDs without JSON are left out.
  virtual Result<std::vector<EventJSONPair>> BulkSelectEventJSON(Context ctx,
                                                                 const std::vector<types::EventNID>& eventNIDs) = 0;
};

// Maps event type names to numbers. Some names are present from the start, m.room.create with
// number 1 among them, while the others get a number when they are first inserted.
class EventTypes {
 public:
  virtual ~EventTypes() = default;
  // Reports ErrNoRows when the type is already stored, and adds nothing. A caller that wants the
  // number either way has to follow up with SelectEventTypeNID.
  virtual Result<types::EventTypeNID> InsertEventTypeNID(Context ctx, Txn* txn, const std::string& eventType) = 0;
  virtual Result<types::EventTypeNID> SelectEventTypeNID(Context ctx, Txn* txn, const std::string& eventType) = 0;
  // Unknown names are left out of the map without an error, and an empty list gives an empty map.
  virtual Result<std::map<std::string, types::EventTypeNID>> BulkSelectEventTypeNID(
      Context ctx, const std::vector<std::string>& eventTypes) = 0;
};

// Maps state keys to numbers in the same way as event types. The empty string is a real key with
// number 1, not a sign for a missing one.
class EventStateKeys {
 public:
  virtual ~EventStateKeys() = default;
  // As with types, a key already stored yields ErrNoRows and the caller must select its number
  // instead.
  virtual Result<types::EventStateKeyNID> InsertEventStateKeyNID(Context ctx, Txn* txn,
                                                                 const std::string& stateKey) = 0;
  virtual Result<types::EventStateKeyNID> SelectEventStateKeyNID(Context ctx, Txn* txn,
                                                                 const std::string& stateKey) = 0;
  virtual Result<std::map<std::string, types::EventStateKeyNID>> BulkSelectEventStateKeyNID(
      Context ctx, const std::vector<std::string>& stateKeys) = 0;
  // Adds the keys not stored yet, in list order, in one statement.
  virtual Error BulkInsertEventStateKeyNID(Context ctx, Txn* txn, const std::vector<std::string>& stateKeys) = 0;
  // The reverse lookup. A NID asked for twice still gives one entry, because the result is keyed
  // by NID.
  virtual Result<std::map<types::EventStateKeyNID, std::string>> BulkSelectEventStateKey(
      Context ctx, const std::vector<types::EventStateKeyNID>& nids) = 0;
};

struct InsertedEvent {
  types::EventNID EventNID{0};
  // Zero until UpdateEventState gives the event a snapshot, so zero means that no state is known
  // yet.
  types::StateSnapshotNID StateSnapshotNID{0};
};

// The event rows and their bulk reads. The reads differ in how strict they are: those that feed
// state handling check that everything asked for was found, while plain lookups return what
// exists.
class Events {
 public:
  virtual ~Events() = default;
  // ErrNoRows when the event ID is already stored.
  virtual Result<InsertedEvent> InsertEvent(Context ctx, Txn* txn, types::RoomNID roomNID,
                                            types::EventTypeNID eventTypeNID, types::EventStateKeyNID eventStateKeyNID,
                                            const std::string& eventID, const std::string& referenceSHA256,
                                            const std::vector<types::EventNID>& authEventNIDs, int64_t depth,
                                            bool isRejected) = 0;
  virtual Result<InsertedEvent> SelectEvent(Context ctx, Txn* txn, const std::string& eventID) = 0;
  // Fails with a MissingEventError unless the row count equals the number of IDs, so an ID given
  // twice fails as well. The entries come back sorted by type and state key, not in request order.
  virtual Result<std::vector<types::StateEntry>> BulkSelectStateEventByID(Context ctx,
                                                                          const std::vector<std::string>& eventIDs) = 0;
  // An empty tuple list is no filter; the list is sorted in place.
  virtual Result<std::vector<types::StateEntry>> BulkSelectStateEventByNID(
      Context ctx, const std::vector<types::EventNID>& eventNIDs,
      std::vector<types::StateKeyTuple>& stateKeyTuples) = 0;
  // Needs a stored row and a nonzero snapshot for the events asked about. Both an unknown ID and
  // an event still without state give a MissingEventError, with different texts.
  virtual Result<std::vector<types::StateAtEvent>> BulkSelectStateAtEventByID(
      Context ctx, const std::vector<std::string>& eventIDs) = 0;
  // Moves an event out of the stateless condition; until it has run, BulkSelectStateAtEventByID
  // refuses the event.
  virtual Error UpdateEventState(Context ctx, Txn* txn, types::EventNID eventNID, types::StateSnapshotNID stateNID) = 0;
  virtual Result<bool> SelectEventSentToOutput(Context ctx, Txn* txn, types::EventNID eventNID) = 0;
  virtual Error UpdateEventSentToOutput(Context ctx, Txn* txn, types::EventNID eventNID) = 0;
  virtual Result<std::string> SelectEventID(Context ctx, Txn* txn, types::EventNID eventNID) = 0;
  // Checks its row count like the reads by ID, so a NID given twice fails, but the error is a
  // plain one and not a MissingEventError.
  virtual Result<std::vector<types::StateAtEventAndReference>> BulkSelectStateAtEventAndReference(
      Context ctx, Txn* txn, const std::vector<types::EventNID>& eventNIDs) = 0;
  virtual Result<std::vector<hollowmere::EventReference>> BulkSelectEventReference(
      Context ctx, Txn* txn, const std::vector<types::EventNID>& eventNIDs) = 0;
  // Fails when a NID has no row. The opposite lookup, BulkSelectEventNID, is lenient, so the two
  // cannot be swapped without changing how absence is handled.
  virtual Result<std::map<types::EventNID, std::string>> BulkSelectEventID(
      Context ctx, const std::vector<types::EventNID>& eventNIDs) = 0;
  // Unknown and repeated IDs are no error; the map can be smaller than the list, and callers must
  // look for what is absent.
  virtual Result<std::map<std::string, types::EventNID>> BulkSelectEventNID(
      Context ctx, const std::vector<std::string>& eventIDs) = 0;
  // Returns one more than the greatest stored depth, the value a following event would take:
  // depths 3 and 7 give 8. With an empty list or no matching row it returns 0.
  virtual Result<int64_t> SelectMaxEventDepth(Context ctx, Txn* txn, const std::vector<types::EventNID>& eventNIDs) = 0;
  // Events without a row are left out of the map, so a smaller result is not an error.
  virtual Result<std::map<types::EventNID, types::RoomNID>> SelectRoomNIDsForEventNIDs(
      Context ctx, const std::vector<types::EventNID>& eventNIDs) = 0;
  // Those of the events stored as rejected.
  virtual Result<std::set<types::EventNID>> BulkSelectRejectedEventNID(
      Context ctx, const std::vector<types::EventNID>& eventNIDs) = 0;
};

// A room's newest events, the last event sent to output and the room's current state. Which fields
// are filled depends on the read that produced it.
struct LatestEventNIDs {
  std::vector<types::EventNID> EventNIDs;
  types::EventNID LastEventSentNID{0};
  types::StateSnapshotNID StateSnapshotNID{0};
};

class Rooms {
 public:
  virtual ~Rooms() = default;
  // On a room already stored the engines differ: PostgreSQL reports ErrNoRows, SQLite returns the
  // existing NID. On both, the version stored first stays, so the given one may not be the room's.
  virtual Result<types::RoomNID> InsertRoomNID(Context ctx, Txn* txn, const std::string& roomID,
                                               const hollowmere::RoomVersion& roomVersion) = 0;
  virtual Result<types::RoomNID> SelectRoomNID(Context ctx, Txn* txn, const std::string& roomID) = 0;
  // LastEventSentNID is not read here.
  virtual Result<LatestEventNIDs> SelectLatestEventNIDs(Context ctx, Txn* txn, types::RoomNID roomNID) = 0;
  virtual Result<LatestEventNIDs> SelectLatestEventsNIDsForUpdate(Context ctx, Txn* txn, types::RoomNID roomNID) = 0;
  // Replaces the whole set of latest events together with the snapshot, so the caller passes the
  // full new list and not just additions. Until a first call the room reads back as a stub from
  // SelectRoomInfo.
  virtual Error UpdateLatestEventNIDs(Context ctx, Txn* txn, types::RoomNID roomNID,
                                      const std::vector<types::EventNID>& eventNIDs, types::EventNID lastEventSentNID,
                                      types::StateSnapshotNID stateSnapshotNID) = 0;
  virtual Result<std::map<types::RoomNID, hollowmere::RoomVersion>> SelectRoomVersionsForRoomNIDs(
      Context ctx, const std::vector<types::RoomNID>& roomNIDs) = 0;
  // ErrNoRows for an unknown room.
  virtual Result<types::RoomInfo> SelectRoomInfo(Context ctx, const std::string& roomID) = 0;
  // Lists the stored rooms without any promised order, stubs included, because the query has
  // neither a filter nor a sort.
  virtual Result<std::vector<std::string>> SelectRoomIDs(Context ctx) = 0;
  virtual Result<std::vector<std::string>> BulkSelectRoomIDs(Context ctx,
                                                             const std::vector<types::RoomNID>& roomNIDs) = 0;
  // Unknown room IDs are skipped, so the result can be shorter than the request and its positions
  // must not be matched with those of the input.
  virtual Result<std::vector<types::RoomNID>> BulkSelectRoomNIDs(Context ctx,
                                                                 const std::vector<std::string>& roomIDs) = 0;
};

// Remembers which event a client transaction produced. A lookup must match the transaction ID, the
// session and the user together; the same transaction ID from another session is a different
// entry.
class Transactions {
 public:
  virtual ~Transactions() = default;
  virtual Error InsertTransaction(Context ctx, Txn* txn, const std::string& transactionID, int64_t sessionID,
                                  const std::string& userID, const std::string& eventID) = 0;
  virtual Result<std::string> SelectTransactionEventID(Context ctx, const std::string& transactionID, int64_t sessionID,
                                                       const std::string& userID) = 0;
};

class StateSnapshot {
 public:
  virtual ~StateSnapshot() = default;
  // Ignores the order and repeats of the block NIDs. Equal sets give the same snapshot even for
  // different rooms, so the returned NID does not identify a room.
  virtual Result<types::StateSnapshotNID> InsertState(Context ctx, Txn* txn, types::RoomNID roomNID,
                                                      const types::StateBlockNIDs& stateBlockNIDs) = 0;
  // Results ascend by snapshot NID, whatever the order of the request. A repeated or unknown NID
  // makes the call fail on its count check.
  virtual Result<std::vector<types::StateBlockNIDList>> BulkSelectStateBlockNIDs(
      Context ctx, const std::vector<types::StateSnapshotNID>& stateNIDs) = 0;
};

class StateBlock {
 public:
  virtual ~StateBlock() = default;
  // The returned block may have existed before: its identity comes from the event NIDs alone,
  // without order or repeats.
  virtual Result<types::StateBlockNID> BulkInsertStateData(Context ctx, Txn* txn,
                                                           const types::StateEntries& entries) = 0;
  // One list per block, in ascending block NID order.
  virtual Result<std::vector<types::EventNIDs>> BulkSelectStateBlockEntries(
      Context ctx, const types::StateBlockNIDs& stateBlockNIDs) = 0;
};

// Records which events name a given previous event. Rows are told apart by event ID and reference
// hash together, so one ID with two hashes has two rows.
class PreviousEvents {
 public:
  virtual ~PreviousEvents() = default;
  // Adds the event to the row's list once; repeating the call leaves the list as it was. An empty
  // hash is an ordinary value and finds its row again.
  virtual Error InsertPreviousEvent(Context ctx, Txn* txn, const std::string& previousEventID,
                                    const std::string& previousEventReferenceSHA256, types::EventNID eventNID) = 0;
  // ErrNoRows when the reference is not recorded.
  virtual Error SelectPreviousEventExists(Context ctx, Txn* txn, const std::string& eventID,
                                          const std::string& eventReferenceSHA256) = 0;
};

class Redactions {
 public:
  virtual ~Redactions() = default;
  // The first row for a redaction event stays. Inserting it again with other contents succeeds but
  // changes nothing, so the validated flag has to be moved through MarkRedactionValidated.
  virtual Error InsertRedaction(Context ctx, Txn* txn, const RedactionInfo& info) = 0;
  // ErrNoRows when no redaction is recorded.
  virtual Result<RedactionInfo> SelectRedactionInfoByRedactionEventID(Context ctx, Txn* txn,
                                                                      const std::string& redactionEventID) = 0;
  virtual Result<RedactionInfo> SelectRedactionInfoByEventBeingRedacted(Context ctx, Txn* txn,
                                                                        const std::string& eventID) = 0;
  // Succeeds without effect when the redaction is not recorded; success is no proof that a row
  // exists.
  virtual Error MarkRedactionValidated(Context ctx, Txn* txn, const std::string& redactionID, bool validated) = 0;
};

struct ActiveInvites {
  std::vector<types::EventStateKeyNID> SenderNIDs;
  std::vector<std::string> EventIDs;
};

class Invites {
 public:
  virtual ~Invites() = default;
  // A second insert that conflicts with a stored invite leaves the earlier row in place and is not
  // an SQL error.
  virtual Result<bool> InsertInviteEvent(Context ctx, Txn* txn, const std::string& inviteEventID,
                                         types::RoomNID roomNID, types::EventStateKeyNID targetUserNID,
                                         types::EventStateKeyNID senderUserNID, const std::string& inviteEventJSON) = 0;
  virtual Result<std::vector<std::string>> UpdateInviteRetired(Context ctx, Txn* txn, types::RoomNID roomNID,
                                                               types::EventStateKeyNID targetUserNID) = 0;
  // Reads invites not marked retired, so an invite drops out of this result after being retired
  // although its row can remain.
  virtual Result<ActiveInvites> SelectInviteActiveForUserInRoom(Context ctx, types::EventStateKeyNID targetUserNID,
                                                                types::RoomNID roomNID) = 0;
};

struct MembershipRow {
  types::EventNID EventNID{0};
  MembershipState Membership = MembershipStateLeaveOrBan;
  // Forgotten rows stay in the table, but the membership lists skip them. The read for one room
  // and user still returns them and reports the flag here.
  bool Forgotten = false;
};

class Membership {
 public:
  virtual ~Membership() = default;
  // Creates the row if there is none. For an existing row it does nothing, so localTarget takes
  // effect on the first insert only.
  virtual Error InsertMembership(Context ctx, Txn* txn, types::RoomNID roomNID, types::EventStateKeyNID targetUserNID,
                                 bool localTarget) = 0;
  virtual Result<MembershipState> SelectMembershipForUpdate(Context ctx, Txn* txn, types::RoomNID roomNID,
                                                            types::EventStateKeyNID targetUserNID) = 0;
  virtual Result<MembershipRow> SelectMembershipFromRoomAndTarget(Context ctx, types::RoomNID roomNID,
                                                                  types::EventStateKeyNID targetUserNID) = 0;
  // Covers members in any state, those who left included, as long as the room is not forgotten.
  // Use the variant with a membership argument to get, say, joined users.
  virtual Result<std::vector<types::EventNID>> SelectMembershipsFromRoom(Context ctx, types::RoomNID roomNID,
                                                                         bool localOnly) = 0;
  virtual Result<std::vector<types::EventNID>> SelectMembershipsFromRoomAndMembership(Context ctx,
                                                                                      types::RoomNID roomNID,
                                                                                      MembershipState membership,
                                                                                      bool localOnly) = 0;
  virtual Error UpdateMembership(Context ctx, Txn* txn, types::RoomNID roomNID, types::EventStateKeyNID targetUserNID,
                                 types::EventStateKeyNID senderUserNID, MembershipState membership,
                                 types::EventNID eventNID, bool forgotten) = 0;
  // The shared SQL text takes the membership as its first parameter and the user as its second,
  // the reverse of the arguments here. An implementation must bind them in the text's order.
  virtual Result<std::vector<types::RoomNID>> SelectRoomsWithMembership(Context ctx, types::EventStateKeyNID userID,
                                                                        MembershipState membership) = 0;
  virtual Result<std::map<types::EventStateKeyNID, int64_t>> SelectJoinedUsersSetForRooms(
      Context ctx, const std::vector<types::RoomNID>& roomNIDs) = 0;
  virtual Result<std::vector<std::string>> SelectKnownUsers(Context ctx, types::EventStateKeyNID userID,
                                                            const std::string& searchString, int64_t limit) = 0;
  virtual Error UpdateForgetMembership(Context ctx, Txn* txn, types::RoomNID roomNID,
                                       types::EventStateKeyNID targetUserNID, bool forget) = 0;
  virtual Result<bool> SelectLocalServerInRoom(Context ctx, types::RoomNID roomNID) = 0;
};

class RoomAliases {
 public:
  virtual ~RoomAliases() = default;
  virtual Error InsertRoomAlias(Context ctx, Txn* txn, const std::string& alias, const std::string& roomID,
                                const std::string& creatorUserID) = 0;
  // Empty when the alias is not stored.
  virtual Result<std::string> SelectRoomIDFromAlias(Context ctx, const std::string& alias) = 0;
  virtual Result<std::vector<std::string>> SelectAliasesFromRoomID(Context ctx, const std::string& roomID) = 0;
  virtual Result<std::string> SelectCreatorIDFromAlias(Context ctx, const std::string& alias) = 0;
  virtual Error DeleteRoomAlias(Context ctx, Txn* txn, const std::string& alias) = 0;
};

class Published {
 public:
  virtual ~Published() = default;
  // Withdrawing a room from the directory stores false and does not delete its row.
  virtual Error UpsertRoomPublished(Context ctx, Txn* txn, const std::string& roomID, bool published) = 0;
  virtual Result<bool> SelectPublishedFromRoomID(Context ctx, const std::string& roomID) = 0;
  // With false it gives rooms whose row says false, not those that were never published and have
  // no row. The result is ordered by room ID.
  virtual Result<std::vector<std::string>> SelectAllPublishedRooms(Context ctx, bool published) = 0;
};

}  // namespace korvalin::roomserver::storage::tables
