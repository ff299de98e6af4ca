#pragma once
// The sync database on PostgreSQL: writes in the calling task, positions
// from sequences.

#include <memory>

#include "internal/sqlutil/migrate.h"
#include "syncapi/storage/storage.h"

namespace korvalin::syncapi::storage::postgres {

Result<std::unique_ptr<storage::Database>> NewDatabase(const config::DatabaseOptions& dbProperties);

// The migrations, in the order they are registered.
void LoadSequences(sqlutil::Migrations& m);
void LoadSendToDeviceSentColumn(sqlutil::Migrations& m);

}  // namespace korvalin::syncapi::storage::postgres
