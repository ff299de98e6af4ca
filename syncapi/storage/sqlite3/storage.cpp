/*
 * Supplies what is specific to SQLite: table schemas, statements, migration texts and the writer.
 * NewDatabase hands them to shared::OpenEngine with counters switched on, and the shared store
 * does the rest. In most tables the row id is also the stream position and is bound by the caller
 * as $1, while send-to-device messages and filters get theirs from AUTOINCREMENT. The upserts name
 * the same columns as the UNIQUE constraints in the schemas, so the two must be changed together.
 */
#include "syncapi/storage/sqlite3/storage.h"

#include "syncapi/storage/shared/open.h"
#include "syncapi/storage/tables/texts.h"

namespace korvalin::syncapi::storage::sqlite3 {

namespace {

// syncapi_membership_idx serves a user's rooms by membership, which every
// incremental sync asks for: without it each read the whole table, every
// member of every room. It is not partial as in PostgreSQL: SQLite cannot
// use that for a membership given as a parameter.
const char* kCurrentRoomStateSchema = R"(
CREATE TABLE IF NOT EXISTS syncapi_current_room_state (
  room_id TEXT NOT NULL,
  event_id TEXT NOT NULL,
  type TEXT NOT NULL,
  sender TEXT NOT NULL,
  contains_url BOOL NOT NULL DEFAULT false,
  state_key TEXT NOT NULL,
  headered_event_json TEXT NOT NULL,
  membership TEXT,
  added_at BIGINT,
  UNIQUE (room_id, type, state_key)
);
CREATE UNIQUE INDEX IF NOT EXISTS syncapi_event_id_idx
  ON syncapi_current_room_state(event_id, room_id, type, sender, contains_url);
CREATE UNIQUE INDEX IF NOT EXISTS syncapi_current_room_state_eventid_idx ON syncapi_current_room_state(event_id);
CREATE INDEX IF NOT EXISTS syncapi_membership_idx ON syncapi_current_room_state(type, state_key, membership);
)";

// The UNIQUE on event_id is what InsertEvent's ON CONFLICT (event_id) relies on; without it SQLite
// rejects the statement. The index on room_id and id lets a range of positions in one room be read
// without scanning other rooms. As with the other schemas here, IF NOT EXISTS leaves an existing
// table untouched, so a column added to this text reaches only new databases and needs a migration
// for old ones.
const char* kEventsSchema = R"(
CREATE TABLE IF NOT EXISTS syncapi_output_room_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id TEXT NOT NULL UNIQUE,
  room_id TEXT NOT NULL,
  headered_event_json TEXT NOT NULL,
  type TEXT NOT NULL,
  sender TEXT NOT NULL,
  contains_url BOOL NOT NULL,
  add_state_ids TEXT,
  remove_state_ids TEXT,
  session_id BIGINT,
  transaction_id TEXT,
  exclude_from_sync BOOL NOT NULL DEFAULT FALSE
);
CREATE INDEX IF NOT EXISTS syncapi_output_room_events_room_id_idx ON syncapi_output_room_events(room_id, id);
)";

// An event has one row, and since InsertEventInTopology does nothing on a conflict, its first
// position stays. Several events of a room may share a topological position, with the stream
// position telling them apart: 5 with stream 10 and 5 with stream 11 are both accepted.
const char* kTopologySchema = R"(
CREATE TABLE IF NOT EXISTS syncapi_output_room_events_topology (
  event_id TEXT PRIMARY KEY,
  topological_position BIGINT NOT NULL,
  stream_position BIGINT NOT NULL,
  room_id TEXT NOT NULL,
  UNIQUE(topological_position, room_id, stream_position)
);
)";

// One row per user, room and type, holding only where the last change lies. A new change moves the
// row: a type set at 4 and again at 9 has just id 9, so a reader at 6 sees it once and a reader at
// 9 not at all. As id is the primary key, two rows cannot share a position.
const char* kAccountDataSchema = R"(
CREATE TABLE IF NOT EXISTS syncapi_account_data_type (
  id INTEGER PRIMARY KEY,
  user_id TEXT NOT NULL,
  room_id TEXT NOT NULL,
  type TEXT NOT NULL,
  UNIQUE (user_id, room_id, type)
);
)";

// InsertFilter leaves id out, so SQLite assigns it, and AUTOINCREMENT keeps it from reusing the id
// of a deleted row. The index on localpart serves lookups by user.
const char* kFilterSchema = R"(
CREATE TABLE IF NOT EXISTS syncapi_filter (
  filter TEXT NOT NULL,
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  localpart TEXT NOT NULL,
  UNIQUE (id, localpart)
);
CREATE INDEX IF NOT EXISTS syncapi_filter_localpart ON syncapi_filter(localpart);
)";

