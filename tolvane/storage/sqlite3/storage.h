#pragma once
#include <memory>

#include "tolvane/storage/shared/database.h"
#include "tolvane/storage/tables/tables.h"

namespace korvalin::tolvane::sqlite3 {

const tables::Texts& Texts();

// Opens the store on a "file:" connection string, with a writer task of
// its own.
Result<std::shared_ptr<shared::Database>> NewDatabase(const sqlutil::DatabaseOptions& opts);

}  // namespace korvalin::tolvane::sqlite3
