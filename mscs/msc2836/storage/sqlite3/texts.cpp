// The threads store on SQLite.

#include "mscs/msc2836/storage/tables/texts.h"

namespace korvalin::mscs::msc2836::storage::sqlite3 {

// Built once on the first call and kept until the program ends, so the returned reference stays
// valid for every caller.
const tables::Texts& Texts() {
  static const tables::Texts t = tables::MakeTexts("UNIQUE (parent_event_id, child_event_id, rel_type)",
                                                   "(parent_event_id, child_event_id, rel_type) ");
  return t;
}

}  // namespace korvalin::mscs::msc2836::storage::sqlite3
