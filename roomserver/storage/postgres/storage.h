#pragma once
// The PostgreSQL back end of the room server database.

#include <memory>

#include "internal/caching/caching.h"
#include "internal/sqlutil/migrate.h"
#include "roomserver/storage/shared/migrations.h"
#include "roomserver/storage/shared/shared.h"
#include "setup/config/config.h"

namespace korvalin::roomserver::storage::postgres {

Result<std::unique_ptr<storage::Database>> Open(const config::DatabaseOptions& dbProperties,
                                                std::shared_ptr<caching::RoomServerCaches> cache);

// This engine's steps of the schema migrations.
const shared::MigrationSteps& Migrations();

}  // namespace korvalin::roomserver::storage::postgres
