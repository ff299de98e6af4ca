#pragma once
// The sync database on SQLite: one writer task for every write, positions
// from the stream counters.

#include <memory>

#include "syncapi/storage/storage.h"

namespace korvalin::syncapi::storage::sqlite3 {

Result<std::unique_ptr<storage::Database>> NewDatabase(const config::DatabaseOptions& dbProperties);

}  // namespace korvalin::syncapi::storage::sqlite3
