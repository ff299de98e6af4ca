// The media tables on SQLite.

#include "mediaapi/storage/shared/storage.h"

namespace korvalin::mediaapi::storage::shared {

const Dialect& SQLiteDialect() {
  static const Dialect d = MakeDialect("INTEGER");
  return d;
}

}  // namespace korvalin::mediaapi::storage::shared
