// Opening the store on the engine its connection string names.

#include "appservice/storage/storage.h"

#include "appservice/storage/shared/storage.h"

namespace korvalin::appservice::storage {

Result<std::unique_ptr<Database>> NewDatabase(const config::DatabaseOptions& opts,
                                              std::shared_ptr<clocks::Clock> clock) {
  const tables::Texts& texts = opts.ConnectionString.IsSQLite() ? sqlite3::Texts() : postgres::Texts();
  KV_ASSIGN_OR_RETURN(auto d, shared::Database::Open(opts, texts, std::move(clock)));
  return std::unique_ptr<Database>(std::move(d));
}

}  // namespace korvalin::appservice::storage
