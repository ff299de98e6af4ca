#pragma once
// The key server's store: device keys of local and remote devices with the
// stream ID of their latest change, unclaimed one-time keys, the key change
// log ((partition, offset) of each key change message -> its user) and the
// staleness of remote users' device lists. SQLite for "file:" connection
// strings, PostgreSQL for anything else. Not found is never an error here.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hollowmere/identifiers.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "keyserver/api/api.h"
#include "setup/config/config.h"

namespace korvalin::keyserver::storage {

// What the remote device list updater needs of the store.
class DeviceListUpdaterDatabase {
 public:
  virtual ~DeviceListUpdaterDatabase() = default;

  // Fills each element, by user and device, with the stored key JSON
  // (present, possibly empty), stream ID and, when stored, display name. A
  // device without a row gets empty key JSON and stream ID 0.
  virtual Error DeviceKeysJSON(Context ctx, std::vector<api::DeviceMessage>& keys) = 0;
  // Sets the user's stale flag, making the user's row when missing.
  virtual Error MarkDeviceListStale(Context ctx, const std::string& userID, bool isStale) = 0;
  // Whether the user's stored devices with one of these stream IDs number
  // exactly as many as the list has entries (a device counts once per
  // matching row; an empty list gives true).
  virtual Result<bool> PrevIDsExists(Context ctx, const std::string& userID, const std::vector<int64_t>& prevIDs) = 0;
  // The users whose lists are stale; with servers, only theirs, server by
  // server in list order.
  virtual Result<std::vector<std::string>> StaleDeviceLists(Context ctx,
                                                            const std::vector<hollowmere::ServerName>& domains) = 0;
  // In one transaction: removes every device of clearUserIDs, then writes
  // keys with the stream IDs they carry.
  virtual Error StoreRemoteDeviceKeys(Context ctx, const std::vector<api::DeviceMessage>& keys,
                                      const std::vector<std::string>& clearUserIDs) = 0;
};

struct KeyChanges {
  std::vector<std::string> UserIDs;  // each once
  int64_t LatestOffset = 0;
};

class Database : public DeviceListUpdaterDatabase {
 public:
  // In one transaction takes, for every user, device and algorithm, one
  // stored key: deleted and appended to claimed. A device without a key of
  // the algorithm adds nothing. On failure nothing is deleted and claimed
  // holds what was found before it.
  virtual Error ClaimKeys(Context ctx, const std::map<std::string, std::map<std::string, std::string>>& wanted,
                          std::vector<api::OneTimeKeys>& claimed) = 0;
  // The user's stored devices with non-empty key JSON; only the listed ones
  // when deviceIDs is not empty.
  virtual Result<std::vector<api::DeviceMessage>> DeviceKeysForUser(Context ctx, const std::string& userID,
                                                                    const std::vector<std::string>& deviceIDs) = 0;
  // Of the key names ("<algorithm>:<key ID>") asked, those stored for the
  // device, with their JSON.
  virtual Result<std::map<std::string, std::string>> ExistingOneTimeKeys(
      Context ctx, const std::string& userID, const std::string& deviceID,
      const std::vector<std::string>& keyIDsWithAlgorithms) = 0;
  // The users with a change logged at fromOffset < offset <= toOffset (-1:
  // no upper bound) and the highest such offset (fromOffset when none).
  virtual Result<storage::KeyChanges> KeyChanges(Context ctx, int32_t partition, int64_t fromOffset,
                                                 int64_t toOffset) = 0;
  // Counts of the device's one-time keys per algorithm.
  virtual Result<api::OneTimeKeysCount> OneTimeKeysCount(Context ctx, const std::string& userID,
                                                         const std::string& deviceID) = 0;
  // Records that the key change message at partition and offset was
  // about userID (overwriting an earlier entry there).
  virtual Error StoreKeyChange(Context ctx, int32_t partition, int64_t offset, const std::string& userID) = 0;
  // Stores local keys in one transaction, each with its user's next stream
  // ID, written back into keys in list order. A device stored without key
  // JSON (new or deleted) loses its one-time keys in the same transaction:
  // they belonged to an Olm account that is gone.
  virtual Error StoreLocalDeviceKeys(Context ctx, std::vector<api::DeviceMessage>& keys) = 0;
  // Stores the device's one-time keys in one transaction and returns its
  // counts after the store.
  virtual Result<api::OneTimeKeysCount> StoreOneTimeKeys(Context ctx, const api::OneTimeKeys& keys) = 0;
};

// Opens the store: the tables (one-time keys, device keys, key change log,
// stale device lists) are made when missing. The first failure is returned.
Result<std::shared_ptr<Database>> NewDatabase(const config::DatabaseOptions& dbProperties);

}  // namespace korvalin::keyserver::storage
