// The PostgreSQL table set's SQL texts.

#include "roomserver/storage/tables/texts.h"

#include <fmt/format.h>

#include "roomserver/storage/tables/tables.h"

namespace korvalin::roomserver::storage::postgres {

namespace {
// SetSharedTexts runs first, so a text assigned below replaces a shared one of the same name. Open
// runs the schemas through CreateTables at every start, so they are written to do nothing where
// their objects already exist.
tables::Texts Make() {
  tables::Texts t;
  tables::SetSharedTexts(t);
  // Generated numbers begin at 65536, far above the row numbered 1 that the schema inserts itself,
  // so the two can't clash. ON CONFLICT DO NOTHING lets that insert run again on a filled table.
  t.eventStateKeysSchema =
      "-- Numbers for the state keys of stored events; 1 is the empty key.\n"
      "CREATE SEQUENCE IF NOT EXISTS roomserver_event_state_key_nid_seq START 65536;\nCREATE TABLE IF NOT EXISTS "
      "roomserver_event_state_keys (\n    -- Local numeric ID for the state key.\n    event_state_key_nid BIGINT "
      "PRIMARY KEY DEFAULT nextval('roomserver_event_state_key_nid_seq'),\n    event_state_key TEXT NOT NULL "
      "CONSTRAINT roomserver_event_state_key_unique UNIQUE\n);\nINSERT INTO roomserver_event_state_keys "
      "(event_state_key_nid, event_state_key) VALUES\n    (1, '') ON CONFLICT DO NOTHING;\n";
  // The fixed numbers are relied on elsewhere: the state block migration looks for create events
  // with event_type_nid = 1. Changing one would break the rows already stored under it.
  t.eventTypesSchema =
      "-- Numbers for the types of stored events; numbers below 65536 are fixed.\n"
      "CREATE SEQUENCE IF NOT EXISTS roomserver_event_type_nid_seq START 65536;\nCREATE TABLE IF NOT EXISTS "
      "roomserver_event_types (\n    -- Local numeric ID for the event type.\n    event_type_nid BIGINT PRIMARY KEY "
      "DEFAULT nextval('roomserver_event_type_nid_seq'),\n    -- The string event_type.\n    event_type TEXT NOT NULL "
      "CONSTRAINT roomserver_event_type_unique UNIQUE\n);\nINSERT INTO roomserver_event_types (event_type_nid, "
      "event_type) VALUES\n    (1, 'm.room.create'),\n    (2, 'm.room.power_levels'),\n    (3, "
      "'m.room.join_rules'),\n    (4, 'm.room.third_party_invite'),\n    (5, 'm.room.member'),\n    (6, "
      "'m.room.redaction'),\n    (7, 'm.room.history_visibility') ON CONFLICT DO NOTHING;\n";
  // event_nid has no default, as the number is handed out by roomserver_events; the event row must
  // therefore be inserted before its JSON, as StoreEvent does.
  t.eventJSONSchema =
      "\n-- Stores the JSON for each event. This kept separate from the main events\n-- table to keep the rows in the "
      "main events table small.\nCREATE TABLE IF NOT EXISTS roomserver_event_json (\n    -- Local numeric ID for the "
      "event.\n    event_nid BIGINT NOT NULL PRIMARY KEY,\n    -- The JSON for the event.\n    -- Stored as TEXT "
      "because this should be valid UTF-8.\n    -- Not stored as a JSONB because we always just pull the entire "
      "event\n    -- so there is no point in postgres parsing it.\n    -- Not stored as JSON because we already "
      "validate the JSON in the server\n    -- so there is no point in postgres validating it.\n    -- TODO: Should we "
      "be compressing the events with Snappy or DEFLATE?\n    event_json TEXT NOT NULL\n);\n";
  // insertEvent leaves out state_snapshot_nid, so a new event starts at 0 until updateEventState
  // sets it. The constraint on event_id carries a name because insertEvent refers to it in ON
  // CONFLICT ON CONSTRAINT.
  t.eventsSchema =
      "\n-- The events table holds metadata for each event, the actual JSON is stored\n-- separately to keep the size "
      "of the rows small.\nCREATE SEQUENCE IF NOT EXISTS roomserver_event_nid_seq;\nCREATE TABLE IF NOT EXISTS "
      "roomserver_events (\n    -- Local numeric ID for the event.\n    event_nid BIGINT PRIMARY KEY DEFAULT "
      "nextval('roomserver_event_nid_seq'),\n    -- Local numeric ID for the room the event is in.\n    -- This is "
      "never 0.\n    room_nid BIGINT NOT NULL,\n    -- Local numeric ID for the type of the event.\n    -- This is "
      "never 0.\n    event_type_nid BIGINT NOT NULL,\n    -- Local numeric ID for the state_key of the event\n    -- "
      "This is 0 if the event is not a state event.\n    event_state_key_nid BIGINT NOT NULL,\n    -- Whether the "
      "event has been written to the output log.\n    sent_to_output BOOLEAN NOT NULL DEFAULT FALSE,\n    -- Local "
      "numeric ID for the state at the event.\n    -- This is 0 if we don't know the state at the event.\n    -- If "
      "the state is not 0 then this event is part of the contiguous\n    -- part of the event graph\n    -- Since "
      "many different events can have the same state we store the\n    -- state into a separate state table and "
      "refer to it by numeric ID.\n    state_snapshot_nid BIGINT NOT NULL DEFAULT 0,\n    -- Depth of the event in "
      "the event graph.\n    depth BIGINT NOT NULL,\n    -- The textual event id.\n    -- Used to lookup the numeric "
      "ID when processing requests.\n    -- Needed for state resolution.\n    -- An event may only appear in this "
      "table once.\n    event_id TEXT NOT NULL CONSTRAINT roomserver_event_id_unique UNIQUE,\n    -- The sha256 "
      "reference hash for the event.\n    -- Needed for setting reference hashes when sending new events.\n    "
      "reference_sha256 BYTEA NOT NULL,\n    -- A list of numeric IDs for events that can authenticate this "
      "event.\n\tauth_event_nids BIGINT[] NOT NULL,\n\tis_rejected BOOLEAN NOT NULL DEFAULT FALSE\n);\n";
  // insertRoomNID gives just the ID and version, so a new room starts with an empty
  // latest_event_nids and both numbers at 0, until updateLatestEventNIDs writes all three.
  t.roomsSchema =
      "\nCREATE SEQUENCE IF NOT EXISTS roomserver_room_nid_seq;\nCREATE TABLE IF NOT EXISTS roomserver_rooms (\n    "
      "-- Local numeric ID for the room.\n    room_nid BIGINT PRIMARY KEY DEFAULT "
      "nextval('roomserver_room_nid_seq'),\n    -- Textual ID for the room.\n    room_id TEXT NOT NULL CONSTRAINT "
      "roomserver_room_id_unique UNIQUE,\n    -- The most recent events in the room that aren't referenced by another "
      "event.\n    -- This list may empty if the server hasn't joined the room yet.\n    -- (The server will be in "
      "that state while it stores the events for the initial state of the room)\n    latest_event_nids BIGINT[] NOT "
      "NULL DEFAULT '{}'::BIGINT[],\n    -- The last event written to the output log for this room.\n    "
      "last_event_sent_nid BIGINT NOT NULL DEFAULT 0,\n    -- The state of the room after the current set of latest "
      "events.\n    -- This will be 0 if there are no latest events in the room.\n    state_snapshot_nid BIGINT NOT "
      "NULL DEFAULT 0,\n    -- The version of the room, which will assist in determining the state resolution\n    -- "
      "algorithm, event ID format, etc.\n    room_version TEXT NOT NULL\n);\n";
  // The key covers all three columns, so two users, or two sessions of one user, can use the same
  // transaction ID without clashing.
  t.transactionsSchema =
      "\n-- The transactions table holds transaction IDs with sender's info and event ID it belongs to.\n-- This table "
      "is used by roomserver to prevent reprocessing of events.\nCREATE TABLE IF NOT EXISTS roomserver_transactions "
      "(\n\t-- The transaction ID of the event.\n\ttransaction_id TEXT NOT NULL,\n\t-- The session ID of the "
      "originating transaction.\n\tsession_id BIGINT NOT NULL,\n\t-- User ID of the sender who authored the "
      "event\n\tuser_id TEXT NOT NULL,\n\t-- Event ID corresponding to the transaction\n\t-- Required to return event "
      "ID to client on a duplicate request.\n\tevent_id TEXT NOT NULL,\n\t-- A transaction ID is unique for a user "
      "and device\n\t-- This automatically creates an index.\n\tPRIMARY KEY (transaction_id, session_id, "
      "user_id)\n);\n";
  // These are the columns of kNewBlocksTable in the migration, and a change to one belongs in the
  // other as well. On a database with the older layout, IF NOT EXISTS leaves the table as it is,
  // and UpStateBlocksRefactor converts it.
  t.stateBlockSchema =
      "\n-- The state data map.\n-- Designed to give enough information to run the state resolution algorithm\n-- "
      "without hitting the database in the internal case.\n-- TODO: Is it worth replacing the unique btree index "
      "with a covering index so\n-- that postgres could lookup the state using an index-only scan?\n-- The type and "
      "state_key are included in the index to make it easier to\n-- lookup a specific (type, state_key) pair for an "
      "event. It also makes it easy\n-- to read the state for a given state_block_nid ordered by (type, "
      "state_key)\n-- which in turn makes it easier to merge state data blocks.\nCREATE SEQUENCE IF NOT EXISTS "
      "roomserver_state_block_nid_seq;\nCREATE TABLE IF NOT EXISTS roomserver_state_block (\n\t-- The state snapshot "
      "NID that identifies this snapshot.\n\tstate_block_nid bigint PRIMARY KEY DEFAULT "
      "nextval('roomserver_state_block_nid_seq'),\n\t-- The hash of the state block, which is used to enforce "
      "uniqueness. The hash is\n\t-- generated in Korvalin and passed through to the database, as a btree index over "
      "\n\t-- this column is cheap and fits within the maximum index size.\n\tstate_block_hash BYTEA UNIQUE,\n\t-- The "
      "event NIDs contained within the state block.\n\tevent_nids bigint[] NOT NULL\n);\n";
  // The order within state_block_nids carries meaning, so the list must not be sorted when it is
  // read or copied. The columns match kNewSnapshotsTable.
  t.stateSnapshotSchema =
      "\n-- The state of a room before an event.\n-- Stored as a list of state_block entries stored in a separate "
      "table.\n-- The actual state is constructed by combining all the state_block entries\n-- referenced by "
      "state_block_nids together. If the same state key tuple appears\n-- multiple times then the entry from the "
      "later state_block clobbers the earlier\n-- entries.\n-- This encoding format allows us to implement a delta "
      "encoding which is useful\n-- because room state tends to accumulate small changes over time. Although if\n-- "
      "the list of deltas becomes too long it becomes more efficient to encode\n-- the full state under single "
      "state_block_nid.\nCREATE SEQUENCE IF NOT EXISTS roomserver_state_snapshot_nid_seq;\nCREATE TABLE IF NOT EXISTS "
      "roomserver_state_snapshots (\n\t-- The state snapshot NID that identifies this snapshot.\n\tstate_snapshot_nid "
      "bigint PRIMARY KEY DEFAULT nextval('roomserver_state_snapshot_nid_seq'),\n\t-- The hash of the state "
      "snapshot, which is used to enforce uniqueness. The hash is\n\t-- generated in Korvalin and passed through to "
      "the database, as a btree index over \n\t-- this column is cheap and fits within the maximum index "
      "size.\n\tstate_snapshot_hash BYTEA UNIQUE,\n\t-- The room NID that the snapshot belongs to.\n\troom_nid bigint "
      "NOT NULL,\n\t-- The state blocks contained within this snapshot.\n\tstate_block_nids bigint[] NOT NULL\n);\n";
  // One row per referenced event, with the NIDs of the events that name it as a predecessor. The
  // pair of ID and hash is the named constraint on which insertPreviousEvent merges.
  t.previousEventsSchema =
      "\nCREATE TABLE IF NOT EXISTS roomserver_previous_events (\n    previous_event_id TEXT NOT NULL,\n    "
      "previous_reference_sha256 BYTEA NOT NULL,\n    event_nids BIGINT[] NOT NULL,\n    CONSTRAINT "
      "roomserver_previous_event_id_unique UNIQUE (previous_event_id, previous_reference_sha256)\n);\n";
  t.roomAliasesSchema =
      "\nCREATE TABLE IF NOT EXISTS roomserver_room_aliases (\n    alias TEXT NOT NULL PRIMARY KEY,\n    room_id TEXT "
      "NOT NULL,\n    creator_id TEXT NOT NULL\n);\n\nCREATE INDEX IF NOT EXISTS roomserver_room_id_idx ON "
      "roomserver_room_aliases(room_id);\n";
  // The index holds just the invites not yet retired and has the same columns and condition as
  // updateInviteRetired, so retired rows add nothing to its size.
  t.invitesSchema =
      "\nCREATE TABLE IF NOT EXISTS roomserver_invites (\n\tinvite_event_id TEXT PRIMARY KEY,\n\troom_nid BIGINT NOT "
      "NULL,\n\ttarget_nid BIGINT NOT NULL,\n\tsender_nid BIGINT NOT NULL DEFAULT 0,\n\tretired BOOLEAN NOT NULL "
      "DEFAULT FALSE,\n\tinvite_event_json TEXT NOT NULL\n);\n\nCREATE INDEX IF NOT EXISTS "
      "roomserver_invites_active_idx ON roomserver_invites (target_nid, room_nid)\n\tWHERE NOT retired;\n";
  // One row per room and user, updated in place as the membership changes. forgotten also has a
  // migration step of its own, since IF NOT EXISTS adds no column to a table created without it.
  t.membershipSchema =
      "\nCREATE TABLE IF NOT EXISTS roomserver_membership (\n\troom_nid BIGINT NOT NULL,\n\ttarget_nid BIGINT NOT "
      "NULL,\n\tsender_nid BIGINT NOT NULL DEFAULT 0,\n\tmembership_nid BIGINT NOT NULL DEFAULT 1,\n\tevent_nid BIGINT "
      "NOT NULL DEFAULT 0,\n\ttarget_local BOOLEAN NOT NULL DEFAULT false,\n\tforgotten BOOLEAN NOT NULL DEFAULT "
      "FALSE,\n\tUNIQUE (room_nid, target_nid)\n);\n";
  t.publishedSchema =
      "\nCREATE TABLE IF NOT EXISTS roomserver_published (\n    room_id TEXT NOT NULL PRIMARY KEY,\n    published "
      "BOOLEAN NOT NULL DEFAULT false\n);\n";
  // Keyed by the redaction, so several redactions may name one event; hence the index on
  // redacts_event_id is not unique. It serves loadRedactionPair, which searches by the redacted
  // event.
  t.redactionsSchema =
      "\nCREATE TABLE IF NOT EXISTS roomserver_redactions (\n    redaction_event_id TEXT PRIMARY KEY,\n"
      "\tredacts_event_id TEXT NOT NULL,\n\tvalidated BOOLEAN NOT NULL\n);\nCREATE INDEX IF NOT EXISTS "
      "roomserver_redactions_redacts_event_id ON roomserver_redactions(redacts_event_id);\n";

  // DO NOTHING returns no row when the type exists. assignEventTypeNID takes the resulting
  // ErrNoRows as a sign to select the number that another writer stored.
  t.insertEventTypeNID =
      "INSERT INTO roomserver_event_types (event_type) VALUES ($1) ON CONFLICT ON CONSTRAINT "
      "roomserver_event_type_unique DO NOTHING RETURNING (event_type_nid)";
  t.bulkSelectEventTypeNID = "SELECT event_type, event_type_nid FROM roomserver_event_types WHERE event_type = ANY($1)";
  t.insertEventStateKeyNID =
      "INSERT INTO roomserver_event_state_keys (event_state_key) VALUES ($1) ON CONFLICT ON CONSTRAINT "
      "roomserver_event_state_key_unique DO NOTHING RETURNING (event_state_key_nid)";
  t.bulkSelectEventStateKeyNID =
      "SELECT event_state_key, event_state_key_nid FROM roomserver_event_state_keys WHERE event_state_key = ANY($1)";
  // unnest makes one row of each array element, so a single statement stores many keys. Nothing is
  // returned: AssignStateKeyNIDs reads the numbers back, which also covers keys that another
  // writer stored meanwhile.
  t.bulkInsertEventStateKeyNID =
      "INSERT INTO roomserver_event_state_keys (event_state_key) SELECT unnest($1::TEXT[]) ON CONFLICT ON CONSTRAINT "
      "roomserver_event_state_key_unique DO NOTHING";
  t.bulkSelectEventStateKey =
      "SELECT event_state_key, event_state_key_nid FROM roomserver_event_state_keys WHERE event_state_key_nid = "
      "ANY($1)";

  // No row comes back for an event ID already stored, and the old row stays as it was, is_rejected
  // included. StoreEvent then reads the existing numbers with SelectEvent.
  t.insertEvent =
      "INSERT INTO roomserver_events (room_nid, event_type_nid, event_state_key_nid, event_id, reference_sha256, "
      "auth_event_nids, depth, is_rejected) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT ON CONSTRAINT "
      "roomserver_event_id_unique DO NOTHING RETURNING event_nid, state_snapshot_nid";
  t.bulkSelectStateEventByID =
      "SELECT event_type_nid, event_state_key_nid, event_nid FROM roomserver_events WHERE event_id = ANY($1) ORDER "
      "BY event_type_nid, event_state_key_nid ASC";
  // An empty array switches its filter off. With $2 = {1,5} and $3 = {} the rows are the create
  // and member events among $1, whatever their state key. The casts give CARDINALITY a definite
  // array type for the parameter.
  t.bulkSelectStateEventByNID =
      "SELECT event_type_nid, event_state_key_nid, event_nid FROM roomserver_events WHERE event_nid = ANY($1) AND "
      "(CARDINALITY($2::bigint[]) = 0 OR event_type_nid = ANY($2)) AND (CARDINALITY($3::bigint[]) = 0 OR "
      "event_state_key_nid = ANY($3)) ORDER BY event_type_nid, event_state_key_nid ASC";
  t.bulkSelectStateAtEventByID =
      "SELECT event_type_nid, event_state_key_nid, event_nid, state_snapshot_nid, is_rejected FROM "
      "roomserver_events WHERE event_id = ANY($1)";
  t.updateEventState = "UPDATE roomserver_events SET state_snapshot_nid = $2 WHERE event_nid = $1";
  t.bulkSelectStateAtEventAndReference =
      "SELECT event_type_nid, event_state_key_nid, event_nid, state_snapshot_nid, event_id, reference_sha256 FROM "
      "roomserver_events WHERE event_nid = ANY($1)";
  t.bulkSelectEventReference = "SELECT event_id, reference_sha256 FROM roomserver_events WHERE event_nid = ANY($1)";
  t.bulkSelectEventID = "SELECT event_nid, event_id FROM roomserver_events WHERE event_nid = ANY($1)";
  t.bulkSelectEventNID = "SELECT event_id, event_nid FROM roomserver_events WHERE event_id = ANY($1)";
  // MAX is NULL when no row matches, and NULL + 1 stays NULL, so COALESCE gives 0. Depths 4 and 9
  // give 10: the result is one above the highest depth, not that depth itself.
  t.selectMaxEventDepth = "SELECT COALESCE(MAX(depth) + 1, 0) FROM roomserver_events WHERE event_nid = ANY($1)";
  t.selectRoomNIDsForEventNIDs = "SELECT event_nid, room_nid FROM roomserver_events WHERE event_nid = ANY($1)";
  t.bulkSelectRejectedEventNID = "SELECT event_nid FROM roomserver_events WHERE event_nid = ANY($1) AND is_rejected";

  // Unlike the event row, the JSON is overwritten on conflict. handleRedactions depends on this to
  // replace an event with its redacted form.
  t.insertEventJSON =
      "INSERT INTO roomserver_event_json (event_nid, event_json) VALUES ($1, $2) ON CONFLICT (event_nid) DO UPDATE "
      "SET event_json=$2";
  t.bulkSelectEventJSON =
      "SELECT event_nid, event_json FROM roomserver_event_json WHERE event_nid = ANY($1) ORDER BY event_nid ASC";

  t.insertRoomNID =
      "INSERT INTO roomserver_rooms (room_id, room_version) VALUES ($1, $2) ON CONFLICT ON CONSTRAINT "
      "roomserver_room_id_unique DO NOTHING RETURNING (room_nid)";
  // FOR UPDATE locks the room's row until the transaction ends, so a second writer waits here
  // before it reads the latest events. It has to run inside a transaction to have that effect.
  t.selectLatestEventNIDsForUpdate =
      "SELECT latest_event_nids, last_event_sent_nid, state_snapshot_nid FROM roomserver_rooms WHERE room_nid = $1 "
      "FOR UPDATE";
  t.updateLatestEventNIDs =
      "UPDATE roomserver_rooms SET latest_event_nids = $2, last_event_sent_nid = $3, state_snapshot_nid = $4 WHERE "
      "room_nid = $1";
  t.selectRoomVersionsForRoomNIDs = "SELECT room_nid, room_version FROM roomserver_rooms WHERE room_nid = ANY($1)";
  // Gives the IDs without their numbers and in no set order, so a result can't be matched to its
  // input by position; missing rooms drop out.
  t.bulkSelectRoomIDs = "SELECT room_id FROM roomserver_rooms WHERE room_nid = ANY($1)";
  t.bulkSelectRoomNIDs = "SELECT room_nid FROM roomserver_rooms WHERE room_id = ANY($1)";

  // Sorted by block NID, which need not be the order in which a snapshot combines them; that order
  // is in state_block_nids, from bulkSelectStateBlockNIDs.
  t.bulkSelectStateBlockEntries =
      "SELECT state_block_nid, event_nids FROM roomserver_state_block WHERE state_block_nid = ANY($1) ORDER BY "
      "state_block_nid ASC";
  t.bulkSelectStateBlockNIDs =
      "SELECT state_snapshot_nid, state_block_nids FROM roomserver_state_snapshots WHERE state_snapshot_nid = "
      "ANY($1) ORDER BY state_snapshot_nid ASC";

  // The first reference stores a list of one; later ones append. With {12} stored, 15 gives
  // {12,15}, and 15 again changes nothing, because the WHERE finds it in the list. The column is
  // qualified by its table, since a bare event_nids would be ambiguous with the excluded row.
  t.insertPreviousEvent =
      "INSERT INTO roomserver_previous_events (previous_event_id, previous_reference_sha256, event_nids) VALUES ($1, "
      "$2, array_append('{}'::bigint[], $3)) ON CONFLICT ON CONSTRAINT roomserver_previous_event_id_unique DO UPDATE "
      "SET event_nids = array_append(roomserver_previous_events.event_nids, $3) WHERE $3 != "
      "ALL(roomserver_previous_events.event_nids)";
  // A redaction stored twice keeps its first row, so a validated flag set to true is not reset to
  // false when the event comes in again.
  t.insertRedaction =
      "INSERT INTO roomserver_redactions (redaction_event_id, redacts_event_id, validated) VALUES ($1, $2, $3) ON "
      "CONFLICT DO NOTHING";

  // The join state goes into the texts as a literal number, taken from the enum so that the SQL
  // follows it, which leaves the parameters for the callers' values.
  const std::string join = fmt::format("{}", static_cast<int64_t>(tables::MembershipStateJoin));

  t.selectMembershipForUpdate =
      "SELECT membership_nid FROM roomserver_membership WHERE room_nid = $1 AND target_nid = $2 FOR UPDATE";
  t.updateMembership =
      "UPDATE roomserver_membership SET sender_nid = $3, membership_nid = $4, event_nid = $5, forgotten = $6 WHERE "
      "room_nid = $1 AND target_nid = $2";
  // Counts in how many of the given rooms a user is joined: with rooms 4 and 7 given, a user
  // joined to both gives 2. Users joined to none of them have no row.
  t.selectJoinedUsersSetForRooms =
      "SELECT target_nid, COUNT(room_nid) FROM roomserver_membership WHERE room_nid = ANY($1) AND membership_nid = " +
      join + " and forgotten = false GROUP BY target_nid";
  // The inner query finds the rooms the user $1 has joined, the outer one the joined users of
  // those rooms, DISTINCT folding those met in several. $2 is a LIKE pattern in which a backslash
  // escapes % and _, so a caller must escape these in text meant literally.
  t.selectKnownUsers =
      "SELECT DISTINCT event_state_key FROM roomserver_membership INNER JOIN roomserver_event_state_keys ON "
      "roomserver_membership.target_nid = roomserver_event_state_keys.event_state_key_nid WHERE room_nid = ANY(  "
      "SELECT DISTINCT room_nid FROM roomserver_membership WHERE target_nid=$1 AND membership_nid = " +
      join + ") AND membership_nid = " + join + " AND event_state_key LIKE $2 ESCAPE '\\' LIMIT $3";
  t.updateMembershipForgetRoom =
      "UPDATE roomserver_membership SET forgotten = $3 WHERE room_nid = $1 AND target_nid = $2";
  t.selectLocalServerInRoom =
      "SELECT room_nid FROM roomserver_membership WHERE target_local = true AND membership_nid = $1 AND room_nid = $2 "
      "LIMIT 1";
  // Returns the IDs of the invites it retired in this run; NOT retired keeps earlier ones out, so
  // running it again returns none.
  t.updateInviteRetired =
      "UPDATE roomserver_invites SET retired = TRUE WHERE room_nid = $1 AND target_nid = $2 AND NOT retired "
      "RETURNING invite_event_id";
  t.upsertPublished =
      "INSERT INTO roomserver_published (room_id, published) VALUES ($1, $2) ON CONFLICT (room_id) DO UPDATE SET "
      "published=$2";
  return t;
}
}  // namespace

// Built once, on the first call, and kept until the program ends. C++ lets one thread run that
// initialisation while others wait, and callers share the same const object.
const tables::Texts& Texts() {
  static const tables::Texts t = Make();
  return t;
}

}  // namespace korvalin::roomserver::storage::postgres
