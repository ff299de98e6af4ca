// The threads store on PostgreSQL: the insert names no conflict target.

#include "mscs/msc2836/storage/tables/texts.h"

namespace korvalin::mscs::msc2836::storage::postgres {

const tables::Texts& Texts() {
  static const tables::Texts t =
      tables::MakeTexts("CONSTRAINT msc2836_edges_uniq UNIQUE (parent_event_id, child_event_id, rel_type)", "");
  return t;
}

}  // namespace korvalin::mscs::msc2836::storage::postgres
