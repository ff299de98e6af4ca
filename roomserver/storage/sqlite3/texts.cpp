// The SQLite table set's SQL texts.

#include "roomserver/storage/tables/texts.h"

#include <fmt/format.h>

#include "roomserver/storage/tables/tables.h"

namespace korvalin::roomserver::storage::sqlite3 {

namespace {
// Builds the set of SQL texts that the room server's tables run on SQLite. It starts from the
// texts shared between engines and then fills in SQLite's own: first the schemas, which can be run
// at each opening, then the queries, grouped by table. Parameters are numbered, and the code that
// binds them relies on that order, as readers rely on the order of the selected columns. Texts
// builds the set once and hands out the same one after that.
tables::Texts Make() {
  tables::Texts t;
  // Has to come first: the assignments below would otherwise be overwritten wherever both set the
  // same text.
  tables::SetSharedTexts(t);
  // The seeded key has NID 1 in every new file. Running this again is harmless, as the conflict on
  // the existing row is ignored.
  t.eventStateKeysSchema =
      "\n\tCREATE TABLE IF NOT EXISTS roomserver_event_state_keys (\n    event_state_key_nid INTEGER PRIMARY KEY "
      "AUTOINCREMENT,\n    event_state_key TEXT NOT NULL UNIQUE\n\t);\n\tINSERT INTO roomserver_event_state_keys "
      "(event_state_key_nid, event_state_key)\n\t\tVALUES (1, '')\n\t\tON CONFLICT DO NOTHING;\n";
  // These seven types have fixed NIDs that must stay as they are, since stored events refer to
  // them by number. AUTOINCREMENT goes on above the highest, so the first other type gets 8.
  t.eventTypesSchema =
      "\n  CREATE TABLE IF NOT EXISTS roomserver_event_types (\n    event_type_nid INTEGER PRIMARY KEY "
      "AUTOINCREMENT,\n    event_type TEXT NOT NULL UNIQUE\n  );\n  INSERT INTO roomserver_event_types "
      "(event_type_nid, event_type) VALUES\n    (1, 'm.room.create'),\n    (2, 'm.room.power_levels'),\n    (3, "
      "'m.room.join_rules'),\n    (4, 'm.room.third_party_invite'),\n    (5, 'm.room.member'),\n    (6, "
      "'m.room.redaction'),\n    (7, 'm.room.history_visibility') ON CONFLICT DO NOTHING;\n";
  t.eventJSONSchema =
      "\n  CREATE TABLE IF NOT EXISTS roomserver_event_json (\n    event_nid INTEGER NOT NULL PRIMARY KEY,\n    "
      "event_json TEXT NOT NULL\n  );\n";
  // A new event starts unsent and with state snapshot 0, until updateEventState sets one. The
  // unique event_id is what stops an event from being stored twice under two NIDs.
  t.eventsSchema =
      "\n  CREATE TABLE IF NOT EXISTS roomserver_events (\n    event_nid INTEGER PRIMARY KEY AUTOINCREMENT,\n    "
      "room_nid INTEGER NOT NULL,\n    event_type_nid INTEGER NOT NULL,\n    event_state_key_nid INTEGER NOT "
      "NULL,\n    sent_to_output BOOLEAN NOT NULL DEFAULT FALSE,\n    state_snapshot_nid INTEGER NOT NULL DEFAULT "
      "0,\n    depth INTEGER NOT NULL,\n    event_id TEXT NOT NULL UNIQUE,\n    reference_sha256 BLOB NOT NULL,\n"
      "\tauth_event_nids TEXT NOT NULL DEFAULT '[]',\n\tis_rejected BOOLEAN NOT NULL DEFAULT FALSE\n  );\n";
  // A new room has an empty list of latest events and 0 for both the last sent event and the
  // state. NewLatestEventsUpdater takes that 0 as nothing sent yet.
  t.roomsSchema =
      "\n  CREATE TABLE IF NOT EXISTS roomserver_rooms (\n    room_nid INTEGER PRIMARY KEY AUTOINCREMENT,\n    "
      "room_id TEXT NOT NULL UNIQUE,\n    latest_event_nids TEXT NOT NULL DEFAULT '[]',\n    last_event_sent_nid "
      "INTEGER NOT NULL DEFAULT 0,\n    state_snapshot_nid INTEGER NOT NULL DEFAULT 0,\n    room_version TEXT NOT "
      "NULL\n  );\n";
  // The tables keyed by text are stored WITHOUT ROWID: once, in their key's
  // order, instead of as rows plus an index that holds the key again. A file
  // made before keeps its tables as they were; the queries are the same.
  t.transactionsSchema =
      "\n\tCREATE TABLE IF NOT EXISTS roomserver_transactions (\n\t\ttransaction_id TEXT NOT NULL,\n\t\tsession_id "
      "INTEGER NOT NULL,\n\t\tuser_id TEXT NOT NULL,\n\t\tevent_id TEXT NOT NULL,\n\t\tPRIMARY KEY "
      "(transaction_id, session_id, user_id)\n\t) WITHOUT ROWID;\n";
  // The same columns as the table that the state migration creates, so the two have to be changed
  // together. The unique hash lets equal blocks share one row.
  t.stateBlockSchema =
      "\n  CREATE TABLE IF NOT EXISTS roomserver_state_block (\n\t-- The state snapshot NID that identifies this "
      "snapshot.\n    state_block_nid INTEGER PRIMARY KEY AUTOINCREMENT,\n\t-- The hash of the state block, which "
      "is used to enforce uniqueness. The hash is\n\t-- generated in Korvalin and passed through to the database, "
      "as a btree index over \n\t-- this column is cheap and fits within the maximum index size.\n\tstate_block_hash "
      "BLOB UNIQUE,\n\t-- The event NIDs contained within the state block, encoded as JSON.\n    event_nids TEXT NOT "
      "NULL DEFAULT '[]'\n  );\n";
  // A snapshot doesn't hold events itself, only a list of block NIDs. Snapshots that differ in a
  // few events can therefore share their other blocks.
  t.stateSnapshotSchema =
      "\n  CREATE TABLE IF NOT EXISTS roomserver_state_snapshots (\n\t-- The state snapshot NID that identifies this "
      "snapshot.\n    state_snapshot_nid INTEGER PRIMARY KEY AUTOINCREMENT,\n\t-- The hash of the state snapshot, "
      "which is used to enforce uniqueness. The hash is\n\t-- generated in Korvalin and passed through to the "
      "database, as a btree index over \n\t-- this column is cheap and fits within the maximum index "
      "size.\n\tstate_snapshot_hash BLOB UNIQUE,\n\t-- The room NID that the snapshot belongs to.\n    room_nid "
      "INTEGER NOT NULL,\n\t-- The state blocks contained within this snapshot, encoded as JSON.\n    "
      "state_block_nids TEXT NOT NULL DEFAULT '[]'\n  );\n";
  // Keyed as the unique pair was; the hash is never NULL (bound as a blob).
  t.previousEventsSchema =
      "\n  CREATE TABLE IF NOT EXISTS roomserver_previous_events (\n    previous_event_id TEXT NOT NULL,\n    "
      "previous_reference_sha256 BLOB,\n    event_nids TEXT NOT NULL,\n    PRIMARY KEY (previous_event_id, "
      "previous_reference_sha256)\n  ) WITHOUT ROWID;\n";
  // The primary key serves lookups by alias; the index serves those by room, which would otherwise
  // scan the table.
  t.roomAliasesSchema =
      "\n  CREATE TABLE IF NOT EXISTS roomserver_room_aliases (\n    alias TEXT NOT NULL PRIMARY KEY,\n    room_id "
      "TEXT NOT NULL,\n    creator_id TEXT NOT NULL\n  );\n\n  CREATE INDEX IF NOT EXISTS roomserver_room_id_idx ON "
      "roomserver_room_aliases(room_id);\n";
  // Retired invites stay in the table but drop out of the index, which only covers open ones. A
  // query has to say NOT retired, as the two invite texts below do, for SQLite to use it.
  t.invitesSchema =
      "\n\tCREATE TABLE IF NOT EXISTS roomserver_invites (\n\t\tinvite_event_id TEXT PRIMARY KEY,\n\t\troom_nid "
      "INTEGER NOT NULL,\n\t\ttarget_nid INTEGER NOT NULL,\n\t\tsender_nid INTEGER NOT NULL DEFAULT 0,\n\t\tretired "
      "BOOLEAN NOT NULL DEFAULT FALSE,\n\t\tinvite_event_json TEXT NOT NULL\n\t);\n\n\tCREATE INDEX IF NOT EXISTS "
      "roomserver_invites_active_idx ON roomserver_invites (target_nid, room_nid)\n\t\tWHERE NOT retired;\n";
  // One row for each pair of room and user. IF NOT EXISTS leaves an existing table as it is, so a
  // new column needs a migration as well as a change here; forgotten is in both.
  t.membershipSchema =
      "\n\tCREATE TABLE IF NOT EXISTS roomserver_membership (\n\t\troom_nid INTEGER NOT NULL,\n\t\ttarget_nid "
      "INTEGER NOT NULL,\n\t\tsender_nid INTEGER NOT NULL DEFAULT 0,\n\t\tmembership_nid INTEGER NOT NULL DEFAULT "
      "1,\n\t\tevent_nid INTEGER NOT NULL DEFAULT 0,\n\t\ttarget_local BOOLEAN NOT NULL DEFAULT false,\n\t\tforgotten "
      "BOOLEAN NOT NULL DEFAULT false,\n\t\tUNIQUE (room_nid, target_nid)\n\t);\n";
  t.publishedSchema =
      "\nCREATE TABLE IF NOT EXISTS roomserver_published (\n    room_id TEXT NOT NULL PRIMARY KEY,\n    published "
      "BOOLEAN NOT NULL DEFAULT false\n);\n";
  // Every event's input looks its ID up among the redacted events: without
  // the index that is a scan of every redaction, inside the writer's turn.
  // A file made before gets the index when it is next opened.
  t.redactionsSchema =
      "\nCREATE TABLE IF NOT EXISTS roomserver_redactions (\n    redaction_event_id TEXT PRIMARY KEY,\n"
      "\tredacts_event_id TEXT NOT NULL,\n\tvalidated BOOLEAN NOT NULL\n);\nCREATE INDEX IF NOT EXISTS "
      "roomserver_redactions_redacts_event_id ON roomserver_redactions(redacts_event_id);\n";

  // Gives no NID back, whether the type was new or known. The NID has to be read afterwards with
  // bulkSelectEventTypeNID.
  t.insertEventTypeNID =
      "\n\tINSERT INTO roomserver_event_types (event_type) VALUES ($1)\n\t  ON CONFLICT DO NOTHING;\n";
  // IN ($1) binds a single value as it stands. For a list the text needs one placeholder for each
  // value, and the same goes for the other IN ($1) queries here. The type is selected with its NID
  // so that rows can be matched to what was asked.
  t.bulkSelectEventTypeNID =
      "\n\tSELECT event_type, event_type_nid FROM roomserver_event_types\n\t  WHERE event_type IN ($1)\n";
  t.insertEventStateKeyNID =
      "\n\tINSERT INTO roomserver_event_state_keys (event_state_key) VALUES ($1)\n\t  ON CONFLICT DO NOTHING;\n";
  // Keys that are not stored simply have no row in the answer, so fewer rows than keys is a normal
  // result.
  t.bulkSelectEventStateKeyNID =
      "\n\tSELECT event_state_key, event_state_key_nid FROM roomserver_event_state_keys\n\t  WHERE event_state_key "
      "IN ($1)\n";
  // WHERE true: an upsert's SELECT needs a clause before ON CONFLICT.
  t.bulkInsertEventStateKeyNID =
      "INSERT INTO roomserver_event_state_keys (event_state_key) SELECT value FROM json_each($1) WHERE true ON "
      "CONFLICT DO NOTHING";
  t.bulkSelectEventStateKey =
      "\n\tSELECT event_state_key, event_state_key_nid FROM roomserver_event_state_keys\n\t  WHERE "
      "event_state_key_nid IN ($1)\n";

  // An event whose ID is stored already is skipped without an error, and its row keeps its first
  // values. The sent flag and the state snapshot are not named here and so take their defaults.
  t.insertEvent =
      "\n\tINSERT INTO roomserver_events (room_nid, event_type_nid, event_state_key_nid, event_id, reference_sha256, "
      "auth_event_nids, depth, is_rejected)\n\t  VALUES ($1, $2, $3, $4, $5, $6, $7, $8)\n\t  ON CONFLICT DO "
      "NOTHING;\n";
  // Sorted by type and then state key, so the rows don't follow the order of the IDs asked for.
  // The ID is not among the columns, so a row can't be paired with its ID from the answer alone.
  t.bulkSelectStateEventByID =
      "SELECT event_type_nid, event_state_key_nid, event_nid FROM roomserver_events WHERE event_id IN ($1) ORDER BY "
      "event_type_nid, event_state_key_nid ASC";
  t.bulkSelectStateEventByNID =
      "SELECT event_type_nid, event_state_key_nid, event_nid FROM roomserver_events WHERE event_nid IN ($1)";
  t.bulkSelectStateAtEventByID =
      "SELECT event_type_nid, event_state_key_nid, event_nid, state_snapshot_nid, is_rejected FROM "
      "roomserver_events WHERE event_id IN ($1)";
  // The snapshot is the first parameter and the event the second; both are integers, so swapping
  // them would raise no error.
  t.updateEventState = "UPDATE roomserver_events SET state_snapshot_nid = $1 WHERE event_nid = $2";
  t.bulkSelectStateAtEventAndReference =
      "SELECT event_type_nid, event_state_key_nid, event_nid, state_snapshot_nid, event_id, reference_sha256 FROM "
      "roomserver_events WHERE event_nid IN ($1)";
  t.bulkSelectEventReference = "SELECT event_id, reference_sha256 FROM roomserver_events WHERE event_nid IN ($1)";
  t.bulkSelectEventID = "SELECT event_nid, event_id FROM roomserver_events WHERE event_nid IN ($1)";
  t.bulkSelectEventNID = "SELECT event_id, event_nid FROM roomserver_events WHERE event_id IN ($1)";
  // The depth for an event that follows the given ones: depths 4 and 7 give 8. With no matching
  // event MAX is NULL, NULL + 1 is NULL too, and COALESCE makes it 0.
  t.selectMaxEventDepth = "SELECT COALESCE(MAX(depth) + 1, 0) FROM roomserver_events WHERE event_nid IN ($1)";
  t.selectRoomNIDsForEventNIDs = "SELECT event_nid, room_nid FROM roomserver_events WHERE event_nid IN ($1)";
  // Returns only the rejected ones among the given NIDs, so an NID missing from the answer is
  // either accepted or unknown.
  t.bulkSelectRejectedEventNID = "SELECT event_nid FROM roomserver_events WHERE event_nid IN ($1) AND is_rejected";

  // Storing the JSON of a known event again replaces the text, in contrast to insertEvent, which
  // keeps the first row.
  t.insertEventJSON = "\n\tINSERT OR REPLACE INTO roomserver_event_json (event_nid, event_json) VALUES ($1, $2)\n";
  t.bulkSelectEventJSON =
      "\n\tSELECT event_nid, event_json FROM roomserver_event_json\n\t  WHERE event_nid IN ($1)\n\t  ORDER BY "
      "event_nid ASC\n";

  // For a known room nothing changes, so the room version given at the first insert stays.
  t.insertRoomNID =
      "\n\tINSERT INTO roomserver_rooms (room_id, room_version) VALUES ($1, $2)\n\t  ON CONFLICT DO NOTHING;\n";
  // A plain read in spite of its name, as SQLite has no FOR UPDATE clause. It locks no row;
  // changes are kept apart by the writer's turns.
  t.selectLatestEventNIDsForUpdate =
      "SELECT latest_event_nids, last_event_sent_nid, state_snapshot_nid FROM roomserver_rooms WHERE room_nid = $1";
  t.updateLatestEventNIDs =
      "UPDATE roomserver_rooms SET latest_event_nids = $1, last_event_sent_nid = $2, state_snapshot_nid = $3 WHERE "
      "room_nid = $4";
  t.selectRoomVersionsForRoomNIDs = "SELECT room_nid, room_version FROM roomserver_rooms WHERE room_nid IN ($1)";
  // This and the next query return a single column in no set order. Their rows can't be matched to
  // the values asked for, and unknown rooms are left out.
  t.bulkSelectRoomIDs = "SELECT room_id FROM roomserver_rooms WHERE room_nid IN ($1)";
  t.bulkSelectRoomNIDs = "SELECT room_nid FROM roomserver_rooms WHERE room_id IN ($1)";

  t.bulkSelectStateBlockEntries =
      "SELECT state_block_nid, event_nids FROM roomserver_state_block WHERE state_block_nid IN ($1) ORDER BY "
      "state_block_nid ASC";
  t.bulkSelectStateBlockNIDs =
      "SELECT state_snapshot_nid, state_block_nids FROM roomserver_state_snapshots WHERE state_snapshot_nid IN ($1) "
      "ORDER BY state_snapshot_nid ASC";

  // Replaces the whole row, including the list of events that refer to this one. The stored list
  // must be read first and written back extended: if it holds 5 and only 9 is written, 5 is lost.
  t.insertPreviousEvent =
      "\n\tINSERT OR REPLACE INTO roomserver_previous_events\n\t  (previous_event_id, previous_reference_sha256, "
      "event_nids)\n\t  VALUES ($1, $2, $3)\n";
  t.selectPreviousEventNIDs =
      "\n\tSELECT event_nids FROM roomserver_previous_events\n\t  WHERE previous_event_id = $1 AND "
      "previous_reference_sha256 = $2\n";
  // The numbers are out of order in the text on purpose of matching insertPreviousEvent: ID, hash,
  // then list, so both can be bound with the same arguments.
  t.updatePreviousEventNIDs =
      "UPDATE roomserver_previous_events SET event_nids = $3 WHERE previous_event_id = $1 AND "
      "previous_reference_sha256 = $2";
  // The first row for a redaction event stays, with its validated value. A second insert doesn't
  // alter it.
  t.insertRedaction =
      "INSERT OR IGNORE INTO roomserver_redactions (redaction_event_id, redacts_event_id, validated) VALUES ($1, $2, "
      "$3)";

  // Written into the texts as a number, since it is the same for every run, which leaves the
  // numbered parameters to the caller's values.
  const std::string join = fmt::format("{}", static_cast<int64_t>(tables::MembershipStateJoin));

  t.selectMembershipForUpdate =
      "SELECT membership_nid FROM roomserver_membership WHERE room_nid = $1 AND target_nid = $2";
  // The four new values come first and the two keys last. All of sender, membership, event and
  // forgotten are written each time, so a caller that means to change one must pass the others
  // too.
  t.updateMembership =
      "UPDATE roomserver_membership SET sender_nid = $1, membership_nid = $2, event_nid = $3, forgotten = $4 WHERE "
      "room_nid = $5 AND target_nid = $6";
  // Counts in how many of the given rooms each user is joined. Someone joined in two of three
  // rooms gets 2; someone joined in none has no row. Rooms the user has forgotten don't count.
  t.selectJoinedUsersSetForRooms =
      "SELECT target_nid, COUNT(room_nid) FROM roomserver_membership WHERE room_nid IN ($1) AND membership_nid = " +
      join + " and forgotten = false GROUP BY target_nid";
  // The inner query finds the rooms that user $1 is joined to, the outer one the users joined to
  // those rooms, $1 included. DISTINCT lists someone who shares several rooms once. $2 is a LIKE
  // pattern in which a backslash makes a following % or _ literal; the C++ source doubles that
  // backslash.
  t.selectKnownUsers =
      "SELECT DISTINCT event_state_key FROM roomserver_membership INNER JOIN roomserver_event_state_keys ON "
      "roomserver_membership.target_nid = roomserver_event_state_keys.event_state_key_nid WHERE room_nid IN (  "
      "SELECT DISTINCT room_nid FROM roomserver_membership WHERE target_nid=$1 AND membership_nid = " +
      join + ") AND membership_nid = " + join + " AND event_state_key LIKE $2 ESCAPE '\\' LIMIT $3";
  t.updateMembershipForgetRoom =
      "UPDATE roomserver_membership SET forgotten = $1 WHERE room_nid = $2 AND target_nid = $3";
  // Only tells whether there is such a member: one row or none, whatever their number. The
  // membership is a parameter here and comes before the room.
  t.selectLocalServerInRoom =
      "SELECT room_nid FROM roomserver_membership WHERE target_local = 1 AND membership_nid = $1 AND room_nid = $2 "
      "LIMIT 1";
  t.updateInviteRetired =
      "\n\tUPDATE roomserver_invites SET retired = TRUE WHERE room_nid = $1 AND target_nid = $2 AND NOT retired\n";
  // Has to run before updateInviteRetired. Both look for invites that are not retired, so after
  // the update this finds none and the IDs to report would be lost.
  t.selectInvitesAboutToRetire =
      "\nSELECT invite_event_id FROM roomserver_invites WHERE room_nid = $1 AND target_nid = $2 AND NOT retired\n";
  t.upsertPublished = "INSERT OR REPLACE INTO roomserver_published (room_id, published) VALUES ($1, $2)";
  return t;
}
}  // namespace

const tables::Texts& Texts() {
  // Built at the first call, which C++ makes safe between threads, and not changed after that.
  // Callers may keep the reference.
  static const tables::Texts t = Make();
  return t;
}

}  // namespace korvalin::roomserver::storage::sqlite3
