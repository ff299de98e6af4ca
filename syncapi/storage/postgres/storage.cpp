/*
 * Supplies the PostgreSQL wording of the sync store's schemas, statements and migrations. Texts
 * gathers them in one static table, and NewDatabase hands that table with the connection options
 * to the shared opener. The macros hold SELECT parts used by several statements, so placeholder
 * numbers run on from one part to the next. Room events, account data, invites and peeks draw ids
 * from the one sequence syncapi_stream_id, which puts their changes on a common line of positions;
 * receipts and send-to-device messages each have a sequence of their own.
 */
#include "syncapi/storage/postgres/storage.h"

#include "syncapi/storage/shared/open.h"
#include "syncapi/storage/tables/texts.h"

namespace korvalin::syncapi::storage::postgres {

namespace {

// In PostgreSQL syncapi_event_id_idx names the unique constraint of the
// room-event table already, so that index statement creates nothing there.
const char* kCurrentRoomStateSchema = R"(
CREATE TABLE IF NOT EXISTS syncapi_current_room_state (
  room_id TEXT NOT NULL,
  event_id TEXT NOT NULL,
  type TEXT NOT NULL,
  sender TEXT NOT NULL,
  contains_url BOOL NOT NULL,
  state_key TEXT NOT NULL,
  headered_event_json TEXT NOT NULL,
  membership TEXT,
  added_at BIGINT,
  CONSTRAINT syncapi_room_state_unique UNIQUE (room_id, type, state_key)
);
CREATE UNIQUE INDEX IF NOT EXISTS syncapi_event_id_idx
  ON syncapi_current_room_state(event_id, room_id, type, sender, contains_url);
CREATE UNIQUE INDEX IF NOT EXISTS syncapi_current_room_state_eventid_idx ON syncapi_current_room_state(event_id);
CREATE INDEX IF NOT EXISTS syncapi_membership_idx ON syncapi_current_room_state(type, state_key, membership)
  WHERE membership IS NOT NULL AND membership != 'leave';
)";

// Returns six columns in the same order of meaning as KV_EVENT_COLUMNS, with added_at in the place
// of the stream id. The current-state table has no session, exclusion or transaction columns, so
// constants fill those places. A column added to one list needs a counterpart in the other if rows
// of both are to be read alike.
#define KV_EVENTS_WITH_EVENT_IDS                                                                  \
  "SELECT event_id, added_at, headered_event_json, 0 AS session_id, false AS exclude_from_sync, " \
  "'' AS transaction_id FROM syncapi_current_room_state"

// The id default takes the next stream position, and since PostgreSQL evaluates it before finding
// a conflict, a repeated event uses up a number: positions rise but may have gaps. InsertEvent
// names the constraint syncapi_event_id_idx, so the two must be renamed together. NULL in both
// state-id arrays marks an event that changed no state, and SelectStateInRange skips such rows.
// The index on room and id fits the room and range test in KV_RECENT.
const char* kEventsSchema = R"(
CREATE SEQUENCE IF NOT EXISTS syncapi_stream_id;
CREATE TABLE IF NOT EXISTS syncapi_output_room_events (
  id BIGINT PRIMARY KEY DEFAULT nextval('syncapi_stream_id'),
  event_id TEXT NOT NULL CONSTRAINT syncapi_event_id_idx UNIQUE,
  room_id TEXT NOT NULL,
  headered_event_json TEXT NOT NULL,
  type TEXT NOT NULL,
  sender TEXT NOT NULL,
  contains_url BOOL NOT NULL,
  add_state_ids TEXT[],
  remove_state_ids TEXT[],
  session_id BIGINT,
  transaction_id TEXT,
  exclude_from_sync BOOL DEFAULT FALSE
);
CREATE INDEX IF NOT EXISTS syncapi_output_room_events_room_id_idx ON syncapi_output_room_events(room_id, id);
)";

// The column order is part of the contract with the code that scans the rows, which reads by
// position; append or move a column only together with that code.
#define KV_EVENT_COLUMNS                                                                     \
  "SELECT event_id, id, headered_event_json, session_id, exclude_from_sync, transaction_id " \
  "FROM syncapi_output_room_events"
