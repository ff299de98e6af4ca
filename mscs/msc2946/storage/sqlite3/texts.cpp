// The spaces store on SQLite.

#include "mscs/msc2946/storage/tables/texts.h"

namespace korvalin::mscs::msc2946::storage::sqlite3 {

const tables::Texts& Texts() {
  static const tables::Texts t =
      tables::MakeTexts("UNIQUE (source_room_id, dest_room_id, rel_type)", "(source_room_id, dest_room_id, rel_type)");
  return t;
}

}  // namespace korvalin::mscs::msc2946::storage::sqlite3
