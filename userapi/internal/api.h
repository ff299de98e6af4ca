#pragma once
// The user API over the account store, the device store and the key
// server, which hears of every device created, deleted or renamed. Holds no
// state of its own; every operation runs in the caller's task.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "keyserver/api/api.h"
#include "setup/config/appservice.h"
#include "userapi/api/api.h"
#include "userapi/storage/accounts/storage.h"
#include "userapi/storage/devices/storage.h"

namespace korvalin::userapi::internal {

class UserInternalAPI final : public api::UserInternalAPI {
 public:
  // The stores and the key server are required; the key server must
  // outlive this.
  UserInternalAPI(std::shared_ptr<accounts::Database> accountDB, std::shared_ptr<devices::Database> deviceDB,
                  std::string serverName, std::vector<config::ApplicationService> appServices,
                  keyserver::api::KeyInternalAPI* keyAPI);

  Error InputAccountData(Context ctx, const api::InputAccountDataRequest& req,
                         api::InputAccountDataResponse& res) override;
  Error PerformAccountCreation(Context ctx, const api::PerformAccountCreationRequest& req,
                               api::PerformAccountCreationResponse& res) override;
  Error PerformAccountDeactivation(Context ctx, const api::PerformAccountDeactivationRequest& req,
                                   api::PerformAccountDeactivationResponse& res) override;
  Error PerformAccountDeletion(Context ctx, const api::PerformAccountDeletionRequest& req,
                               api::PerformAccountDeletionResponse& res) override;
  Error PerformDeviceCreation(Context ctx, const api::PerformDeviceCreationRequest& req,
                              api::PerformDeviceCreationResponse& res) override;
  Error PerformDeviceDeletion(Context ctx, const api::PerformDeviceDeletionRequest& req,
                              api::PerformDeviceDeletionResponse& res) override;
  Error PerformDeviceUpdate(Context ctx, const api::PerformDeviceUpdateRequest& req,
                            api::PerformDeviceUpdateResponse& res) override;
  Error PerformLastSeenUpdate(Context ctx, const api::PerformLastSeenUpdateRequest& req,
                              api::PerformLastSeenUpdateResponse& res) override;
  Error PerformOpenIDTokenCreation(Context ctx, const api::PerformOpenIDTokenCreationRequest& req,
                                   api::PerformOpenIDTokenCreationResponse& res) override;
  Error PerformPasswordUpdate(Context ctx, const api::PerformPasswordUpdateRequest& req,
                              api::PerformPasswordUpdateResponse& res) override;
  Error QueryAccessToken(Context ctx, const api::QueryAccessTokenRequest& req,
                         api::QueryAccessTokenResponse& res) override;
  Error QueryAccountByLocalpart(Context ctx, const api::QueryAccountByLocalpartRequest& req,
                                api::QueryAccountByLocalpartResponse& res) override;
  Error QueryAccountData(Context ctx, const api::QueryAccountDataRequest& req,
                         api::QueryAccountDataResponse& res) override;
  Error QueryDeviceInfos(Context ctx, const api::QueryDeviceInfosRequest& req,
                         api::QueryDeviceInfosResponse& res) override;
  Error QueryDevices(Context ctx, const api::QueryDevicesRequest& req, api::QueryDevicesResponse& res) override;
  Error QueryOpenIDToken(Context ctx, const api::QueryOpenIDTokenRequest& req,
                         api::QueryOpenIDTokenResponse& res) override;
  Error QueryProfile(Context ctx, const api::QueryProfileRequest& req, api::QueryProfileResponse& res) override;
  Error QuerySearchProfiles(Context ctx, const api::QuerySearchProfilesRequest& req,
                            api::QuerySearchProfilesResponse& res) override;
  Error PerformAvatarURLUpdate(Context ctx, const api::PerformAvatarURLUpdateRequest& req,
                               api::PerformAvatarURLUpdateResponse& res) override;
  Error PerformDisplayNameUpdate(Context ctx, const api::PerformDisplayNameUpdateRequest& req,
                                 api::PerformDisplayNameUpdateResponse& res) override;
  Error PerformForgetThreePID(Context ctx, const api::PerformForgetThreePIDRequest& req,
                              api::PerformForgetThreePIDResponse& res) override;
  Error PerformSaveThreePIDAssociation(Context ctx, const api::PerformSaveThreePIDAssociationRequest& req,
                                       api::PerformSaveThreePIDAssociationResponse& res) override;
  Error QueryAccountAvailability(Context ctx, const api::QueryAccountAvailabilityRequest& req,
                                 api::QueryAccountAvailabilityResponse& res) override;
  Error QueryAccountByPassword(Context ctx, const api::QueryAccountByPasswordRequest& req,
                               api::QueryAccountByPasswordResponse& res) override;
  Error QueryLocalpartForThreePID(Context ctx, const api::QueryLocalpartForThreePIDRequest& req,
                                  api::QueryLocalpartForThreePIDResponse& res) override;
  Error QueryThreePIDsForLocalpart(Context ctx, const api::QueryThreePIDsForLocalpartRequest& req,
                                   api::QueryThreePIDsForLocalpartResponse& res) override;

 private:
  // The localpart of a user of this server; what names the operation in
  // the refusal of a remote user.
  Result<std::string> localpartOf(const std::string& userID, const char* what) const;
  // Uploads an empty key entry per device so that device lists follow (the
  // same error texts for creation and deletion).
  Error deviceListUpdate(const std::string& userID, const std::vector<std::string>& deviceIDs);
  Error queryAppServiceToken(Context ctx, const api::QueryAccessTokenRequest& req, api::QueryAccessTokenResponse& res);
  // The registration whose own token this is, or null.
  const config::ApplicationService* appServiceOf(const std::string& token) const;
  // The device a service acts through as the local user of localpart.
  api::Device appServiceDevice(const config::ApplicationService& as, const std::string& token,
                               const std::string& localpart) const;

  // The type of a local user's account. It never changes, so it is kept
  // once read: every authenticated request asks.
  Result<api::AccountType> accountTypeOf(Context ctx, const std::string& userID);

  const std::shared_ptr<accounts::Database> accountDB_;
  const std::shared_ptr<devices::Database> deviceDB_;
  const std::string serverName_;
  const std::vector<config::ApplicationService> appServices_;
  keyserver::api::KeyInternalAPI* const keyAPI_;
  std::mutex accountTypesMu_;
  std::unordered_map<std::string, api::AccountType> accountTypes_;  // by localpart
};

// The key server's per-device errors as "map[user:map[device:{Err:text}]]".
std::string FormatKeyErrors(const std::map<std::string, std::map<std::string, keyserver::api::KeyError>>& errs);

}  // namespace korvalin::userapi::internal
