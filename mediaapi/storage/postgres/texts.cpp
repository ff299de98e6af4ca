// The media tables on PostgreSQL.

#include "mediaapi/storage/tables/texts.h"

namespace korvalin::mediaapi::storage::postgres {

const tables::Texts& Texts() {
  static const tables::Texts t = tables::MakeTexts("BIGINT");
  return t;
}

}  // namespace korvalin::mediaapi::storage::postgres
