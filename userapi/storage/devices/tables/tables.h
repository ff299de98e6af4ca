#pragma once
// The device store's table, device_devices: one row per device, its access
// token kept as a hash. Writes take the transaction the store's writer
// gives (nullptr: the pool); devices come back with user IDs on the
// store's server.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/sqlutil/sql.h"
#include "userapi/api/api.h"
#include "userapi/storage/devices/tables/texts.h"

namespace korvalin::userapi::devices::tables {

// Whose an access token is.
struct TokenOwner {
  int64_t sessionID = 0;
  std::string deviceID;
  std::string localpart;
};

class Devices {
 public:
  virtual ~Devices() = default;
  // The new device's session ID: drawn from the counter on SQLite, returned
  // by the insert on PostgreSQL.
  virtual Result<int64_t> InsertDevice(Context ctx, sqlutil::Txn* txn, const std::string& id,
                                       const std::string& localpart, const std::string& tokenHash, int64_t now,
                                       const std::optional<std::string>& displayName, const std::string& ipAddr,
                                       const std::string& userAgent) = 0;
  virtual Result<TokenOwner> SelectDeviceByToken(Context ctx, const std::string& tokenHash) = 0;
  virtual Result<api::Device> SelectDeviceByID(Context ctx, const std::string& localpart,
                                               const std::string& deviceID) = 0;
  virtual Result<std::vector<api::Device>> SelectDevicesByID(Context ctx,
                                                             const std::vector<std::string>& deviceIDs) = 0;
  virtual Result<std::vector<api::Device>> SelectDevicesByLocalpart(Context ctx, sqlutil::Txn* txn,
                                                                    const std::string& localpart,
                                                                    const std::string& exceptDeviceID) = 0;
  virtual Error UpdateDeviceName(Context ctx, sqlutil::Txn* txn, const std::string& localpart,
                                 const std::string& deviceID, const std::string& displayName) = 0;
  virtual Error UpdateLastSeen(Context ctx, sqlutil::Txn* txn, const std::string& localpart,
                               const std::string& deviceID, int64_t now, const std::string& ipAddr) = 0;
  virtual Error DeleteDevice(Context ctx, sqlutil::Txn* txn, const std::string& deviceID,
                             const std::string& localpart) = 0;
  virtual Error DeleteDevicesByLocalpart(Context ctx, sqlutil::Txn* txn, const std::string& localpart,
                                         const std::string& exceptDeviceID) = 0;
  virtual Error DeleteDevices(Context ctx, sqlutil::Txn* txn, const std::string& localpart,
                              const std::vector<std::string>& deviceIDs) = 0;
};

// Prepares the statements; the schema and its migrations come first, from
// the store.
Result<std::unique_ptr<Devices>> NewDevicesTable(sqlutil::Database* db, const Texts& texts,
                                                 const std::string& serverName);

}  // namespace korvalin::userapi::devices::tables
