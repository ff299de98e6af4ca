#pragma once
// Building the shared store once an engine has opened its pool: the
// partition offsets, the counters (SQLite), the tables in their order, then
// the engine's migrations.

#include <memory>

#include "internal/sqlutil/migrate.h"
#include "syncapi/storage/shared/database.h"
#include "syncapi/storage/tables/texts.h"

namespace korvalin::syncapi::storage::shared {

Result<std::unique_ptr<storage::Database>> Open(std::unique_ptr<sqlutil::Database> db,
                                                std::shared_ptr<sqlutil::Writer> writer, bool withCounters,
                                                const tables::Texts& texts, sqlutil::Migrations& migrations,
                                                const config::DatabaseOptions& dbProperties);

// Registers the migrations in their order: 20201211125500 "sequences",
// 20210112130000 "sendtodevice_sentcolumn". A failing step returns "failed
// to execute upgrade: %w" or "failed to execute downgrade: %w".
void LoadMigrations(sqlutil::Migrations& m, const tables::Texts& texts);

// Opens the pool, then Open with the engine's writer, counters and
// migrations.
Result<std::unique_ptr<storage::Database>> OpenEngine(const config::DatabaseOptions& dbProperties,
                                                      std::shared_ptr<sqlutil::Writer> writer, bool withCounters,
                                                      const tables::Texts& texts);

}  // namespace korvalin::syncapi::storage::shared
