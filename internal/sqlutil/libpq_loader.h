#pragma once
// Opens libpq, once; a PostgreSQL connection checks this first.

#include "internal/errors.h"

namespace korvalin::sqlutil::detail {

Error LoadLibpq();

}  // namespace korvalin::sqlutil::detail
