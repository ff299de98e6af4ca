#pragma once
// The statement set over "tolvane_topics" and "tolvane_messages". The two
// engines differ only in their schema and in how a new topic NID is chosen,
// so each engine's table set supplies its texts and this runs them.

#include <memory>
#include <string>

#include "internal/sqlutil/sql.h"
#include "tolvane/storage/tables/tables.h"

namespace korvalin::tolvane::shared {

struct TopicsSQL {
  std::string schema;
  std::string selectNextTopicNID;
};

// Executes the schema and prepares the seven statements, in order.
Result<std::unique_ptr<tables::TolvaneTopics>> PrepareTopicsTable(sqlutil::Database* db, const TopicsSQL& sql);

}  // namespace korvalin::tolvane::shared
