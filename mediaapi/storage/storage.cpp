// Opening the store on the engine its connection string names.

#include "mediaapi/storage/storage.h"

#include "mediaapi/storage/shared/storage.h"

namespace korvalin::mediaapi::storage {

Result<std::shared_ptr<Database>> Open(const config::DatabaseOptions& dbProperties,
                                       std::shared_ptr<clocks::Clock> clock) {
  const bool sqlite = dbProperties.ConnectionString.IsSQLite();
  return shared::OpenWith(dbProperties, sqlite ? sqlite3::Texts() : postgres::Texts(), std::move(clock));
}

}  // namespace korvalin::mediaapi::storage
