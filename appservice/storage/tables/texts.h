#pragma once
// The application-service store's per-engine statement texts.

#include <string>

namespace korvalin::appservice::storage::tables {

// One engine's schema and statement texts.
struct Texts {
  // The events table, its index and the counter, all "IF NOT EXISTS" (and
  // on SQLite the counter's row, kept when present).
  std::string schema;
  std::string selectEvents;  // as_id, row limit -> id, headered_event_json, txn_id
  std::string countEvents;   // as_id -> count
  std::string insertEvent;   // as_id, headered_event_json, txn_id
  std::string updateTxnID;   // txn_id, as_id, max id
  std::string deleteEvents;  // as_id, max id
  // SQLite: read, then increment, in one write. PostgreSQL: nextTxnID alone.
  std::string selectTxnID;
  std::string incrementTxnID;
  std::string nextTxnID;
};

}  // namespace korvalin::appservice::storage::tables

namespace korvalin::appservice::storage::sqlite3 {
const tables::Texts& Texts();
}  // namespace korvalin::appservice::storage::sqlite3

namespace korvalin::appservice::storage::postgres {
const tables::Texts& Texts();
}  // namespace korvalin::appservice::storage::postgres
