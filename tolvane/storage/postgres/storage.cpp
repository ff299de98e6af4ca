/*
 * Supplies the PostgreSQL schema, migration and NID statements of the message log, and joins them
 * with an opened connection and a writer into the shared store.
 */
#include "tolvane/storage/postgres/storage.h"

namespace korvalin::tolvane::postgres {

namespace {

// The sequence starts at 1, which leaves 0 free to mean "no NID" in the shared layer. The UNIQUE
// constraint refuses a second message at an offset already taken.
const char* const topicsSchema = R"(
-- The topic table assigns each topic a unique numeric ID.
CREATE SEQUENCE IF NOT EXISTS tolvane_topic_nid_seq;
CREATE TABLE IF NOT EXISTS tolvane_topics (
	topic_name TEXT PRIMARY KEY,
	topic_nid  BIGINT NOT NULL DEFAULT nextval('tolvane_topic_nid_seq')
);

-- The messages table contains the actual messages.
CREATE TABLE IF NOT EXISTS tolvane_messages (
	topic_nid BIGINT NOT NULL,
	message_offset BIGINT NOT NULL,
	message_key BYTEA,
	message_value BYTEA NOT NULL,
	message_timestamp_ns BIGINT NOT NULL,
	UNIQUE (topic_nid, message_offset)
);
-- message_headers (BYTEA) is added by a migration.
)";

const char* const addHeadersUp = "ALTER TABLE tolvane_messages ADD COLUMN message_headers BYTEA";
// Counts 1 once the column exists and 0 before; addHeadersUp itself would fail if run twice.
const char* const countHeadersColumn =
    "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = current_schema() AND "
    "table_name = 'tolvane_messages' AND column_name = 'message_headers'";

// nextval is not undone by a rollback, so NIDs can have gaps but do not repeat.
const char* const selectNextTopicNIDSQL = "SELECT nextval('tolvane_topic_nid_seq') AS topic_nid";

}  // namespace

const tables::Texts& Texts() {
  static const tables::Texts t{topicsSchema, selectNextTopicNIDSQL, addHeadersUp, countHeadersColumn};
  return t;
}

Result<std::shared_ptr<shared::Database>> NewDatabase(const sqlutil::DatabaseOptions& opts) {
  KV_ASSIGN_OR_RETURN(std::unique_ptr<sqlutil::Database> db, sqlutil::Open(opts));
  std::shared_ptr<sqlutil::Writer> writer = std::make_shared<sqlutil::DummyWriter>();
  // Built before db is moved below; the raw pointer stays valid because the move hands over the
  // same object.
  KV_ASSIGN_OR_RETURN(auto topics, tables::NewTopicsTable(db.get(), opts, Texts()));
  return std::make_shared<shared::Database>(std::move(db), std::move(writer), std::move(topics));
}

}  // namespace korvalin::tolvane::postgres
