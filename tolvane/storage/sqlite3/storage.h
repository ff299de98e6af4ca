#pragma once
#include <memory>

#include "tolvane/storage/shared/database.h"
#include "tolvane/storage/tables/tables.h"

namespace korvalin::tolvane::sqlite3 {

const tables::Texts& Texts();

// The page size of a store file made new when its options leave it at 0.
inline constexpr int kPageSize = 8192;

// Opens the store on a "file:" connection string, with a writer task of
// its own. A file made here gets kPageSize unless opts ask for another.
Result<std::shared_ptr<shared::Database>> NewDatabase(const sqlutil::DatabaseOptions& opts);

}  // namespace korvalin::tolvane::sqlite3