// The two statements belong together. Setting the counter back while old receipts remained would
// give new receipts positions at or below those already stored. Only the receipt counter is
// touched; the other streams keep their values.
const char* kSequencesUp =
    "DELETE FROM syncapi_receipts;\n"
    "UPDATE syncapi_stream_id SET stream_id = 1 WHERE stream_name = 'receipt';";
// Does not bring back the receipts that the upgrade deleted; it only empties the table again.
const char* kSequencesDown = "DELETE FROM syncapi_receipts;";

// Rebuilds the table without sent_by_token by way of a copy. The copy must be filled before the
// old table is dropped, and ids are carried over so that stored messages keep their positions. A
// temporary table is visible only on the connection that created it, so all the statements have to
// run on one connection, as they do inside the migration's transaction.
const char* kSentColumnUp = R"(
CREATE TEMPORARY TABLE syncapi_send_to_device_backup(id, user_id, device_id, content);
INSERT INTO syncapi_send_to_device_backup SELECT id, user_id, device_id, content FROM syncapi_send_to_device;
DROP TABLE syncapi_send_to_device;
CREATE TABLE syncapi_send_to_device(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  content TEXT NOT NULL
);
INSERT INTO syncapi_send_to_device SELECT id, user_id, device_id, content FROM syncapi_send_to_device_backup;
DROP TABLE syncapi_send_to_device_backup;
)";
// The same rebuild in the other direction. The last INSERT has to name its columns because the new
// table has five and the copy only four; sent_by_token is NULL in the copied rows.
const char* kSentColumnDown = R"(
CREATE TEMPORARY TABLE syncapi_send_to_device_backup(id, user_id, device_id, content);
INSERT INTO syncapi_send_to_device_backup SELECT id, user_id, device_id, content FROM syncapi_send_to_device;
DROP TABLE syncapi_send_to_device;
CREATE TABLE syncapi_send_to_device(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  content TEXT NOT NULL,
  sent_by_token TEXT
);
INSERT INTO syncapi_send_to_device (id, user_id, device_id, content)
  SELECT id, user_id, device_id, content FROM syncapi_send_to_device_backup;
DROP TABLE syncapi_send_to_device_backup;
)";

}  // namespace

