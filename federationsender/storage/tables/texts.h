#pragma once
// The SQL texts of one engine's table set; sqlite3/ and postgres/ each give
// one, and the tables (sqltables.cpp) run whichever the store opened. A
// list statement is, on PostgreSQL, prepared with one array parameter, and
// on SQLite a template whose list marker ("($1)", or "($2)" after a first
// parameter) is replaced by one placeholder per value at each call.

#include <string>

namespace korvalin::federationsender::storage::tables {

struct Texts {
  // Schemas, in creation order.
  std::string joinedHostsSchema, queuePDUsSchema, queueEDUsSchema, queueJSONSchema, blacklistSchema, notaryJSONSchema,
      notaryMetadataSchema;
  // Peeks, one set per direction.
  struct Peeks {
    std::string schema, insert, renew, selectOne, selectAll, deleteOne, deleteAll;
  };
  Peeks inboundPeeks, outboundPeeks;
  // Whether the inbound peeks table is made before the outbound one.
  bool inboundPeeksFirst = false;

  // Joined hosts. SQLite deletes one event ID per run of deleteJoinedHosts.
  std::string insertJoinedHosts, deleteJoinedHosts, deleteJoinedHostsForRoom, selectJoinedHosts, selectAllJoinedHosts,
      selectJoinedHostsForRooms;

  std::string insertBlacklist, selectBlacklist, deleteBlacklist, deleteAllBlacklist;

  // Queue blobs. insertQueueJSON returns the new NID on PostgreSQL.
  std::string insertQueueJSON, deleteQueueJSON, selectQueueJSON, deleteUnreferencedQueueJSON;

  // Queue rows, one set per kind.
  struct Queue {
    std::string insert, deleteRows, select, referenceCount, count, serverNames;
  };
  Queue queuePDUs, queueEDUs;

  // Notary keys.
  std::string insertServerKeysJSON, upsertServerKeys, selectNotaryKeyResponses, selectNotaryKeyResponsesWithKeyIDs,
      selectNotaryKeyMetadata, deleteUnusedServerKeysJSON;
};

// The peek statements of a table, the same on both engines but for the
// schema's column types ("BIGINT" or "INTEGER").
Texts::Peeks MakePeekTexts(const std::string& table, const std::string& integerType);

}  // namespace korvalin::federationsender::storage::tables

namespace korvalin::federationsender::storage::sqlite3 {
const tables::Texts& Texts();
}  // namespace korvalin::federationsender::storage::sqlite3

namespace korvalin::federationsender::storage::postgres {
const tables::Texts& Texts();
}  // namespace korvalin::federationsender::storage::postgres
