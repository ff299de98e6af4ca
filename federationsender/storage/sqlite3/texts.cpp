// The SQLite table set's texts.

#include "federationsender/storage/tables/common_texts.h"

namespace korvalin::federationsender::storage::sqlite3 {

namespace {
// Starts from the shared texts and overwrites those where SQLite's syntax or features differ.
tables::Texts Make() {
  tables::Texts t = tables::CommonTexts("INTEGER");
  // AUTOINCREMENT keeps SQLite from giving a deleted row's NID to a new one, which matters because
  // receipts and cache entries are keyed by NID.
  t.queueJSONSchema =
      "CREATE TABLE IF NOT EXISTS federationsender_queue_json (\n"
      "    json_nid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    json_body TEXT NOT NULL\n"
      ");\n";
  t.notaryJSONSchema =
      "CREATE TABLE IF NOT EXISTS federationsender_notary_server_keys_json (\n"
      "    notary_id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    response_json TEXT NOT NULL,\n"
      "    server_name TEXT NOT NULL,\n"
      "    valid_until BIGINT NOT NULL\n"
      ");\n";
  t.inboundPeeksFirst = false;
  // OR IGNORE skips a row that would break a uniqueness constraint instead of failing the
  // statement.
  t.insertJoinedHosts =
      "INSERT OR IGNORE INTO federationsender_joined_hosts (room_id, event_id, server_name) VALUES ($1, $2, $3)";
  // Deletes for a single event, so a list of events takes one execution each.
  t.deleteJoinedHosts = "DELETE FROM federationsender_joined_hosts WHERE event_id = $1";
  // SQLite has no array parameter, so a list of n values needs n placeholders inside these
  // parentheses.
  t.selectJoinedHostsForRooms = "SELECT DISTINCT server_name FROM federationsender_joined_hosts WHERE room_id IN ($1)";
  // SQLite has no TRUNCATE statement; a DELETE without a condition empties the table.
  t.deleteAllBlacklist = "DELETE FROM federationsender_blacklist";
  // Does not return the NID. As an INTEGER PRIMARY KEY, json_nid is the rowid, so the connection's
  // last insert rowid gives it.
  t.insertQueueJSON = "INSERT INTO federationsender_queue_json (json_body) VALUES ($1)";
  t.deleteQueueJSON = "DELETE FROM federationsender_queue_json WHERE json_nid IN ($1)";
  t.selectQueueJSON = "SELECT json_nid, json_body FROM federationsender_queue_json WHERE json_nid IN ($1)";
  t.queuePDUs.deleteRows = "DELETE FROM federationsender_queue_pdus WHERE server_name = $1 AND json_nid IN ($2)";
  t.queueEDUs.deleteRows = "DELETE FROM federationsender_queue_edus WHERE server_name = $1 AND json_nid IN ($2)";
  t.selectNotaryKeyResponsesWithKeyIDs = tables::NotaryKeysForKeyIDs("IN ($2)");
  return t;
}
}  // namespace

// Built once, at the first call, and the reference stays valid until the program ends.
const tables::Texts& Texts() {
  static const tables::Texts t = Make();
  return t;
}

}  // namespace korvalin::federationsender::storage::sqlite3
