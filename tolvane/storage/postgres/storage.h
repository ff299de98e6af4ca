#pragma once
#include <memory>

#include "tolvane/storage/shared/database.h"
#include "tolvane/storage/tables/tables.h"

namespace korvalin::tolvane::postgres {

const tables::Texts& Texts();

// Opens the store on a PostgreSQL connection string; writes run in the
// caller's task.
Result<std::shared_ptr<shared::Database>> NewDatabase(const sqlutil::DatabaseOptions& opts);

}  // namespace korvalin::tolvane::postgres
