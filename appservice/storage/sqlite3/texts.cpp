// The application-service store's SQLite texts.

#include "appservice/storage/tables/texts.h"

namespace korvalin::appservice::storage::sqlite3 {

namespace {

tables::Texts MakeSQLite() {
  tables::Texts d;
  d.schema = R"(CREATE TABLE IF NOT EXISTS appservice_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    as_id TEXT NOT NULL,
    headered_event_json TEXT NOT NULL,
    txn_id INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS appservice_events_as_id ON appservice_events(as_id);
CREATE TABLE IF NOT EXISTS appservice_counters (
    name TEXT PRIMARY KEY NOT NULL,
    last_id INTEGER DEFAULT 1
);
INSERT OR IGNORE INTO appservice_counters (name, last_id) VALUES('txn_id', 1);)";
  // At most $2 rows: a batch never needs more than its limit and the one
  // row behind it that tells whether more wait.
  d.selectEvents =
      "SELECT id, headered_event_json, txn_id FROM appservice_events WHERE as_id = $1 ORDER BY txn_id DESC, id ASC "
      "LIMIT $2";
  d.countEvents = "SELECT COUNT(id) FROM appservice_events WHERE as_id = $1";
  d.insertEvent = "INSERT INTO appservice_events(as_id, headered_event_json, txn_id) VALUES ($1, $2, $3)";
  d.updateTxnID = "UPDATE appservice_events SET txn_id = $1 WHERE as_id = $2 AND id <= $3";
  d.deleteEvents = "DELETE FROM appservice_events WHERE as_id = $1 AND id <= $2";
  d.selectTxnID = "SELECT last_id FROM appservice_counters WHERE name='txn_id'";
  d.incrementTxnID = "UPDATE appservice_counters SET last_id=last_id+1 WHERE name='txn_id'";
  return d;
}

}  // namespace

const tables::Texts& Texts() {
  static const tables::Texts d = MakeSQLite();
  return d;
}

}  // namespace korvalin::appservice::storage::sqlite3
