#pragma once
// The PostgreSQL back end of the room server database.

#include <memory>

#include "internal/caching/caching.h"
#include "internal/sqlutil/migrate.h"
#include "roomserver/storage/shared/shared.h"
#include "setup/config/config.h"

namespace korvalin::roomserver::storage::postgres {

Result<std::unique_ptr<storage::Database>> Open(const config::DatabaseOptions& dbProperties,
                                                std::shared_ptr<caching::RoomServerCaches> cache);

// Schema migrations, registered in this order by Open.
void LoadAddForgottenColumn(sqlutil::Migrations& m);
void LoadStateBlocksRefactor(sqlutil::Migrations& m);
Error UpAddForgottenColumn(sqlutil::Txn* tx);
Error DownAddForgottenColumn(sqlutil::Txn* tx);
Error UpStateBlocksRefactor(sqlutil::Txn* tx);
Error DownStateBlocksRefactor(sqlutil::Txn* tx);

}  // namespace korvalin::roomserver::storage::postgres
