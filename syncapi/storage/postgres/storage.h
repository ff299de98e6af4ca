#pragma once
// The sync database on PostgreSQL: writes in the calling task, positions
// from sequences.

#include <memory>

#include "syncapi/storage/shared/open.h"
#include "syncapi/storage/storage.h"

namespace korvalin::syncapi::storage::postgres {

Result<std::unique_ptr<storage::Database>> NewDatabase(const config::DatabaseOptions& dbProperties);

// The texts of the two migrations.
const shared::MigrationTexts& MigrationTexts();

}  // namespace korvalin::syncapi::storage::postgres
