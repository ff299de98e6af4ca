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
  // How many "message_headers" columns "tolvane_messages" has (0 or 1).
  std::string countHeadersColumn;
};

// The version and name of the migration that adds the headers column. It
// was recorded as 20261231120000 before each store kept versions of its
// own, a number the device store's session-ID counter also had: such a
// row cannot tell which of the two ran, so this one has a number of its
// own and leaves a column already added alone.
inline constexpr const char* kMessageHeadersMigration = "20270101010000_tolvane_message_headers";

// Executes the schema, runs the migrations and prepares the seven
// statements, in order.
Result<std::unique_ptr<tables::TolvaneTopics>> PrepareTopicsTable(sqlutil::Database* db,
                                                                  const sqlutil::DatabaseOptions& opts,
                                                                  const TopicsSQL& sql);

}  // namespace korvalin::tolvane::shared
