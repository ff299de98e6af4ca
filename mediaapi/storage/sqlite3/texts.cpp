// The media tables on SQLite.

#include "mediaapi/storage/tables/texts.h"

namespace korvalin::mediaapi::storage::sqlite3 {

const tables::Texts& Texts() {
  static const tables::Texts t = tables::MakeTexts("INTEGER");
  return t;
}

}  // namespace korvalin::mediaapi::storage::sqlite3
