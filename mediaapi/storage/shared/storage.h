#pragma once
// The media store's logic over one engine's table texts; the statements
// themselves read the same on both engines.

#include <memory>
#include <string>

#include "internal/sqlutil/sql.h"
#include "mediaapi/storage/storage.h"

namespace korvalin::mediaapi::storage::shared {

// One engine's table texts: each creates its table and unique index.
struct Dialect {
  std::string mediaSchema;
  std::string thumbnailSchema;
};

// The table texts with the engine's type for 64-bit integers.
Dialect MakeDialect(const std::string& bigint);
const Dialect& SQLiteDialect();
const Dialect& PostgresDialect();

// Opens the pool and its writer (one writer task on SQLite), creates the
// tables and prepares the statements; the first failure is returned as it
// is.
Result<std::shared_ptr<Database>> OpenWith(const config::DatabaseOptions& opts, const Dialect& dialect,
                                           std::shared_ptr<clocks::Clock> clock);

}  // namespace korvalin::mediaapi::storage::shared
