#pragma once
// The key store's logic over the four tables of one engine.

#include <memory>

#include "internal/sqlutil/sql.h"
#include "keyserver/storage/storage.h"
#include "keyserver/storage/tables/tables.h"

namespace korvalin::keyserver::storage::shared {

class Database final : public storage::Database {
 public:
  std::unique_ptr<sqlutil::Database> DB;
  std::shared_ptr<sqlutil::Writer> Writer;
  std::unique_ptr<tables::OneTimeKeys> OneTimeKeysTable;
  std::unique_ptr<tables::DeviceKeys> DeviceKeysTable;
  std::unique_ptr<tables::KeyChanges> KeyChangesTable;
  std::unique_ptr<tables::StaleDeviceLists> StaleDeviceListsTable;

  Error ClaimKeys(Context ctx, const std::map<std::string, std::map<std::string, std::string>>& wanted,
                  std::vector<api::OneTimeKeys>& claimed) override;
  Result<std::vector<api::DeviceMessage>> DeviceKeysForUser(Context ctx, const std::string& userID,
                                                            const std::vector<std::string>& deviceIDs) override;
  Error DeviceKeysJSON(Context ctx, std::vector<api::DeviceMessage>& keys) override;
  Result<std::map<std::string, std::string>> ExistingOneTimeKeys(
      Context ctx, const std::string& userID, const std::string& deviceID,
      const std::vector<std::string>& keyIDsWithAlgorithms) override;
  Result<storage::KeyChanges> KeyChanges(Context ctx, int32_t partition, int64_t fromOffset, int64_t toOffset) override;
  Error MarkDeviceListStale(Context ctx, const std::string& userID, bool isStale) override;
  Result<api::OneTimeKeysCount> OneTimeKeysCount(Context ctx, const std::string& userID,
                                                 const std::string& deviceID) override;
  Result<bool> PrevIDsExists(Context ctx, const std::string& userID, const std::vector<int64_t>& prevIDs) override;
  Result<std::vector<std::string>> StaleDeviceLists(Context ctx,
                                                    const std::vector<hollowmere::ServerName>& domains) override;
  Error StoreKeyChange(Context ctx, int32_t partition, int64_t offset, const std::string& userID) override;
  Error StoreLocalDeviceKeys(Context ctx, std::vector<api::DeviceMessage>& keys) override;
  Result<api::OneTimeKeysCount> StoreOneTimeKeys(Context ctx, const api::OneTimeKeys& keys) override;
  Error StoreRemoteDeviceKeys(Context ctx, const std::vector<api::DeviceMessage>& keys,
                              const std::vector<std::string>& clearUserIDs) override;
};

}  // namespace korvalin::keyserver::storage::shared
