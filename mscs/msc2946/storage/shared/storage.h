#pragma once
// The spaces store's logic over one engine's texts.

#include <memory>

#include "mscs/msc2946/storage/storage.h"
#include "mscs/msc2946/storage/tables/texts.h"

namespace korvalin::mscs::msc2946::storage::shared {

// Opens the pool, creates the table when missing and prepares the
// statements.
Result<std::shared_ptr<Database>> Open(const config::DatabaseOptions& opts, const tables::Texts& texts);

}  // namespace korvalin::mscs::msc2946::storage::shared
