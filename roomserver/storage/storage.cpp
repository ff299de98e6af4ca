/*
 * Hands opening to SQLite or PostgreSQL by the form of the connection string. Either engine takes
 * over the cache, and its error goes back to the caller unchanged.
 */
#include "roomserver/storage/storage.h"

#include "roomserver/storage/postgres/storage.h"
#include "roomserver/storage/sqlite3/storage.h"

namespace korvalin::roomserver::storage {

Result<std::unique_ptr<Database>> Open(const config::DatabaseOptions& dbProperties,
                                       std::shared_ptr<caching::RoomServerCaches> cache) {
  if (dbProperties.ConnectionString.IsSQLite()) return sqlite3::Open(dbProperties, std::move(cache));
  return postgres::Open(dbProperties, std::move(cache));
}

}  // namespace korvalin::roomserver::storage
