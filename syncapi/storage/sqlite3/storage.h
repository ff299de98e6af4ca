#pragma once
// The sync database on SQLite: one writer task for every write, positions
// from the stream counters.

#include <memory>

#include "internal/sqlutil/migrate.h"
#include "syncapi/storage/storage.h"

namespace korvalin::syncapi::storage::sqlite3 {

Result<std::unique_ptr<storage::Database>> NewDatabase(const config::DatabaseOptions& dbProperties);

// The migrations, in the order they are registered.
void LoadSequences(sqlutil::Migrations& m);
void LoadSendToDeviceSentColumn(sqlutil::Migrations& m);

}  // namespace korvalin::syncapi::storage::sqlite3
