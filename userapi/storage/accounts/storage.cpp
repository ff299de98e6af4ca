// Opening the store on the engine its connection string names.

#include "userapi/storage/accounts/storage.h"

#include "userapi/storage/accounts/shared/storage.h"

namespace korvalin::userapi::accounts {

Result<std::shared_ptr<Database>> NewDatabase(const config::DatabaseOptions& dbProperties,
                                              const std::string& serverName, int bcryptCost,
                                              int64_t openIDTokenLifetimeMS) {
  // The SQLite texts live in a function-local static built on first use, so the reference stays
  // valid throughout Open and nothing is copied.
  const tables::Texts& texts = dbProperties.ConnectionString.IsSQLite() ? sqlite3::Texts() : postgres::Texts();
  KV_ASSIGN_OR_RETURN(auto d,
                      shared::Database::Open(dbProperties, texts, serverName, bcryptCost, openIDTokenLifetimeMS));
  // Converts to the interface pointer; the move hands ownership over without touching the
  // reference count.
  return std::shared_ptr<Database>(std::move(d));
}

}  // namespace korvalin::userapi::accounts
