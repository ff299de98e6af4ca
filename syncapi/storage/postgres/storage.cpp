#include "syncapi/storage/postgres/storage.h"

#include "syncapi/storage/shared/open.h"

namespace korvalin::syncapi::storage::postgres {

namespace {

const char* kSequencesUp =
    "DELETE FROM syncapi_receipts;\n"
    "CREATE SEQUENCE IF NOT EXISTS syncapi_receipt_id;\n"
    "ALTER SEQUENCE syncapi_receipt_id RESTART WITH 1;\n"
    "ALTER TABLE syncapi_receipts ALTER COLUMN id SET DEFAULT nextval('syncapi_receipt_id');";
const char* kSequencesDown =
    "DELETE FROM syncapi_receipts;\n"
    "ALTER TABLE syncapi_receipts ALTER COLUMN id SET DEFAULT nextval('syncapi_stream_id');\n"
    "DROP SEQUENCE IF EXISTS syncapi_receipt_id;";

const char* kSentColumnUp = "ALTER TABLE syncapi_send_to_device DROP COLUMN IF EXISTS sent_by_token;";
const char* kSentColumnDown = "ALTER TABLE syncapi_send_to_device ADD COLUMN IF NOT EXISTS sent_by_token TEXT;";

}  // namespace

void LoadSequences(sqlutil::Migrations& m) {
  shared::AddTextMigration(m, "20201211125500_sequences", kSequencesUp, kSequencesDown);
}

void LoadSendToDeviceSentColumn(sqlutil::Migrations& m) {
  shared::AddTextMigration(m, "20210112130000_sendtodevice_sentcolumn", kSentColumnUp, kSentColumnDown);
}

Result<std::unique_ptr<storage::Database>> NewDatabase(const config::DatabaseOptions& dbProperties) {
  KV_ASSIGN_OR_RETURN(std::unique_ptr<sqlutil::Database> db, sqlutil::Open(dbProperties));
  sqlutil::Migrations m = sqlutil::NewMigrations();
  LoadSequences(m);
  LoadSendToDeviceSentColumn(m);
  return shared::Open(std::move(db), std::make_shared<sqlutil::DummyWriter>(), false, m, dbProperties);
}

}  // namespace korvalin::syncapi::storage::postgres
