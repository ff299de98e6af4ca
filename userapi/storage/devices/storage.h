#pragma once
// The device store: every logged-in device of the local users with its
// access token (kept as its SHA-256 only). One interface over SQLite
// ("file:" connection strings) and PostgreSQL (anything else).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/context.h"
#include "internal/errors.h"
#include "setup/config/config.h"
#include "userapi/api/api.h"

namespace korvalin::userapi::devices {

class Database {
 public:
  virtual ~Database() = default;

  // With a device ID, the user's device of that ID is replaced; without one
  // a fresh ID is drawn. The result carries ID, UserID, AccessToken,
  // SessionID, LastSeenTS (the creation time), LastSeenIP and UserAgent.
  virtual Result<api::Device> CreateDevice(Context ctx, const std::string& localpart,
                                           const std::optional<std::string>& deviceID, const std::string& accessToken,
                                           const std::optional<std::string>& displayName, const std::string& ipAddr,
                                           const std::string& userAgent) = 0;
  // ID, UserID, AccessToken (the one given), SessionID; sqlutil::ErrNoRows
  // for an unknown token.
  virtual Result<api::Device> GetDeviceByAccessToken(Context ctx, const std::string& token) = 0;
  // ID, UserID, DisplayName; sqlutil::ErrNoRows when the user has no such device.
  virtual Result<api::Device> GetDeviceByID(Context ctx, const std::string& localpart, const std::string& deviceID) = 0;
  // ID, UserID, DisplayName of the devices with these IDs, of any user.
  virtual Result<std::vector<api::Device>> GetDevicesByID(Context ctx, const std::vector<std::string>& deviceIDs) = 0;
  // ID, UserID, DisplayName, LastSeenTS, LastSeenIP, UserAgent.
  virtual Result<std::vector<api::Device>> GetDevicesByLocalpart(Context ctx, const std::string& localpart) = 0;
  // Every device of the user but exceptDeviceID (all when it is empty);
  // returns the removed ones as GetDevicesByLocalpart does.
  virtual Result<std::vector<api::Device>> RemoveAllDevices(Context ctx, const std::string& localpart,
                                                            const std::string& exceptDeviceID) = 0;
  virtual Error RemoveDevice(Context ctx, const std::string& deviceID, const std::string& localpart) = 0;
  virtual Error RemoveDevices(Context ctx, const std::string& localpart, const std::vector<std::string>& deviceIDs) = 0;
  // Without a display name the stored one stays as it is.
  virtual Error UpdateDevice(Context ctx, const std::string& localpart, const std::string& deviceID,
                             const std::optional<std::string>& displayName) = 0;
  // Stamps the current time and the address.
  virtual Error UpdateDeviceLastSeen(Context ctx, const std::string& localpart, const std::string& deviceID,
                                     const std::string& ipAddr) = 0;
};

// Draws a device ID; the default takes 6 bytes from the CSPRNG as 8
// characters of unpadded URL-safe base64.
using DeviceIDGenerator = std::function<Result<std::string>()>;
Result<std::string> GenerateDeviceID();

// Opens (and creates or migrates) the store the connection string names.
// newDeviceID replaces the generator (tests).
Result<std::shared_ptr<Database>> NewDatabase(const config::DatabaseOptions& dbProperties,
                                              const std::string& serverName,
                                              DeviceIDGenerator newDeviceID = GenerateDeviceID);

}  // namespace korvalin::userapi::devices
