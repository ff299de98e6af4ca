// Opening the store on the engine its connection string names.

#include "mscs/msc2836/storage/storage.h"

#include "mscs/msc2836/storage/shared/storage.h"

namespace korvalin::mscs::msc2836 {

Result<std::shared_ptr<Database>> NewDatabase(const config::DatabaseOptions& opts) {
  const bool sqlite = opts.ConnectionString.IsSQLite();
  return storage::shared::Open(opts, sqlite ? storage::sqlite3::Texts() : storage::postgres::Texts());
}

}  // namespace korvalin::mscs::msc2836
