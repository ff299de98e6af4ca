#include "keyserver/storage/shared/storage.h"

#include <set>

namespace korvalin::keyserver::storage::shared {

Error Database::ClaimKeys(Context ctx, const std::map<std::string, std::map<std::string, std::string>>& wanted,
                          std::vector<api::OneTimeKeys>& claimed) {
  std::vector<api::OneTimeKeys> found;
  Error err = Writer->Do(DB.get(), nullptr, [&](sqlutil::Txn* txn) -> Error {
    for (const auto& [userID, devices] : wanted) {
      for (const auto& [deviceID, algorithm] : devices) {
        auto key = OneTimeKeysTable->SelectAndDeleteOneTimeKey(ctx, txn, userID, deviceID, algorithm);
        if (!key.ok() && Is(key.error(), sqlutil::ErrNoRows)) continue;  // the device has none: nothing claimed
        KV_TRY(key.error());
        found.push_back(api::OneTimeKeys{userID, deviceID, std::move(*key)});
      }
    }
    return {};
  });
  claimed.insert(claimed.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return err;
}

Result<std::vector<api::DeviceMessage>> Database::DeviceKeysForUser(Context ctx, const std::string& userID,
                                                                    const std::vector<std::string>& deviceIDs) {
  return DeviceKeysTable->SelectBatchDeviceKeys(ctx, userID, deviceIDs);
}

Error Database::DeviceKeysJSON(Context ctx, std::vector<api::DeviceMessage>& keys) {
  return DeviceKeysTable->SelectDeviceKeysJSON(ctx, keys);
}

Result<std::map<std::string, std::string>> Database::ExistingOneTimeKeys(
    Context ctx, const std::string& userID, const std::string& deviceID,
    const std::vector<std::string>& keyIDsWithAlgorithms) {
  return OneTimeKeysTable->SelectOneTimeKeys(ctx, userID, deviceID, keyIDsWithAlgorithms);
}

Result<storage::KeyChanges> Database::KeyChanges(Context ctx, int32_t partition, int64_t fromOffset, int64_t toOffset) {
  return KeyChangesTable->SelectKeyChanges(ctx, partition, fromOffset, toOffset);
}

Error Database::MarkDeviceListStale(Context ctx, const std::string& userID, bool isStale) {
  return Writer->Do(nullptr, nullptr, [&](sqlutil::Txn*) -> Error {
    return StaleDeviceListsTable->InsertStaleDeviceList(ctx, userID, isStale);
  });
}

Result<api::OneTimeKeysCount> Database::OneTimeKeysCount(Context ctx, const std::string& userID,
                                                         const std::string& deviceID) {
  return OneTimeKeysTable->CountOneTimeKeys(ctx, userID, deviceID);
}

Result<bool> Database::PrevIDsExists(Context ctx, const std::string& userID, const std::vector<int64_t>& prevIDs) {
  KV_ASSIGN_OR_RETURN(int64_t count, DeviceKeysTable->CountStreamIDsForUser(ctx, userID, prevIDs));
  return count == static_cast<int64_t>(prevIDs.size());
}

Result<std::vector<std::string>> Database::StaleDeviceLists(Context ctx,
                                                            const std::vector<hollowmere::ServerName>& domains) {
  return StaleDeviceListsTable->SelectUserIDsWithStaleDeviceLists(ctx, domains);
}

Error Database::StoreKeyChange(Context ctx, int32_t partition, int64_t offset, const std::string& userID) {
  return Writer->Do(nullptr, nullptr, [&](sqlutil::Txn*) -> Error {
    return KeyChangesTable->InsertKeyChange(ctx, partition, offset, userID);
  });
}

Error Database::StoreLocalDeviceKeys(Context ctx, std::vector<api::DeviceMessage>& keys) {
  // Sorted, so that PostgreSQL transactions lock users in one order.
  std::set<std::string> userIDs;
  for (const auto& k : keys) userIDs.insert(k.UserID);
  return Writer->Do(DB.get(), nullptr, [&](sqlutil::Txn* txn) -> Error {
    std::map<std::string, int64_t> next;
    for (const auto& userID : userIDs) {
      KV_ASSIGN_OR_RETURN(int32_t highest, DeviceKeysTable->SelectMaxStreamIDForUser(ctx, txn, userID));
      next[userID] = highest;
    }
    for (auto& k : keys) {
      k.StreamID = ++next[k.UserID];
      if (!k.HasKeys()) KV_TRY(OneTimeKeysTable->DeleteOneTimeKeys(ctx, txn, k.UserID, k.DeviceID));
    }
    return DeviceKeysTable->InsertDeviceKeys(ctx, txn, keys);
  });
}

Result<api::OneTimeKeysCount> Database::StoreOneTimeKeys(Context ctx, const api::OneTimeKeys& keys) {
  api::OneTimeKeysCount counts;
  KV_TRY(Writer->Do(DB.get(), nullptr, [&](sqlutil::Txn* txn) -> Error {
    KV_ASSIGN_OR_RETURN(counts, OneTimeKeysTable->InsertOneTimeKeys(ctx, txn, keys));
    return {};
  }));
  return counts;
}

Error Database::StoreRemoteDeviceKeys(Context ctx, const std::vector<api::DeviceMessage>& keys,
                                      const std::vector<std::string>& clearUserIDs) {
  return Writer->Do(DB.get(), nullptr, [&](sqlutil::Txn* txn) -> Error {
    for (const auto& userID : clearUserIDs) KV_TRY(DeviceKeysTable->DeleteAllDeviceKeys(ctx, txn, userID));
    return DeviceKeysTable->InsertDeviceKeys(ctx, txn, keys);
  });
}

}  // namespace korvalin::keyserver::storage::shared
