#pragma once
// The threads store's logic over one engine's texts.

#include <memory>

#include "mscs/msc2836/storage/storage.h"
#include "mscs/msc2836/storage/tables/texts.h"

namespace korvalin::mscs::msc2836::storage::shared {

// Opens the pool, creates the tables when missing and prepares the
// statements.
Result<std::shared_ptr<Database>> Open(const config::DatabaseOptions& opts, const tables::Texts& texts);

}  // namespace korvalin::mscs::msc2836::storage::shared
