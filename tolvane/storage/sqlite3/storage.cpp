#include "tolvane/storage/sqlite3/storage.h"

namespace korvalin::tolvane::sqlite3 {

namespace {

const char* const topicsSchema = R"(
-- The topic table assigns each topic a unique numeric ID.
CREATE TABLE IF NOT EXISTS tolvane_topics (
	topic_name TEXT UNIQUE,
	topic_nid  INTEGER PRIMARY KEY AUTOINCREMENT
);

-- The messages table contains the actual messages.
CREATE TABLE IF NOT EXISTS tolvane_messages (
	topic_nid INTEGER NOT NULL,
	message_offset BLOB NOT NULL,
	message_key BLOB,
	message_value BLOB NOT NULL,
	message_timestamp_ns INTEGER NOT NULL,
	UNIQUE (topic_nid, message_offset)
);
-- message_headers (BLOB) is added by a migration.
)";

const char* const addHeadersUp = "ALTER TABLE tolvane_messages ADD COLUMN message_headers BLOB";
const char* const countHeadersColumn =
    "SELECT COUNT(*) FROM pragma_table_info('tolvane_messages') WHERE name = 'message_headers'";

// Topics are never deleted and every assignment passes through the writer,
// so the count of topics gives the next NID.
const char* const selectNextTopicNIDSQL = "SELECT COUNT(topic_nid)+1 AS topic_nid FROM tolvane_topics";

}  // namespace

const tables::Texts& Texts() {
  static const tables::Texts t{topicsSchema, selectNextTopicNIDSQL, addHeadersUp, countHeadersColumn};
  return t;
}

Result<std::shared_ptr<shared::Database>> NewDatabase(const sqlutil::DatabaseOptions& opts) {
  // The room server's records are 1.5 to 1.7 KB: a 4 KB page holds two of
  // them and stays a fifth empty, an 8 KB page holds five. Larger pages
  // gain little more and write more to the log at every commit.
  sqlutil::DatabaseOptions o = opts;
  if (o.SQLitePageSize == 0) o.SQLitePageSize = kPageSize;
  KV_ASSIGN_OR_RETURN(std::unique_ptr<sqlutil::Database> db, sqlutil::Open(o));
  // The room server's inputs wait for their outputs' store: a writer task
  // would add two thread switches to each of them.
  std::shared_ptr<sqlutil::Writer> writer = std::make_shared<sqlutil::SerialWriter>();
  KV_ASSIGN_OR_RETURN(auto topics, tables::NewTopicsTable(db.get(), opts, Texts()));
  return std::make_shared<shared::Database>(std::move(db), std::move(writer), std::move(topics));
}

}  // namespace korvalin::tolvane::sqlite3
