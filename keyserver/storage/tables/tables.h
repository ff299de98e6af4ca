#pragma once
// The key store's four tables as the logic layer sees them, each written
// once over an engine's Texts (sqlite3/, postgres/). A transaction argument
// may be null: the statement then runs on the pool. Errors come back
// without added text.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hollowmere/identifiers.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "internal/sqlutil/sql.h"
#include "keyserver/api/api.h"
#include "keyserver/storage/storage.h"

namespace korvalin::keyserver::storage::tables {

// keyserver_device_keys: the current keys of every known device.
class DeviceKeys {
 public:
  virtual ~DeviceKeys() = default;
  // The user's rows whose stream ID is one of streamIDs.
  virtual Result<int64_t> CountStreamIDsForUser(Context ctx, const std::string& userID,
                                                const std::vector<int64_t>& streamIDs) = 0;
  virtual Error DeleteAllDeviceKeys(Context ctx, sqlutil::Txn* txn, const std::string& userID) = 0;
  // Upserts each element; a new row takes the current time.
  virtual Error InsertDeviceKeys(Context ctx, sqlutil::Txn* txn, const std::vector<api::DeviceMessage>& keys) = 0;
  // The user's devices with non-empty key JSON, only the listed ones when
  // deviceIDs is not empty.
  virtual Result<std::vector<api::DeviceMessage>> SelectBatchDeviceKeys(Context ctx, const std::string& userID,
                                                                        const std::vector<std::string>& deviceIDs) = 0;
  virtual Error SelectDeviceKeysJSON(Context ctx, std::vector<api::DeviceMessage>& keys) = 0;
  // 0 for a user without rows.
  virtual Result<int32_t> SelectMaxStreamIDForUser(Context ctx, sqlutil::Txn* txn, const std::string& userID) = 0;
};

// keyserver_one_time_keys: uploaded one-time keys not yet claimed.
class OneTimeKeys {
 public:
  virtual ~OneTimeKeys() = default;
  virtual Result<api::OneTimeKeysCount> CountOneTimeKeys(Context ctx, const std::string& userID,
                                                         const std::string& deviceID) = 0;
  // Upserts every key and counts the device's keys in the same transaction.
  virtual Result<api::OneTimeKeysCount> InsertOneTimeKeys(Context ctx, sqlutil::Txn* txn,
                                                          const api::OneTimeKeys& keys) = 0;
  // One key of the algorithm, deleted: "<algorithm>:<key ID>" -> JSON;
  // ErrNoRows when the device has none.
  virtual Result<std::map<std::string, std::string>> SelectAndDeleteOneTimeKey(Context ctx, sqlutil::Txn* txn,
                                                                               const std::string& userID,
                                                                               const std::string& deviceID,
                                                                               const std::string& algorithm) = 0;
  virtual Result<std::map<std::string, std::string>> SelectOneTimeKeys(
      Context ctx, const std::string& userID, const std::string& deviceID,
      const std::vector<std::string>& keyIDsWithAlgorithms) = 0;
  // Every key of the device.
  virtual Error DeleteOneTimeKeys(Context ctx, sqlutil::Txn* txn, const std::string& userID,
                                  const std::string& deviceID) = 0;
};

// keyserver_key_changes: the key change log.
class KeyChanges {
 public:
  virtual ~KeyChanges() = default;
  virtual Error InsertKeyChange(Context ctx, int32_t partition, int64_t offset, const std::string& userID) = 0;
  virtual Result<storage::KeyChanges> SelectKeyChanges(Context ctx, int32_t partition, int64_t fromOffset,
                                                       int64_t toOffset) = 0;
};

// keyserver_stale_device_lists: remote users whose device list must be
// fetched again.
class StaleDeviceLists {
 public:
  virtual ~StaleDeviceLists() = default;
  virtual Error InsertStaleDeviceList(Context ctx, const std::string& userID, bool isStale) = 0;
  virtual Result<std::vector<std::string>> SelectUserIDsWithStaleDeviceLists(
      Context ctx, const std::vector<hollowmere::ServerName>& domains) = 0;
};

// The SQL texts of one engine's table set.
struct Texts {
  std::string oneTimeKeysSchema, deviceKeysSchema, keyChangesSchema, staleDeviceListsSchema;

  std::string upsertDeviceKeys, selectDeviceKeys, selectBatchDeviceKeys, selectMaxStreamForUser, deleteAllDeviceKeys;
  // PostgreSQL: a prepared statement over an array. SQLite: a per-call
  // text whose "($2)" takes one placeholder per stream ID.
  std::string countStreamIDsForUser;
  // PostgreSQL only: held in the transaction that hands out a user's
  // stream IDs, so two such transactions for one user run one after the
  // other. Empty for SQLite, whose single writer already does that.
  std::string lockUserStreamIDs;

  std::string upsertKeys, selectKeys, selectKeysCount, selectKeyByAlgorithm, deleteOneTimeKey, deleteDeviceOneTimeKeys;
  // Whether selectKeys filters by an array of key names ($3) and answers
  // "<algorithm>:<key ID>" itself.
  bool selectKeysByName = false;

  std::string upsertKeyChange, selectKeyChanges;

  std::string upsertStaleDeviceList, selectStaleDeviceLists, selectStaleDeviceListsWithDomains;
};

// The texts both engines share; each engine fills in the rest.
Texts CommonTexts();

// The table implementations over one engine's texts; each executes its
// schema and prepares its statements.
Result<std::unique_ptr<DeviceKeys>> NewDeviceKeysTable(sqlutil::Database* db, const Texts& t);
Result<std::unique_ptr<OneTimeKeys>> NewOneTimeKeysTable(sqlutil::Database* db, const Texts& t);
Result<std::unique_ptr<KeyChanges>> NewKeyChangesTable(sqlutil::Database* db, const Texts& t);
Result<std::unique_ptr<StaleDeviceLists>> NewStaleDeviceListsTable(sqlutil::Database* db, const Texts& t);

}  // namespace korvalin::keyserver::storage::tables
