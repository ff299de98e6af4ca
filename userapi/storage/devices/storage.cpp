// Opening the store on the engine its connection string names.

#include "userapi/storage/devices/storage.h"

#include "userapi/storage/devices/shared/storage.h"

namespace korvalin::userapi::devices {

// A failed Open is returned to the caller as it is. On success the shared::Database is handed out
// as a pointer to the interface, so callers never depend on the engine chosen here.
Result<std::shared_ptr<Database>> NewDatabase(const config::DatabaseOptions& dbProperties,
                                              const std::string& serverName, DeviceIDGenerator newDeviceID) {
  const tables::Texts& texts = dbProperties.ConnectionString.IsSQLite() ? sqlite3::Texts() : postgres::Texts();
  KV_ASSIGN_OR_RETURN(auto d, shared::Database::Open(dbProperties, texts, serverName, std::move(newDeviceID)));
  return std::shared_ptr<Database>(std::move(d));
}

}  // namespace korvalin::userapi::devices
