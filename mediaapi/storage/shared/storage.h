#pragma once
// The media store's logic over one engine's table texts.

#include <memory>

#include "internal/sqlutil/sql.h"
#include "mediaapi/storage/storage.h"
#include "mediaapi/storage/tables/texts.h"

namespace korvalin::mediaapi::storage::shared {

// Opens the pool and its writer (one writer task on SQLite), creates the
// tables and prepares the statements; the first failure is returned as it
// is.
Result<std::shared_ptr<Database>> OpenWith(const config::DatabaseOptions& opts, const tables::Texts& texts,
                                           std::shared_ptr<clocks::Clock> clock);

}  // namespace korvalin::mediaapi::storage::shared
