#pragma once
// The sync database on PostgreSQL: writes in the calling task, positions
// from sequences.

#include <memory>

#include "syncapi/storage/storage.h"

namespace korvalin::syncapi::storage::postgres {

Result<std::unique_ptr<storage::Database>> NewDatabase(const config::DatabaseOptions& dbProperties);

}  // namespace korvalin::syncapi::storage::postgres
