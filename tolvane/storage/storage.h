#pragma once
// Opening the message log's store from its connection string: "file:…"
// (the scheme in any case) opens SQLite, "postgres://…" or
// "postgresql://…" PostgreSQL; anything else is refused.

#include <memory>
#include <string>

#include "internal/errors.h"
#include "tolvane/tolvane.h"

namespace korvalin::tolvane::storage {

Result<std::shared_ptr<tolvane::Database>> NewDatabase(const std::string& connectionString);

}  // namespace korvalin::tolvane::storage
