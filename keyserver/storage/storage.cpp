#include "keyserver/storage/storage.h"

#include "keyserver/storage/postgres/postgres.h"
#include "keyserver/storage/shared/storage.h"
#include "keyserver/storage/sqlite3/sqlite3.h"

namespace korvalin::keyserver::storage {

Result<std::shared_ptr<Database>> NewDatabase(const config::DatabaseOptions& dbProperties) {
  auto d = std::make_shared<shared::Database>();
  KV_ASSIGN_OR_RETURN(d->DB, sqlutil::Open(dbProperties));
  sqlutil::Database* db = d->DB.get();
  if (dbProperties.ConnectionString.IsSQLite()) {
    KV_ASSIGN_OR_RETURN(d->OneTimeKeysTable, sqlite3::NewSqliteOneTimeKeysTable(db));
    KV_ASSIGN_OR_RETURN(d->DeviceKeysTable, sqlite3::NewSqliteDeviceKeysTable(db));
    KV_ASSIGN_OR_RETURN(d->KeyChangesTable, sqlite3::NewSqliteKeyChangesTable(db));
    KV_ASSIGN_OR_RETURN(d->StaleDeviceListsTable, sqlite3::NewSqliteStaleDeviceListsTable(db));
    d->Writer = sqlutil::NewExclusiveWriter();
  } else {
    KV_ASSIGN_OR_RETURN(d->OneTimeKeysTable, postgres::NewPostgresOneTimeKeysTable(db));
    KV_ASSIGN_OR_RETURN(d->DeviceKeysTable, postgres::NewPostgresDeviceKeysTable(db));
    KV_ASSIGN_OR_RETURN(d->KeyChangesTable, postgres::NewPostgresKeyChangesTable(db));
    KV_ASSIGN_OR_RETURN(d->StaleDeviceListsTable, postgres::NewPostgresStaleDeviceListsTable(db));
    d->Writer = std::make_shared<sqlutil::DummyWriter>();
  }
  return std::shared_ptr<Database>(std::move(d));
}

}  // namespace korvalin::keyserver::storage
