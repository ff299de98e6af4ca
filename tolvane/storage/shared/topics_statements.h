#pragma once
// The statement set over "tolvane_topics" and "tolvane_messages". The two
// engines differ only in their schema and in how a new topic NID is chosen,
// so each engine's table set supplies its texts and this runs them.

#include <memory>
#include <string>

#include "internal/sqlutil/options.h"
#include "internal/sqlutil/sql.h"
#include "tolvane/storage/tables/tables.h"

namespace korvalin::tolvane::shared {

struct TopicsSQL {
  std::string schema;
  std::string selectNextTopicNID;
  // The migration that adds "message_headers" to "tolvane_messages" (its
  // type differs; dropping it is the same on both engines).
  std::string addHeadersUp;
};

// The version and name of the migration that adds the headers column.
inline constexpr const char* kMessageHeadersMigration = "20261231120000_tolvane_message_headers";

// Executes the schema, runs the migrations and prepares the seven
// statements, in order.
Result<std::unique_ptr<tables::TolvaneTopics>> PrepareTopicsTable(sqlutil::Database* db,
                                                                  const sqlutil::DatabaseOptions& opts,
                                                                  const TopicsSQL& sql);

}  // namespace korvalin::tolvane::shared