// The range leaves out its start and includes its end: with $2 = 10 and $3 = 15 it covers ids 11
// to 15. A reader that passes its last seen position as the start therefore gets no event twice.
#define KV_RECENT KV_EVENT_COLUMNS " WHERE room_id = $1 AND id > $2 AND id <= $3"
// Numbering continues after the three parameters of KV_RECENT, and the LIMIT that follows takes
// $8. A NULL array switches its clause off. An empty array is different: as a list of wanted
// senders or types it matches no row, as a list of unwanted ones it excludes none. Types are
// compared with LIKE, so the pattern m.room.% accepts m.room.message, and an underscore matches
// any single character. The casts give the server a type for a parameter that is tested with IS
// NULL.
#define KV_FILTER_CLAUSES                                 \
  " AND ( $4::text[] IS NULL OR     sender  = ANY($4)  )" \
  " AND ( $5::text[] IS NULL OR NOT(sender  = ANY($5)) )" \
  " AND ( $6::text[] IS NULL OR     type LIKE ANY($6)  )" \
  " AND ( $7::text[] IS NULL OR NOT(type LIKE ANY($7)) )"

// Orders events by topological position, with the stream position breaking ties between events of
// equal depth. The unique index is also the conflict target of InsertEventInTopology: writing the
// same two positions in the same room again replaces the event ID in that row. Dropping the index
// would make that statement fail, since ON CONFLICT needs a matching unique index.
const char* kTopologySchema = R"(
CREATE TABLE IF NOT EXISTS syncapi_output_room_events_topology (
  event_id TEXT PRIMARY KEY,
  topological_position BIGINT NOT NULL,
  stream_position BIGINT NOT NULL,
  room_id TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS syncapi_event_topological_position_idx
  ON syncapi_output_room_events_topology(topological_position, stream_position, room_id);
)";

// Compares the two positions as a pair, start excluded and end included. From (5, 10) to (7, 20),
// the pairs (5, 11), (6, 1) and (7, 20) are inside, while (5, 10) and (7, 21) are outside. The
// join supplies sender and type for the filters and drops topology rows that have no stored event.
// Filters begin at $6 because the room and the two pairs take the first five; the LIMIT is $10.
#define KV_FILTERED_EVENT_IDS_IN_RANGE                                                              \
  "SELECT t.event_id FROM syncapi_output_room_events_topology t"                                    \
  " JOIN syncapi_output_room_events e ON e.event_id = t.event_id WHERE t.room_id = $1"              \
  " AND (t.topological_position > $2 OR (t.topological_position = $2 AND t.stream_position > $3))"  \
  " AND (t.topological_position < $4 OR (t.topological_position = $4 AND t.stream_position <= $5))" \
  " AND ( $6::text[] IS NULL OR     e.sender  = ANY($6)  )"                                         \
  " AND ( $7::text[] IS NULL OR NOT(e.sender  = ANY($7)) )"                                         \
  " AND ( $8::text[] IS NULL OR     e.type LIKE ANY($8)  )"                                         \
  " AND ( $9::text[] IS NULL OR NOT(e.type LIKE ANY($9)) )"

// The sequence is created here too, so this schema can run before or after the events schema. The
// table records which type changed and not its content. A repeated write keeps the single row but
// gives it a fresh id: a row at 8 that changes when the sequence stands at 11 moves to 12, so a
// reader already at 10 sees it again.
const char* kAccountDataSchema = R"(
CREATE SEQUENCE IF NOT EXISTS syncapi_stream_id;
CREATE TABLE IF NOT EXISTS syncapi_account_data_type (
  id BIGINT PRIMARY KEY DEFAULT nextval('syncapi_stream_id'),
  user_id TEXT NOT NULL,
  room_id TEXT NOT NULL,
  type TEXT NOT NULL,
  CONSTRAINT syncapi_account_data_unique UNIQUE (user_id, room_id, type)
);
CREATE UNIQUE INDEX IF NOT EXISTS syncapi_account_data_id_idx ON syncapi_account_data_type(id, type);
)";

