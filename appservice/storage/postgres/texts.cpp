// The application-service store's PostgreSQL texts.

#include "appservice/storage/tables/texts.h"

namespace korvalin::appservice::storage::postgres {

namespace {

// Starts from the SQLite texts and replaces only what differs, so a statement changed there
// changes here too unless it is overridden below.
tables::Texts MakePostgres() {
  tables::Texts d = sqlite3::Texts();
  d.schema = R"(CREATE TABLE IF NOT EXISTS appservice_events (
    id BIGSERIAL NOT NULL PRIMARY KEY,
    as_id TEXT NOT NULL,
    headered_event_json TEXT NOT NULL,
    txn_id BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS appservice_events_as_id ON appservice_events(as_id);
CREATE SEQUENCE IF NOT EXISTS txn_id_counter START 1;)";
  d.selectTxnID.clear();
  d.incrementTxnID.clear();
  // Reads and advances the counter in one statement, which is why the separate select and
  // increment texts are cleared.
  d.nextTxnID = "SELECT nextval('txn_id_counter')";
  return d;
}

}  // namespace

const tables::Texts& Texts() {
  // Built on the first call; the reference stays valid afterwards.
  static const tables::Texts d = MakePostgres();
  return d;
}

}  // namespace korvalin::appservice::storage::postgres
