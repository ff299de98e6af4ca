// The PostgreSQL table set's texts.

#include "federationsender/storage/tables/common_texts.h"

namespace korvalin::federationsender::storage::postgres {

namespace {
// Starts from the texts both engines share and overwrites those that need PostgreSQL's own syntax,
// so an assignment here wins over the common text.
tables::Texts Make() {
  tables::Texts t = tables::CommonTexts("BIGINT");
  t.queueJSONSchema =
      "CREATE TABLE IF NOT EXISTS federationsender_queue_json (\n"
      "    json_nid BIGSERIAL,\n"
      "    json_body TEXT NOT NULL\n"
      ");\n";
  // The sequence comes first because the table's default for notary_id calls nextval on it.
  t.notaryJSONSchema =
      "CREATE SEQUENCE IF NOT EXISTS federationsender_notary_server_keys_json_pkey;\n"
      "CREATE TABLE IF NOT EXISTS federationsender_notary_server_keys_json (\n"
      "    notary_id BIGINT PRIMARY KEY NOT NULL DEFAULT nextval('federationsender_notary_server_keys_json_pkey'),\n"
      "    response_json TEXT NOT NULL,\n"
      "    server_name TEXT NOT NULL,\n"
      "    valid_until BIGINT NOT NULL\n"
      ");\n";
  t.inboundPeeksFirst = true;
  // The whole list is bound as one array parameter, so the statement stays the same for any number
  // of IDs, and an empty array matches no row.
  t.deleteJoinedHosts = "DELETE FROM federationsender_joined_hosts WHERE event_id = ANY($1)";
  t.selectJoinedHostsForRooms =
      "SELECT DISTINCT server_name FROM federationsender_joined_hosts WHERE room_id = ANY($1)";
  t.deleteAllBlacklist = "TRUNCATE federationsender_blacklist";
  // RETURNING hands back the generated NID from the insert itself, with no second query.
  t.insertQueueJSON = "INSERT INTO federationsender_queue_json (json_body) VALUES ($1) RETURNING json_nid";
  t.deleteQueueJSON = "DELETE FROM federationsender_queue_json WHERE json_nid = ANY($1)";
  t.selectQueueJSON = "SELECT json_nid, json_body FROM federationsender_queue_json WHERE json_nid = ANY($1)";
  t.queuePDUs.deleteRows = "DELETE FROM federationsender_queue_pdus WHERE server_name = $1 AND json_nid = ANY($2)";
  t.queueEDUs.deleteRows = "DELETE FROM federationsender_queue_edus WHERE server_name = $1 AND json_nid = ANY($2)";
  t.selectNotaryKeyResponsesWithKeyIDs = tables::NotaryKeysForKeyIDs("= ANY ($2)");
  return t;
}
}  // namespace

// Built at the first call and kept until the program ends, so callers may hold the reference.
// Initialising a local static is thread-safe in C++.
const tables::Texts& Texts() {
  static const tables::Texts t = Make();
  return t;
}

}  // namespace korvalin::federationsender::storage::postgres
