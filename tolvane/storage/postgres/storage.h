#pragma once
#include <memory>

#include "tolvane/storage/shared/database.h"

namespace korvalin::tolvane::postgres {

// Opens the store on a PostgreSQL connection string; writes run in the
// caller's task.
Result<std::shared_ptr<shared::Database>> NewDatabase(const sqlutil::DatabaseOptions& opts);

}  // namespace korvalin::tolvane::postgres
