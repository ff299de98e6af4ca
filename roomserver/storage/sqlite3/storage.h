#pragma once
// The SQLite back end of the room server database.

#include <memory>

#include "internal/caching/caching.h"
#include "internal/sqlutil/migrate.h"
#include "roomserver/storage/shared/migrations.h"
#include "roomserver/storage/shared/shared.h"
#include "setup/config/config.h"

namespace korvalin::roomserver::storage::sqlite3 {

// The logic layer with SQLite's replacements: updaters without a
// transaction (every write is a turn of the group commit writer). Rooms
// are put in side by side; their writes take turns on one transaction.
class Database final : public shared::Database {
 public:
  Result<std::unique_ptr<LatestEventsUpdater>> GetLatestEventsForUpdate(Context ctx,
                                                                        const types::RoomInfo& roomInfo) override {
    return NewLatestEventsUpdater(ctx, nullptr, roomInfo);
  }
};

Result<std::unique_ptr<storage::Database>> Open(const config::DatabaseOptions& dbProperties,
                                                std::shared_ptr<caching::RoomServerCaches> cache);

// This engine's steps of the schema migrations.
const shared::MigrationSteps& Migrations();

}  // namespace korvalin::roomserver::storage::sqlite3
