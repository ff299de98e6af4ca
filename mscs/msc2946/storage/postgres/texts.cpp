// The spaces store on PostgreSQL.

#include "mscs/msc2946/storage/tables/texts.h"

namespace korvalin::mscs::msc2946::storage::postgres {

// The constraint's name has to be the same in both arguments, because the insert finds the unique
// rule by that name.
const tables::Texts& Texts() {
  static const tables::Texts t =
      tables::MakeTexts("CONSTRAINT msc2946_edges_uniq UNIQUE (source_room_id, dest_room_id, rel_type)",
                        "ON CONSTRAINT msc2946_edges_uniq");
  return t;
}

}  // namespace korvalin::mscs::msc2946::storage::postgres