// Filter ids come from the column's own SERIAL sequence and are no stream positions. Nothing here
// makes the filter text unique, so storing the same text twice adds two rows with different ids.
const char* kFilterSchema = R"(
CREATE TABLE IF NOT EXISTS syncapi_filter (
  filter TEXT NOT NULL,
  id SERIAL UNIQUE,
  localpart TEXT NOT NULL,
  PRIMARY KEY(id, localpart)
);
CREATE INDEX IF NOT EXISTS syncapi_filter_localpart ON syncapi_filter(localpart);
)";

// Old receipts are deleted first because their ids came from another sequence; once numbering
// restarts at 1, new ids could collide with them. The sequence must exist before it can be
// restarted or named in the column default. The string holds several statements, which PostgreSQL
// does not accept as one prepared statement.
const char* kSequencesUp =
    "DELETE FROM syncapi_receipts;\n"
    "CREATE SEQUENCE IF NOT EXISTS syncapi_receipt_id;\n"
    "ALTER SEQUENCE syncapi_receipt_id RESTART WITH 1;\n"
    "ALTER TABLE syncapi_receipts ALTER COLUMN id SET DEFAULT nextval('syncapi_receipt_id');";
// The default has to move back to syncapi_stream_id before the drop, since PostgreSQL refuses to
// drop a sequence that a column default still depends on. Receipts are lost in this direction as
// well.
const char* kSequencesDown =
    "DELETE FROM syncapi_receipts;\n"
    "ALTER TABLE syncapi_receipts ALTER COLUMN id SET DEFAULT nextval('syncapi_stream_id');\n"
    "DROP SEQUENCE IF EXISTS syncapi_receipt_id;";

