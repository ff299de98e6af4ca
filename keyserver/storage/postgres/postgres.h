#pragma once
// The key store's PostgreSQL table set.

#include <memory>

#include "keyserver/storage/tables/tables.h"

namespace korvalin::keyserver::storage::postgres {

const tables::Texts& Texts();

Result<std::unique_ptr<tables::DeviceKeys>> NewPostgresDeviceKeysTable(sqlutil::Database* db);
Result<std::unique_ptr<tables::OneTimeKeys>> NewPostgresOneTimeKeysTable(sqlutil::Database* db);
Result<std::unique_ptr<tables::KeyChanges>> NewPostgresKeyChangesTable(sqlutil::Database* db);
Result<std::unique_ptr<tables::StaleDeviceLists>> NewPostgresStaleDeviceListsTable(sqlutil::Database* db);

}  // namespace korvalin::keyserver::storage::postgres
