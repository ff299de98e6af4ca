#include "keyserver/storage/storage.h"

#include "keyserver/storage/postgres/postgres.h"
#include "keyserver/storage/shared/storage.h"
#include "keyserver/storage/sqlite3/sqlite3.h"

namespace korvalin::keyserver::storage {

Result<std::shared_ptr<Database>> NewDatabase(const config::DatabaseOptions& dbProperties) {
  auto d = std::make_shared<shared::Database>();
  KV_ASSIGN_OR_RETURN(d->DB, sqlutil::Open(dbProperties));
  sqlutil::Database* db = d->DB.get();
  const bool isSQLite = dbProperties.ConnectionString.IsSQLite();
  const tables::Texts& texts = isSQLite ? sqlite3::Texts() : postgres::Texts();
  KV_ASSIGN_OR_RETURN(d->OneTimeKeysTable, tables::NewOneTimeKeysTable(db, texts));
  KV_ASSIGN_OR_RETURN(d->DeviceKeysTable, tables::NewDeviceKeysTable(db, texts));
  KV_ASSIGN_OR_RETURN(d->KeyChangesTable, tables::NewKeyChangesTable(db, texts));
  KV_ASSIGN_OR_RETURN(d->StaleDeviceListsTable, tables::NewStaleDeviceListsTable(db, texts));
  if (isSQLite) {
    d->Writer = sqlutil::NewExclusiveWriter();
  } else {
    d->Writer = std::make_shared<sqlutil::DummyWriter>();
  }
  return std::shared_ptr<Database>(std::move(d));
}

}  // namespace korvalin::keyserver::storage
