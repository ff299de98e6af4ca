#pragma once
// What the engines' schema migrations of the room server database share.

#include <cstdint>

#include "internal/context.h"
#include "internal/errors.h"
#include "internal/sqlutil/sql.h"

namespace korvalin::roomserver::storage::shared {

// The state-blocks refactor's last check: no event and no room may still
// name an old snapshot (a NID below boundary, other than 0).
Error CheckStateSnapshotsConverted(Context ctx, sqlutil::Txn* tx, int64_t boundary);

}  // namespace korvalin::roomserver::storage::shared
