#pragma once
// The SQL texts of one engine's table set. sqlite3/ and postgres/ each
// provide one; the table implementations (tables/*.cpp) run whichever the
// store was opened with. A per-call SQLite list text is the template whose
// first "($1)" is replaced by one placeholder per value.

#include <string>

namespace korvalin::roomserver::storage::tables {

struct Texts {
  // Schemas, in creation order.
  std::string eventStateKeysSchema, eventTypesSchema, eventJSONSchema, eventsSchema, roomsSchema, transactionsSchema,
      stateBlockSchema, stateSnapshotSchema, previousEventsSchema, roomAliasesSchema, invitesSchema, membershipSchema,
      publishedSchema, redactionsSchema;

  // Event types and state keys.
  std::string insertEventTypeNID, selectEventTypeNID, bulkSelectEventTypeNID;
  std::string insertEventStateKeyNID, selectEventStateKeyNID, bulkSelectEventStateKeyNID, bulkSelectEventStateKey;
  // Takes the keys as one array (PostgreSQL) or JSON list (SQLite).
  std::string bulkInsertEventStateKeyNID;

  // Events.
  std::string insertEvent, selectEvent, bulkSelectStateEventByID, bulkSelectStateEventByNID, bulkSelectStateAtEventByID,
      updateEventState, updateEventSentToOutput, selectEventSentToOutput, selectEventID,
      bulkSelectStateAtEventAndReference, bulkSelectEventReference, bulkSelectEventID, bulkSelectEventNID,
      selectMaxEventDepth, selectRoomNIDsForEventNIDs, bulkSelectRejectedEventNID;

  // Event JSON and client transactions.
  std::string insertEventJSON, bulkSelectEventJSON, insertTransaction, selectTransactionEventID;

  // Rooms.
  std::string insertRoomNID, selectRoomNID, selectLatestEventNIDs, selectLatestEventNIDsForUpdate,
      updateLatestEventNIDs, selectRoomVersionsForRoomNIDs, selectRoomInfo, selectRoomIDs, bulkSelectRoomIDs,
      bulkSelectRoomNIDs;

  // State blocks and snapshots.
  std::string insertStateData, bulkSelectStateBlockEntries, insertState, bulkSelectStateBlockNIDs;

  // Previous events and redactions.
  std::string insertPreviousEvent, selectPreviousEventNIDs, updatePreviousEventNIDs, selectPreviousEventExists;
  std::string insertRedaction, selectRedactionInfoByRedactionEventID, selectRedactionInfoByEventBeingRedacted,
      markRedactionValidated;

  // Invites.
  std::string insertInviteEvent, selectInviteActiveForUserInRoom, updateInviteRetired, selectInvitesAboutToRetire;

  // Memberships.
  std::string insertMembership, selectMembershipForUpdate, selectMembershipFromRoomAndTarget,
      selectMembershipsFromRoomAndMembership, selectLocalMembershipsFromRoomAndMembership, selectMembershipsFromRoom,
      selectLocalMembershipsFromRoom, updateMembership, selectRoomsWithMembership, selectJoinedUsersSetForRooms,
      selectKnownUsers, updateMembershipForgetRoom, selectLocalServerInRoom;

  // Aliases and the room directory.
  std::string insertRoomAlias, selectRoomIDFromAlias, selectAliasesFromRoomID, selectCreatorIDFromAlias,
      deleteRoomAlias;
  std::string upsertPublished, selectAllPublished, selectPublished;
};

// Sets the texts both engines share; each engine's set starts from them.
void SetSharedTexts(Texts& t);

}  // namespace korvalin::roomserver::storage::tables

namespace korvalin::roomserver::storage::sqlite3 {
const tables::Texts& Texts();
}  // namespace korvalin::roomserver::storage::sqlite3

namespace korvalin::roomserver::storage::postgres {
const tables::Texts& Texts();
}  // namespace korvalin::roomserver::storage::postgres
