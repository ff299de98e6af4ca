#pragma once
// Building the shared store once an engine has opened its pool: the
// partition offsets, the counters (SQLite), the tables in their order, then
// the engine's migrations.

#include <memory>

#include "internal/sqlutil/migrate.h"
#include "syncapi/storage/shared/database.h"

namespace korvalin::syncapi::storage::shared {

Result<std::unique_ptr<storage::Database>> Open(std::unique_ptr<sqlutil::Database> db,
                                                std::shared_ptr<sqlutil::Writer> writer, bool withCounters,
                                                sqlutil::Migrations& migrations,
                                                const config::DatabaseOptions& dbProperties);

// A migration whose steps are each one text, failing as "failed to execute
// upgrade: %w" or "failed to execute downgrade: %w".
void AddTextMigration(sqlutil::Migrations& m, const std::string& name, const char* up, const char* down);

}  // namespace korvalin::syncapi::storage::shared