// Built once, on the first call. Designated initializers must follow the declaration order of the
// fields, so a new entry goes where its field stands. ReadOnlySnapshot is not set here and keeps
// its default. SQLite treats $1 as a name and numbers names by first appearance, so keep the first
// uses in each text in numeric order. InsertEvent updates on conflict instead of doing nothing
// because RETURNING gives no row for a skipped insert: an event stored at 10 and written again
// with id 25 returns 10.
const tables::Texts& Texts() {
  static const tables::Texts texts{
      .engine = sqlutil::Engine::SQLite,
      // A repeated event keeps its first position, which is returned, and
      // stays live once it was.
      .Events =
          {
              .Schema = kEventsSchema,
              .InsertEvent =
                  "INSERT INTO syncapi_output_room_events (id, room_id, event_id, headered_event_json, type, sender, "
                  "contains_url, add_state_ids, remove_state_ids, session_id, transaction_id, exclude_from_sync) "
                  "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) "
                  "ON CONFLICT (event_id) DO UPDATE SET "
                  "exclude_from_sync = (syncapi_output_room_events.exclude_from_sync AND excluded.exclude_from_sync) "
                  "RETURNING id",
              .SelectEvents = "SELECT event_id, id, headered_event_json, session_id, exclude_from_sync, "
                              "transaction_id FROM syncapi_output_room_events WHERE event_id = $1",
              .SelectStoredEventIDs = "SELECT event_id FROM syncapi_output_room_events WHERE event_id IN (SELECT "
                                      "value FROM json_each($1))",
              .SelectStateInRangeBase =
                  "SELECT event_id, id, headered_event_json, exclude_from_sync, add_state_ids, remove_state_ids "
                  "FROM syncapi_output_room_events"
                  " WHERE (id > $1 AND id <= $2) AND ((add_state_ids IS NOT NULL AND add_state_ids != '')"
                  " OR (remove_state_ids IS NOT NULL AND remove_state_ids != ''))",
          },
      .Topology =
          {
              .Schema = kTopologySchema,
              .InsertEventInTopology =
                  "INSERT INTO syncapi_output_room_events_topology (event_id, topological_position, room_id, "
                  "stream_position) VALUES ($1, $2, $3, $4) ON CONFLICT DO NOTHING",
          },
      .CurrentRoomState =
          {
              .Schema = kCurrentRoomStateSchema,
              .UpsertRoomState =
                  "INSERT INTO syncapi_current_room_state (room_id, event_id, type, sender, contains_url, state_key, "
                  "headered_event_json, membership, added_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
                  "ON CONFLICT (room_id, type, state_key)"
                  " DO UPDATE SET event_id = $2, sender = $4, contains_url = $5, headered_event_json = $7, "
                  "membership = $8, added_at = $9",
              .SelectCurrentStateBase =
                  "SELECT event_id, headered_event_json FROM syncapi_current_room_state WHERE room_id = $1",
              .SelectEventsWithEventIDsList =
                  "SELECT event_id, added_at, headered_event_json, 0 AS session_id, false AS exclude_from_sync, "
                  "'' AS transaction_id FROM syncapi_current_room_state WHERE event_id IN ($1)",
          },
      .Memberships =
          {
              .UpsertMembership =
                  "INSERT INTO syncapi_memberships (room_id, user_id, membership, event_id, stream_pos, "
                  "topological_pos) VALUES ($1, $2, $3, $4, $5, $6) "
                  "ON CONFLICT (room_id, user_id, membership)"
                  " DO UPDATE SET event_id = $4, stream_pos = $5, topological_pos = $6",
              .SelectMembershipList =
                  "SELECT event_id, stream_pos, topological_pos FROM syncapi_memberships WHERE room_id = $1 AND "
                  "user_id = $2 AND membership IN ($1) ORDER BY stream_pos DESC LIMIT 1",
          },
      .Invites =
          {
              .IDType = "INTEGER PRIMARY KEY",
              .InsertInviteEvent =
                  "INSERT INTO syncapi_invite_events (id, room_id, event_id, target_user_id, headered_event_json, "
                  "deleted) VALUES ($1, $2, $3, $4, $5, false)",
              .DeleteInviteEvent = "UPDATE syncapi_invite_events SET deleted=true, id=$1 WHERE event_id = $2",
          },
      .Peeks =
          {
              .IDType = "INTEGER",
              .InsertPeek = "INSERT OR REPLACE INTO syncapi_peeks (id, room_id, user_id, device_id, creation_ts, "
                            "deleted) VALUES ($1, $2, $3, $4, $5, false)",
              .DeletePeek = "UPDATE syncapi_peeks SET deleted=true, id=$1 WHERE room_id = $2 AND user_id = $3 AND "
                            "device_id = $4",
              .DeletePeeks = "UPDATE syncapi_peeks SET deleted=true, id=$1 WHERE room_id = $2 AND user_id = $3",
          },
      .AccountData =
          {
              .Schema = kAccountDataSchema,
              .InsertAccountData = "INSERT INTO syncapi_account_data_type (id, user_id, room_id, type) VALUES ($1, "
                                   "$2, $3, $4) ON CONFLICT (user_id, room_id, type) DO UPDATE SET id = $1",
              .SelectAccountDataInRange = "SELECT room_id, type FROM syncapi_account_data_type WHERE user_id = $1 "
                                          "AND id > $2 AND id <= $3 ORDER BY id ASC",
          },
      // The list's "($1)" becomes "($2, …)", after the position's $1.
      .Receipts =
          {
              .IDType = "BIGINT",
              .UpsertReceipt =
                  "INSERT INTO syncapi_receipts (id, room_id, receipt_type, user_id, event_id, receipt_ts) "
                  "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (room_id, receipt_type, user_id) "
                  "DO UPDATE SET id = $1, event_id = $5, receipt_ts = $6",
              .SelectRoomReceiptsList =
                  "SELECT id, room_id, receipt_type, user_id, event_id, receipt_ts FROM syncapi_receipts"
                  " WHERE id > $1 and room_id in ($1)",
          },
      .SendToDevice =
          {
              .IDType = "INTEGER PRIMARY KEY AUTOINCREMENT",
              .InsertSendToDevice = "INSERT INTO syncapi_send_to_device (user_id, device_id, content) VALUES ($1, "
                                    "$2, $3)",
          },
      .Filter =
          {
              .Schema = kFilterSchema,
              .InsertFilter = "INSERT INTO syncapi_filter (filter, localpart) VALUES ($1, $2)",
          },
      .SequencesUp = kSequencesUp,
      .SequencesDown = kSequencesDown,
      .SentColumnUp = kSentColumnUp,
      .SentColumnDown = kSentColumnDown,
  };
  // Callers get a reference to the static object, so the text pointers held by the migrations stay
  // valid until the program ends. The texts with "IN ($1)" are templates, not ready statements:
  // for two rooms the receipts query becomes "id > $1 and room_id in ($2, $3)".
  return texts;
}

// SQLite lets one connection write at a time, so writes are lined up here instead of competing for
// the file lock. Each call creates a separate writer, and two of them do not wait for each other;
// a store must therefore use one throughout.
std::shared_ptr<sqlutil::Writer> NewSerialWriter() { return std::make_shared<sqlutil::SerialWriter>(); }

// The true asks Open for the StreamIDs counters. The inserts above expect an id from the caller,
// and the tables take it from those counters.
Result<std::unique_ptr<storage::Database>> NewDatabase(const config::DatabaseOptions& dbProperties) {
  return shared::OpenEngine(dbProperties, NewSerialWriter(), true, Texts());
}

}  // namespace korvalin::syncapi::storage::sqlite3
