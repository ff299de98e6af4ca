#pragma once
// Opens librdkafka, once; each use of the library checks this first.

#include "internal/errors.h"

namespace korvalin::kafka {

Error LoadLibrdkafka();

}  // namespace korvalin::kafka
