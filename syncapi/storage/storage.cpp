/*
 * Picks the storage engine from the connection string and returns the result of opening it,
 * failure included, exactly as the engine gave it.
 */
#include "syncapi/storage/storage.h"

#include "syncapi/storage/postgres/storage.h"
#include "syncapi/storage/sqlite3/storage.h"

namespace korvalin::syncapi::storage {

Result<std::unique_ptr<Database>> NewSyncServerDatasource(const config::DatabaseOptions& dbProperties) {
  if (dbProperties.ConnectionString.IsSQLite()) return sqlite3::NewDatabase(dbProperties);
  return postgres::NewDatabase(dbProperties);
}

}  // namespace korvalin::syncapi::storage
