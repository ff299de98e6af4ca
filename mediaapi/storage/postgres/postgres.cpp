// The media tables on PostgreSQL.

#include "mediaapi/storage/shared/storage.h"

namespace korvalin::mediaapi::storage::shared {

const Dialect& PostgresDialect() {
  static const Dialect d = MakeDialect("BIGINT");
  return d;
}

}  // namespace korvalin::mediaapi::storage::shared