// IF EXISTS lets this run on a table that does not have the column.
const char* kSentColumnUp = "ALTER TABLE syncapi_send_to_device DROP COLUMN IF EXISTS sent_by_token;";
// Restores the column only: it comes back nullable and empty, without its former values.
const char* kSentColumnDown = "ALTER TABLE syncapi_send_to_device ADD COLUMN IF NOT EXISTS sent_by_token TEXT;";

}  // namespace

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. Designated initialisers must follow the order in which tables::Texts declares its
// fields. Placeholder numbers and returned columns are an agreement with the code that binds and
// scans them, so change both sides together.
const tables::Texts& Texts() {
  // Deleting an invite or peek marks the row and gives it a new stream id, so that the removal
  // shows up as a later change; a repeated InsertPeek keeps the id it had. For ids 11 to 15 and a
  // limit of 2, the recent queries return 15 and 14, the early one 11 and 12. In
  // SelectCurrentState, IS NOT TRUE keeps rows when $7 is NULL, where a plain NOT would drop them
  // all. ReadOnlySnapshot must run before the first query of its transaction.
  static const tables::Texts texts{
      .engine = sqlutil::Engine::Postgres,
      // A repeated event keeps its first position, which is returned, and
      // stays live once it was.
      .Events =
          {
              .Schema = kEventsSchema,
              .InsertEvent =
                  "INSERT INTO syncapi_output_room_events (room_id, event_id, headered_event_json, type, sender, "
                  "contains_url, add_state_ids, remove_state_ids, session_id, transaction_id, exclude_from_sync) "
                  "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) "
                  "ON CONFLICT ON CONSTRAINT syncapi_event_id_idx DO UPDATE SET "
                  "exclude_from_sync = (syncapi_output_room_events.exclude_from_sync AND excluded.exclude_from_sync) "
                  "RETURNING id",
              .SelectEvents = KV_EVENT_COLUMNS " WHERE event_id = ANY($1)",
              .SelectStoredEventIDs = "SELECT event_id FROM syncapi_output_room_events WHERE event_id = ANY($1)",
              .SelectRecentEvents = KV_RECENT KV_FILTER_CLAUSES " ORDER BY id DESC LIMIT $8",
              .SelectRecentEventsForSync =
                  KV_RECENT " AND exclude_from_sync = FALSE" KV_FILTER_CLAUSES " ORDER BY id DESC LIMIT $8",
              .SelectEarlyEvents = KV_RECENT KV_FILTER_CLAUSES " ORDER BY id ASC LIMIT $8",
              .SelectStateInRange =
                  "SELECT event_id, id, headered_event_json, exclude_from_sync, add_state_ids, remove_state_ids "
                  "FROM syncapi_output_room_events"
                  " WHERE (id > $1 AND id <= $2) AND (add_state_ids IS NOT NULL OR remove_state_ids IS NOT NULL)"
                  " AND ( $3::text[] IS NULL OR     sender  = ANY($3)  )"
                  " AND ( $4::text[] IS NULL OR NOT(sender  = ANY($4)) )"
                  " AND ( $5::text[] IS NULL OR     type LIKE ANY($5)  )"
                  " AND ( $6::text[] IS NULL OR NOT(type LIKE ANY($6)) )"
                  " AND ( $7::bool IS NULL   OR     contains_url = $7  )"
                  " ORDER BY id ASC LIMIT $8",
          },
      .Topology =
          {
              .Schema = kTopologySchema,
              .InsertEventInTopology =
                  "INSERT INTO syncapi_output_room_events_topology (event_id, topological_position, room_id, "
                  "stream_position) VALUES ($1, $2, $3, $4) ON CONFLICT (topological_position, stream_position, "
                  "room_id) DO UPDATE SET event_id = $1 RETURNING topological_position",
              .SelectFilteredEventIDsAsc = KV_FILTERED_EVENT_IDS_IN_RANGE
              " ORDER BY t.topological_position ASC, t.stream_position ASC LIMIT $10",
              .SelectFilteredEventIDsDesc = KV_FILTERED_EVENT_IDS_IN_RANGE
              " ORDER BY t.topological_position DESC, t.stream_position DESC LIMIT $10",
          },
      .CurrentRoomState =
          {
              .Schema = kCurrentRoomStateSchema,
              .UpsertRoomState =
                  "INSERT INTO syncapi_current_room_state (room_id, event_id, type, sender, contains_url, state_key, "
                  "headered_event_json, membership, added_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
                  "ON CONFLICT ON CONSTRAINT syncapi_room_state_unique"
                  " DO UPDATE SET event_id = $2, sender = $4, contains_url = $5, headered_event_json = $7, "
                  "membership = $8, added_at = $9",
              .SelectCurrentState =
                  "SELECT event_id, headered_event_json FROM syncapi_current_room_state WHERE room_id = $1"
                  " AND ( $2::text[] IS NULL OR     sender  = ANY($2)  )"
                  " AND ( $3::text[] IS NULL OR NOT(sender  = ANY($3)) )"
                  " AND ( $4::text[] IS NULL OR     type LIKE ANY($4)  )"
                  " AND ( $5::text[] IS NULL OR NOT(type LIKE ANY($5)) )"
                  " AND ( $6::bool IS NULL   OR     contains_url = $6  )"
                  " AND (event_id = ANY($7)) IS NOT TRUE"
                  " LIMIT $8",
              .SelectEventsWithEventIDs = KV_EVENTS_WITH_EVENT_IDS " WHERE event_id = ANY($1)",
          },
      .Memberships =
          {
              .UpsertMembership =
                  "INSERT INTO syncapi_memberships (room_id, user_id, membership, event_id, stream_pos, "
                  "topological_pos) VALUES ($1, $2, $3, $4, $5, $6) "
                  "ON CONFLICT ON CONSTRAINT syncapi_memberships_unique"
                  " DO UPDATE SET event_id = $4, stream_pos = $5, topological_pos = $6",
              .SelectMembership =
                  "SELECT event_id, stream_pos, topological_pos FROM syncapi_memberships WHERE room_id = $1 AND "
                  "user_id = $2 AND membership = ANY($3) ORDER BY stream_pos DESC LIMIT 1",
          },
      .Invites =
          {
              .IDType = "BIGINT PRIMARY KEY DEFAULT nextval('syncapi_stream_id')",
              .InsertInviteEvent =
                  "INSERT INTO syncapi_invite_events (room_id, event_id, target_user_id, headered_event_json, "
                  "deleted) VALUES ($1, $2, $3, $4, FALSE) RETURNING id",
              .DeleteInviteEvent = "UPDATE syncapi_invite_events SET deleted=TRUE, id=nextval('syncapi_stream_id') "
                                   "WHERE event_id = $1 RETURNING id",
          },
      .Peeks =
          {
              .IDType = "BIGINT DEFAULT nextval('syncapi_stream_id')",
              .InsertPeek =
                  "INSERT INTO syncapi_peeks (room_id, user_id, device_id, creation_ts) VALUES ($1, $2, $3, $4) "
                  "ON CONFLICT (room_id, user_id, device_id) DO UPDATE SET deleted=false, creation_ts=$4 RETURNING id",
              .DeletePeek = "UPDATE syncapi_peeks SET deleted=true, id=nextval('syncapi_stream_id') WHERE room_id = "
                            "$1 AND user_id = $2 AND device_id = $3 RETURNING id",
              .DeletePeeks = "UPDATE syncapi_peeks SET deleted=true, id=nextval('syncapi_stream_id') WHERE room_id = "
                             "$1 AND user_id = $2 RETURNING id",
          },
      .AccountData =
          {
              .Schema = kAccountDataSchema,
              .InsertAccountData = "INSERT INTO syncapi_account_data_type (user_id, room_id, type) VALUES ($1, $2, "
                                   "$3) ON CONFLICT ON CONSTRAINT syncapi_account_data_unique DO UPDATE SET id = "
                                   "nextval('syncapi_stream_id') RETURNING id",
              .SelectAccountDataInRange =
                  "SELECT room_id, type FROM syncapi_account_data_type WHERE user_id = $1 AND id > $2 AND id <= $3"
                  " AND ( $4::text[] IS NULL OR     type LIKE ANY($4)  )"
                  " AND ( $5::text[] IS NULL OR NOT(type LIKE ANY($5)) ) ORDER BY id ASC LIMIT $6",
          },
      .Receipts =
          {
              .Sequence = "CREATE SEQUENCE IF NOT EXISTS syncapi_receipt_id;",
              .IDType = "BIGINT PRIMARY KEY DEFAULT nextval('syncapi_receipt_id')",
              .UpsertReceipt =
                  "INSERT INTO syncapi_receipts (room_id, receipt_type, user_id, event_id, receipt_ts) "
                  "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (room_id, receipt_type, user_id) "
                  "DO UPDATE SET id = nextval('syncapi_receipt_id'), event_id = $4, receipt_ts = $5 RETURNING id",
              .SelectRoomReceipts =
                  "SELECT id, room_id, receipt_type, user_id, event_id, receipt_ts FROM syncapi_receipts"
                  " WHERE room_id = ANY($1) AND id > $2",
          },
      .SendToDevice =
          {
              .Sequence = "CREATE SEQUENCE IF NOT EXISTS syncapi_send_to_device_id;",
              .IDType = "BIGINT PRIMARY KEY DEFAULT nextval('syncapi_send_to_device_id')",
              .InsertSendToDevice =
                  "INSERT INTO syncapi_send_to_device (user_id, device_id, content) VALUES ($1, $2, $3) RETURNING id",
          },
      .Filter =
          {
              .Schema = kFilterSchema,
              .InsertFilter = "INSERT INTO syncapi_filter (filter, localpart) VALUES ($1, $2) RETURNING id",
          },
      .ReadOnlySnapshot = "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY",
      .SequencesUp = kSequencesUp,
      .SequencesDown = kSequencesDown,
      .SentColumnUp = kSentColumnUp,
      .SentColumnDown = kSentColumnDown,
  };
  return texts;
}

#undef KV_EVENTS_WITH_EVENT_IDS
#undef KV_EVENT_COLUMNS
#undef KV_RECENT
#undef KV_FILTER_CLAUSES
#undef KV_FILTERED_EVENT_IDS_IN_RANGE

// Opening and its errors are left to the shared opener, whose result is returned unchanged. What
// is specific to PostgreSQL here is the choice of writer, the flag and the statement table.
Result<std::unique_ptr<storage::Database>> NewDatabase(const config::DatabaseOptions& dbProperties) {
  return shared::OpenEngine(dbProperties, std::make_shared<sqlutil::DummyWriter>(), false, Texts());
}

}  // namespace korvalin::syncapi::storage::postgres
