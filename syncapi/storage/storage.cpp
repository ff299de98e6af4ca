#include "syncapi/storage/storage.h"

#include "syncapi/storage/postgres/storage.h"
#include "syncapi/storage/sqlite3/storage.h"

namespace korvalin::syncapi::storage {

Result<std::unique_ptr<Database>> NewSyncServerDatasource(const config::DatabaseOptions& dbProperties) {
  const std::string& dsn = dbProperties.ConnectionString.str();
  if (dsn.size() >= 5 && dsn.rfind("file:", 0) == 0) return sqlite3::NewDatabase(dbProperties);
  return postgres::NewDatabase(dbProperties);
}

}  // namespace korvalin::syncapi::storage
