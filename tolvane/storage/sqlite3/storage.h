#pragma once
#include <memory>
#include <string>

#include "tolvane/storage/shared/database.h"

namespace korvalin::tolvane::sqlite3 {

// Opens the store on a SQLite file, with a writer task of its own.
Result<std::shared_ptr<shared::Database>> NewDatabase(const std::string& fileName);

}  // namespace korvalin::tolvane::sqlite3
