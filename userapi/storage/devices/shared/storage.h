#pragma once
// The device store's logic over one engine's statement texts.

#include <memory>
#include <string>

#include "internal/sqlutil/migrate.h"
#include "internal/sqlutil/sql.h"
#include "userapi/storage/devices/shared/tokencache.h"
#include "userapi/storage/devices/storage.h"
#include "userapi/storage/devices/tables/tables.h"

namespace korvalin::userapi::devices::shared {

inline constexpr const char* kLastSeenTSIPMigration = "20201001204705_last_seen_ts_ip";
// Session IDs from a counter that never goes back (SQLite; PostgreSQL's
// sequence already does so). It was recorded as 20261231120000 before each
// store kept versions of its own, a number the message log's headers
// migration also had: such a row cannot tell which of the two ran, so
// this one has a number of its own and copes with a counter already made.
inline constexpr const char* kSessionIDCounterMigration = "20270101010100_session_id_counter";

class Database final : public devices::Database {
 public:
  static Result<std::shared_ptr<Database>> Open(const config::DatabaseOptions& opts, const tables::Texts& texts,
                                                const std::string& serverName, DeviceIDGenerator newDeviceID);

  Result<api::Device> CreateDevice(Context ctx, const std::string& localpart,
                                   const std::optional<std::string>& deviceID, const std::string& accessToken,
                                   const std::optional<std::string>& displayName, const std::string& ipAddr,
                                   const std::string& userAgent) override;
  Result<api::Device> GetDeviceByAccessToken(Context ctx, const std::string& token) override;
  Result<api::Device> GetDeviceByID(Context ctx, const std::string& localpart, const std::string& deviceID) override;
  Result<std::vector<api::Device>> GetDevicesByID(Context ctx, const std::vector<std::string>& deviceIDs) override;
  Result<std::vector<api::Device>> GetDevicesByLocalpart(Context ctx, const std::string& localpart) override;
  Result<std::vector<api::Device>> RemoveAllDevices(Context ctx, const std::string& localpart,
                                                    const std::string& exceptDeviceID) override;
  Error RemoveDevice(Context ctx, const std::string& deviceID, const std::string& localpart) override;
  Error RemoveDevices(Context ctx, const std::string& localpart, const std::vector<std::string>& deviceIDs) override;
  Error UpdateDevice(Context ctx, const std::string& localpart, const std::string& deviceID,
                     const std::optional<std::string>& displayName) override;
  Error UpdateDeviceLastSeen(Context ctx, const std::string& localpart, const std::string& deviceID,
                             const std::string& ipAddr) override;

 private:
  Database() = default;
  std::string userID(const std::string& localpart) const { return "@" + localpart + ":" + serverName_; }
  Result<api::Device> insertDevice(Context ctx, sqlutil::Txn* txn, const std::string& id, const std::string& localpart,
                                   const std::string& accessToken, const std::optional<std::string>& displayName,
                                   const std::string& ipAddr, const std::string& userAgent);
  // A write that removes or replaces devices: lookups kept in memory are
  // dropped once it has ended.
  Error removing(const sqlutil::WriterFunc& write);

  bool sqlite_ = false;
  std::unique_ptr<sqlutil::Database> db_;
  std::shared_ptr<sqlutil::Writer> writer_;
  std::string serverName_;
  DeviceIDGenerator newDeviceID_;
  // This store is the only writer of its table, so its own removals are
  // all the cache has to follow.
  TokenCache tokens_;
  std::unique_ptr<tables::Devices> devices_;
};

}  // namespace korvalin::userapi::devices::shared
