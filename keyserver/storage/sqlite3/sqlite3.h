#pragma once
// The key store's SQLite table set.

#include <memory>

#include "keyserver/storage/tables/tables.h"

namespace korvalin::keyserver::storage::sqlite3 {

const tables::Texts& Texts();

Result<std::unique_ptr<tables::DeviceKeys>> NewSqliteDeviceKeysTable(sqlutil::Database* db);
Result<std::unique_ptr<tables::OneTimeKeys>> NewSqliteOneTimeKeysTable(sqlutil::Database* db);
Result<std::unique_ptr<tables::KeyChanges>> NewSqliteKeyChangesTable(sqlutil::Database* db);
Result<std::unique_ptr<tables::StaleDeviceLists>> NewSqliteStaleDeviceListsTable(sqlutil::Database* db);

}  // namespace korvalin::keyserver::storage::sqlite3
