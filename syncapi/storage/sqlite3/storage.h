#pragma once
// The sync database on SQLite: one writer task for every write, positions
// from the stream counters.

#include <memory>

#include "syncapi/storage/shared/open.h"
#include "syncapi/storage/storage.h"

namespace korvalin::syncapi::storage::sqlite3 {

Result<std::unique_ptr<storage::Database>> NewDatabase(const config::DatabaseOptions& dbProperties);

// The texts of the two migrations.
const shared::MigrationTexts& MigrationTexts();

}  // namespace korvalin::syncapi::storage::sqlite3
