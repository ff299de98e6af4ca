#include "syncapi/storage/postgres/storage.h"

#include "syncapi/storage/shared/open.h"
#include "syncapi/storage/tables/texts.h"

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

const tables::Texts& Texts() {
  static const tables::Texts texts{sqlutil::Engine::Postgres, kSequencesUp, kSequencesDown, kSentColumnUp,
                                   kSentColumnDown};
  return texts;
}

Result<std::unique_ptr<storage::Database>> NewDatabase(const config::DatabaseOptions& dbProperties) {
  return shared::OpenEngine(dbProperties, std::make_shared<sqlutil::DummyWriter>(), false, Texts());
}

}  // namespace korvalin::syncapi::storage::postgres
