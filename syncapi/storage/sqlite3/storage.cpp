#include "syncapi/storage/sqlite3/storage.h"

#include "syncapi/storage/shared/open.h"
#include "syncapi/storage/tables/texts.h"

namespace korvalin::syncapi::storage::sqlite3 {

namespace {

const char* kSequencesUp =
    "DELETE FROM syncapi_receipts;\n"
    "UPDATE syncapi_stream_id SET stream_id = 1 WHERE stream_name = 'receipt';";
const char* kSequencesDown = "DELETE FROM syncapi_receipts;";

const char* kSentColumnUp = R"(
CREATE TEMPORARY TABLE syncapi_send_to_device_backup(id, user_id, device_id, content);
INSERT INTO syncapi_send_to_device_backup SELECT id, user_id, device_id, content FROM syncapi_send_to_device;
DROP TABLE syncapi_send_to_device;
CREATE TABLE syncapi_send_to_device(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  content TEXT NOT NULL
);
INSERT INTO syncapi_send_to_device SELECT id, user_id, device_id, content FROM syncapi_send_to_device_backup;
DROP TABLE syncapi_send_to_device_backup;
)";
const char* kSentColumnDown = R"(
CREATE TEMPORARY TABLE syncapi_send_to_device_backup(id, user_id, device_id, content);
INSERT INTO syncapi_send_to_device_backup SELECT id, user_id, device_id, content FROM syncapi_send_to_device;
DROP TABLE syncapi_send_to_device;
CREATE TABLE syncapi_send_to_device(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  content TEXT NOT NULL,
  sent_by_token TEXT
);
INSERT INTO syncapi_send_to_device (id, user_id, device_id, content)
  SELECT id, user_id, device_id, content FROM syncapi_send_to_device_backup;
DROP TABLE syncapi_send_to_device_backup;
)";

}  // namespace

const tables::Texts& Texts() {
  static const tables::Texts texts{sqlutil::Engine::SQLite, kSequencesUp, kSequencesDown, kSentColumnUp,
                                   kSentColumnDown};
  return texts;
}

Result<std::unique_ptr<storage::Database>> NewDatabase(const config::DatabaseOptions& dbProperties) {
  return shared::OpenEngine(dbProperties, sqlutil::NewExclusiveWriter(), true, Texts());
}

}  // namespace korvalin::syncapi::storage::sqlite3
