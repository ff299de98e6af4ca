// The texts both engines share, and the peek statements.

#include "federationsender/storage/tables/texts.h"

#include <fmt/format.h>

#include "federationsender/storage/tables/common_texts.h"

namespace korvalin::federationsender::storage::tables {

// Builds the statements for one peek table. The table name and integer type are pasted in as text,
// because a placeholder can stand only for a value; both must therefore be fixed names and never
// outside input. Values still go through $n, which fmt leaves alone.
Texts::Peeks MakePeekTexts(const std::string& table, const std::string& integerType) {
  Texts::Peeks t;
  t.schema = fmt::format(
      "CREATE TABLE IF NOT EXISTS {0} (\n"
      "\troom_id TEXT NOT NULL,\n"
      "\tserver_name TEXT NOT NULL,\n"
      "\tpeek_id TEXT NOT NULL,\n"
      "\tcreation_ts {1} NOT NULL,\n"
      "\trenewed_ts {1} NOT NULL,\n"
      "\trenewal_interval {1} NOT NULL,\n"
      "\tUNIQUE (room_id, server_name, peek_id)\n"
      ");\n",
      table, integerType);
  // There is no ON CONFLICT clause, so a second insert of the same room, server and peek ID fails
  // on the UNIQUE constraint; an existing peek is refreshed through renew.
  t.insert = fmt::format(
      "INSERT INTO {} (room_id, server_name, peek_id, creation_ts, renewed_ts, renewal_interval) VALUES ($1, $2, $3, "
      "$4, $5, $6)",
      table);
  // The new values come first and the key after them, with the room before the server, while
  // RenewPeek takes the server first. creation_ts keeps its value, and a key that matches no row
  // changes nothing without an SQL error.
  t.renew = fmt::format(
      "UPDATE {} SET renewed_ts=$1, renewal_interval=$2 WHERE room_id = $3 and server_name = $4 and peek_id = $5",
      table);
  t.selectOne = fmt::format(
      "SELECT room_id, server_name, peek_id, creation_ts, renewed_ts, renewal_interval FROM {} WHERE room_id = $1 and "
      "server_name = $2 and peek_id = $3",
      table);
  t.selectAll = fmt::format(
      "SELECT room_id, server_name, peek_id, creation_ts, renewed_ts, renewal_interval FROM {} WHERE room_id = $1",
      table);
  t.deleteOne = fmt::format("DELETE FROM {} WHERE room_id = $1 and server_name = $2 and peek_id = $3", table);
  t.deleteAll = fmt::format("DELETE FROM {} WHERE room_id = $1", table);
  return t;
}

// keyIDMatch is appended as raw SQL straight after key_id, so it must be a whole condition whose
// placeholders start at $2, for example "IN ($2, $3)". The join yields one row per matching key; a
// document answering for two requested keys would appear twice without the GROUP BY. PostgreSQL
// accepts the ungrouped response_json only if notary_id is that table's primary key.
std::string NotaryKeysForKeyIDs(const std::string& keyIDMatch) {
  return "SELECT federationsender_notary_server_keys_json.response_json FROM federationsender_notary_server_keys_json "
         "JOIN federationsender_notary_server_keys_metadata ON federationsender_notary_server_keys_metadata.notary_id "
         "= "
         "federationsender_notary_server_keys_json.notary_id WHERE "
         "federationsender_notary_server_keys_json.server_name "
         "= $1 AND federationsender_notary_server_keys_metadata.key_id " +
         keyIDMatch + " GROUP BY federationsender_notary_server_keys_json.notary_id";
}

// Sets no CREATE text for federationsender_queue_json or federationsender_notary_server_keys_json,
// though statements below use both; those tables have to exist before such statements are
// prepared.
Texts CommonTexts(const std::string& integerType) {
  Texts t;
  // IF NOT EXISTS goes by name alone: renaming an index here would build a second one beside the
  // old in an existing database.
  t.joinedHostsSchema =
      "CREATE TABLE IF NOT EXISTS federationsender_joined_hosts (\n"
      "    room_id TEXT NOT NULL,\n"
      "    event_id TEXT NOT NULL,\n"
      "    server_name TEXT NOT NULL\n"
      ");\n"
      "CREATE UNIQUE INDEX IF NOT EXISTS federatonsender_joined_hosts_event_id_idx\n"
      "    ON federationsender_joined_hosts (event_id);\n"
      "CREATE INDEX IF NOT EXISTS federatonsender_joined_hosts_room_id_idx\n"
      "    ON federationsender_joined_hosts (room_id)\n";
  // The unique pair lets one JSON blob be queued for many destinations, but only once for each;
  // the plain insert below fails on a repeat.
  t.queuePDUsSchema =
      "CREATE TABLE IF NOT EXISTS federationsender_queue_pdus (\n"
      "    transaction_id TEXT NOT NULL,\n"
      "    server_name TEXT NOT NULL,\n"
      "    json_nid BIGINT NOT NULL\n"
      ");\n"
      "CREATE UNIQUE INDEX IF NOT EXISTS federationsender_queue_pdus_pdus_json_nid_idx\n"
      "    ON federationsender_queue_pdus (json_nid, server_name);\n";
  t.queueEDUsSchema =
      "CREATE TABLE IF NOT EXISTS federationsender_queue_edus (\n"
      "    edu_type TEXT NOT NULL,\n"
      "    server_name TEXT NOT NULL,\n"
      "    json_nid BIGINT NOT NULL\n"
      ");\n"
      "CREATE UNIQUE INDEX IF NOT EXISTS federationsender_queue_edus_json_nid_idx\n"
      "    ON federationsender_queue_edus (json_nid, server_name);\n";
  t.blacklistSchema =
      "CREATE TABLE IF NOT EXISTS federationsender_blacklist (\n"
      "    server_name TEXT NOT NULL,\n"
      "    UNIQUE (server_name)\n"
      ");\n";
  // Each server and key has one row, which the upsert's conflict target relies on. notary_id is
  // not unique, since one document can answer for several keys.
  t.notaryMetadataSchema =
      "CREATE TABLE IF NOT EXISTS federationsender_notary_server_keys_metadata (\n"
      "    notary_id BIGINT NOT NULL,\n"
      "    server_name TEXT NOT NULL,\n"
      "    key_id TEXT NOT NULL,\n"
      "    UNIQUE (server_name, key_id)\n"
      ");\n";
  t.inboundPeeks = MakePeekTexts("federationsender_inbound_peeks", integerType);
  t.outboundPeeks = MakePeekTexts("federationsender_outbound_peeks", integerType);

  // The conflict is on event_id alone, so a repeated event keeps its first row even if the room or
  // server differs.
  t.insertJoinedHosts =
      "INSERT INTO federationsender_joined_hosts (room_id, event_id, server_name) VALUES ($1, $2, $3) ON CONFLICT DO "
      "NOTHING";
  t.deleteJoinedHostsForRoom = "DELETE FROM federationsender_joined_hosts WHERE room_id = $1";
  t.selectJoinedHosts = "SELECT event_id, server_name FROM federationsender_joined_hosts WHERE room_id = $1";
  t.selectAllJoinedHosts = "SELECT DISTINCT server_name FROM federationsender_joined_hosts";

  t.insertBlacklist = "INSERT INTO federationsender_blacklist (server_name) VALUES ($1) ON CONFLICT DO NOTHING";
  t.selectBlacklist = "SELECT server_name FROM federationsender_blacklist WHERE server_name = $1";
  t.deleteBlacklist = "DELETE FROM federationsender_blacklist WHERE server_name = $1";

  // A blob survives if either queue names it. NOT IN would match nothing if a subquery returned a
  // NULL, which the NOT NULL on json_nid rules out. A blob whose queue row is not yet visible to
  // this statement counts as unreferenced.
  t.deleteUnreferencedQueueJSON =
      "DELETE FROM federationsender_queue_json WHERE json_nid NOT IN (SELECT json_nid FROM "
      "federationsender_queue_pdus) AND json_nid NOT IN (SELECT json_nid FROM federationsender_queue_edus)";

  // Lowest NIDs first, so a refill reads the destination's oldest work and
  // can tell from a short answer that nothing more is stored.
  t.queuePDUs.insert =
      "INSERT INTO federationsender_queue_pdus (transaction_id, server_name, json_nid) VALUES ($1, $2, $3)";
  t.queuePDUs.select =
      "SELECT json_nid FROM federationsender_queue_pdus WHERE server_name = $1 ORDER BY json_nid LIMIT $2";
  // Counts across destinations: a blob queued here for three servers gives 3, and 2 once one of
  // them is done. Zero says nothing about the EDU queue.
  t.queuePDUs.referenceCount = "SELECT COUNT(*) FROM federationsender_queue_pdus WHERE json_nid = $1";
  t.queuePDUs.count = "SELECT COUNT(*) FROM federationsender_queue_pdus WHERE server_name = $1";
  t.queuePDUs.serverNames = "SELECT DISTINCT server_name FROM federationsender_queue_pdus";
  t.queueEDUs.insert = "INSERT INTO federationsender_queue_edus (edu_type, server_name, json_nid) VALUES ($1, $2, $3)";
  t.queueEDUs.select =
      "SELECT json_nid FROM federationsender_queue_edus WHERE server_name = $1 ORDER BY json_nid LIMIT $2";
  t.queueEDUs.referenceCount = "SELECT COUNT(*) FROM federationsender_queue_edus WHERE json_nid = $1";
  t.queueEDUs.count = "SELECT COUNT(*) FROM federationsender_queue_edus WHERE server_name = $1";
  t.queueEDUs.serverNames = "SELECT DISTINCT server_name FROM federationsender_queue_edus";

  t.insertServerKeysJSON =
      "INSERT INTO federationsender_notary_server_keys_json (response_json, server_name, valid_until) VALUES ($1, $2, "
      "$3) RETURNING notary_id";
  // Overwrites the stored document whatever its validity, so UpsertKey's rule has to be applied
  // beforehand, using selectNotaryKeyMetadata. If the stored document is valid until 2000 and the
  // new one until 1500, this must not run.
  t.upsertServerKeys =
      "INSERT INTO federationsender_notary_server_keys_metadata (notary_id, server_name, key_id) VALUES ($1, $2, $3) "
      "ON CONFLICT (server_name, key_id) DO UPDATE SET notary_id = $1";
  // Ties all come back: validities 100, 200 and 200 give two documents. For an unknown server MAX
  // is NULL, the comparison is never true and no row results.
  t.selectNotaryKeyResponses =
      "SELECT response_json FROM federationsender_notary_server_keys_json WHERE server_name = $1 AND valid_until = ("
      "SELECT MAX(valid_until) FROM federationsender_notary_server_keys_json WHERE server_name = $1)";
  t.selectNotaryKeyMetadata =
      "SELECT federationsender_notary_server_keys_metadata.notary_id, valid_until FROM "
      "federationsender_notary_server_keys_json JOIN federationsender_notary_server_keys_metadata ON "
      "federationsender_notary_server_keys_metadata.notary_id = federationsender_notary_server_keys_json.notary_id "
      "WHERE federationsender_notary_server_keys_metadata.server_name = $1 AND "
      "federationsender_notary_server_keys_metadata.key_id = $2";
  // Run this after the upserts, as a document without metadata rows is deleted. If document 3
  // answers for two keys, moving one key to document 4 keeps 3; moving the second releases it.
  t.deleteUnusedServerKeysJSON =
      "DELETE FROM federationsender_notary_server_keys_json WHERE federationsender_notary_server_keys_json.notary_id "
      "NOT IN (SELECT DISTINCT notary_id FROM federationsender_notary_server_keys_metadata)";
  return t;
}

}  // namespace korvalin::federationsender::storage::tables
