#include "userapi/internal/api.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hollowmere/identifiers.h"
#include "internal/log.h"
#include "internal/sqlutil/sql.h"
#include "userapi/api/username.h"
#include "util/util.h"

namespace korvalin::userapi::internal {

namespace {

constexpr size_t kOpenIDTokenLength = 24;

}  // namespace

std::string FormatKeyErrors(const std::map<std::string, std::map<std::string, keyserver::api::KeyError>>& errs) {
  std::string out = "map[";
  bool firstUser = true;
  for (const auto& [user, devices] : errs) {
    if (!firstUser) out += " ";
    firstUser = false;
    out += user + ":map[";
    bool firstDevice = true;
    for (const auto& [device, err] : devices) {
      if (!firstDevice) out += " ";
      firstDevice = false;
      out += device + ":{Err:" + err.Err + "}";
    }
    out += "]";
  }
  return out + "]";
}

UserInternalAPI::UserInternalAPI(std::shared_ptr<accounts::Database> accountDB,
                                 std::shared_ptr<devices::Database> deviceDB, std::string serverName,
                                 std::vector<config::ApplicationService> appServices,
                                 keyserver::api::KeyInternalAPI* keyAPI)
    : accountDB_(std::move(accountDB)),
      deviceDB_(std::move(deviceDB)),
      serverName_(std::move(serverName)),
      appServices_(std::move(appServices)),
      keyAPI_(keyAPI) {
  if (!accountDB_ || !deviceDB_ || keyAPI_ == nullptr) Log().Fatalf("userapi: built without its stores or key server");
}

Result<std::string> UserInternalAPI::localpartOf(const std::string& userID, const char* what) const {
  KV_ASSIGN_OR_RETURN(hollowmere::SplitIDResult split, hollowmere::SplitID('@', userID));
  if (split.server != serverName_) {
    return Errorf("cannot {} of remote users: got {} want {}", what, split.server, serverName_);
  }
  return split.localpart;
}

Error UserInternalAPI::deviceListUpdate(const std::string& userID, const std::vector<std::string>& deviceIDs) {
  keyserver::api::PerformUploadKeysRequest req;
  req.UserID = userID;
  // No key JSON: the device's keys are gone (or there are none yet).
  for (const auto& id : deviceIDs) req.DeviceKeys.push_back({userID, id, "", std::nullopt});
  keyserver::api::PerformUploadKeysResponse res;
  // Not the request's context: a cancelled request must not stop the notice.
  keyAPI_->PerformUploadKeys(Context::Background(), req, res);
  if (res.Error) return Errorf("Failed to delete device keys: {}", res.Error->Err);
  if (!res.KeyErrors.empty())
    return Errorf("Failed to delete device keys, key errors: {}", FormatKeyErrors(res.KeyErrors));
  return {};
}

Error UserInternalAPI::InputAccountData(Context ctx, const api::InputAccountDataRequest& req,
                                        api::InputAccountDataResponse& res) {
  KV_ASSIGN_OR_RETURN(std::string localpart, localpartOf(req.UserID, "input account data"));
  if (req.DataType.empty()) return NewError("data type must not be empty");
  return accountDB_->SaveAccountData(ctx, localpart, req.RoomID, req.DataType, req.AccountData);
}

Error UserInternalAPI::PerformAccountCreation(Context ctx, const api::PerformAccountCreationRequest& req,
                                              api::PerformAccountCreationResponse& res) {
  if (req.AccountType == api::AccountType::Guest) {
    KV_ASSIGN_OR_RETURN(api::Account acc, accountDB_->CreateGuestAccount(ctx));
    res.AccountCreated = true;
    res.Account = std::make_shared<api::Account>(std::move(acc));
    return {};
  }
  const bool numeric = req.Localpart.empty();
  auto acc = numeric ? accountDB_->CreateNumericAccount(ctx, req.Password, req.AppServiceID)
                     : accountDB_->CreateAccount(ctx, req.Localpart, req.Password, req.AppServiceID);
  if (!acc.ok()) {
    Error err = acc.error();
    if (!Is(err, sqlutil::ErrUserExists)) return err;
    // A drawn number that is taken leaves no requested account to describe.
    if (numeric || req.OnConflict == api::Conflict::Abort) return MakeError<api::ErrorConflict>(err.Message());
    res.AccountCreated = false;
    res.Account = std::make_shared<api::Account>(
        api::Account{"@" + req.Localpart + ":" + serverName_, req.Localpart, serverName_, req.AppServiceID});
    return {};
  }
  if (Error err = accountDB_->SetDisplayName(ctx, acc->Localpart, acc->Localpart)) {
    // The caller answers an error: an account kept here would hold the
    // name against the retry.
    if (Error undo = accountDB_->RemoveAccount(Context::Background(), acc->Localpart)) {
      LoggerFromContext(ctx)
          .WithError(undo)
          .WithField("localpart", acc->Localpart)
          .Error("Failed to remove the account");
    }
    return err;
  }
  res.AccountCreated = true;
  res.Account = std::make_shared<api::Account>(std::move(acc).value());
  return {};
}

Error UserInternalAPI::PerformAccountDeactivation(Context ctx, const api::PerformAccountDeactivationRequest& req,
                                                  api::PerformAccountDeactivationResponse& res) {
  Error err = accountDB_->DeactivateAccount(ctx, req.Localpart);
  res.AccountDeactivated = !err;
  KV_TRY(err);
  // A deactivated account keeps no way in: every device and its token goes.
  api::PerformDeviceDeletionRequest del;
  del.UserID = "@" + req.Localpart + ":" + serverName_;
  api::PerformDeviceDeletionResponse delRes;
  return PerformDeviceDeletion(ctx, del, delRes);
}

Error UserInternalAPI::PerformAccountDeletion(Context ctx, const api::PerformAccountDeletionRequest& req,
                                              api::PerformAccountDeletionResponse&) {
  LoggerFromContext(ctx).WithField("localpart", req.Localpart).Info("PerformAccountDeletion");
  KV_TRY(accountDB_->RemoveAccount(ctx, req.Localpart));
  std::lock_guard<std::mutex> g(accountTypesMu_);
  accountTypes_.erase(req.Localpart);
  return {};
}

Error UserInternalAPI::PerformDeviceCreation(Context ctx, const api::PerformDeviceCreationRequest& req,
                                             api::PerformDeviceCreationResponse& res) {
  LoggerFromContext(ctx)
      .WithField("localpart", req.Localpart)
      .WithField("device_id", req.DeviceID.value_or(""))
      .WithField("display_name", req.DeviceDisplayName.value_or(""))
      .Info("PerformDeviceCreation");
  KV_ASSIGN_OR_RETURN(api::Device dev, deviceDB_->CreateDevice(ctx, req.Localpart, req.DeviceID, req.AccessToken,
                                                               req.DeviceDisplayName, req.IPAddr, req.UserAgent));
  Error err = deviceListUpdate(dev.UserID, {dev.ID});
  if (!err) {
    res.DeviceCreated = true;
    res.Device = std::make_shared<api::Device>(std::move(dev));
    return {};
  }
  // The caller answers an error and gets no token: a device left behind
  // would be one nobody can use, and other users would never hear of it.
  if (Error undo = deviceDB_->RemoveDevice(Context::Background(), dev.ID, req.Localpart)) {
    LoggerFromContext(ctx).WithError(undo).WithField("device_id", dev.ID).Error("Failed to remove the device again");
  }
  return err;
}

Error UserInternalAPI::PerformDeviceDeletion(Context ctx, const api::PerformDeviceDeletionRequest& req,
                                             api::PerformDeviceDeletionResponse& res) {
  LoggerFromContext(ctx)
      .WithField("user_id", req.UserID)
      .WithField("devices", fmt::format("[{}]", fmt::join(req.DeviceIDs, " ")))
      .Info("PerformDeviceDeletion");
  KV_ASSIGN_OR_RETURN(std::string localpart, localpartOf(req.UserID, "PerformDeviceDeletion"));
  std::vector<std::string> deleted;
  if (!req.DeviceIDs.empty()) {
    KV_TRY(deviceDB_->RemoveDevices(ctx, localpart, req.DeviceIDs));
    deleted = req.DeviceIDs;
  } else {
    KV_ASSIGN_OR_RETURN(std::vector<api::Device> removed,
                        deviceDB_->RemoveAllDevices(ctx, localpart, req.ExceptDeviceID));
    for (const auto& d : removed) deleted.push_back(d.ID);
  }
  return deviceListUpdate(req.UserID, deleted);
}

Error UserInternalAPI::PerformDeviceUpdate(Context ctx, const api::PerformDeviceUpdateRequest& req,
                                           api::PerformDeviceUpdateResponse& res) {
  auto split = hollowmere::SplitID('@', req.RequestingUserID);
  if (!split.ok()) {
    LoggerFromContext(ctx).WithError(split.error()).Error("hollowmere.SplitID failed");
    return split.error();
  }
  auto dev = deviceDB_->GetDeviceByID(ctx, split->localpart, req.DeviceID);
  if (!dev.ok()) {
    if (Is(dev.error(), sqlutil::ErrNoRows)) {
      res.DeviceExists = false;
      return {};
    }
    LoggerFromContext(ctx).WithError(dev.error()).Error("deviceDB.GetDeviceByID failed");
    return dev.error();
  }
  res.DeviceExists = true;
  if (dev->UserID != req.RequestingUserID) {
    res.Forbidden = true;
    return {};
  }
  if (Error err = deviceDB_->UpdateDevice(ctx, split->localpart, req.DeviceID, req.DisplayName)) {
    LoggerFromContext(ctx).WithError(err).Error("deviceDB.UpdateDevice failed");
    return err;
  }
  if (req.DisplayName && *req.DisplayName != dev->DisplayName) {
    keyserver::api::PerformUploadKeysRequest up;
    up.UserID = req.RequestingUserID;
    up.DeviceKeys.push_back({dev->UserID, dev->ID, *req.DisplayName, std::nullopt});
    up.OnlyDisplayNameUpdates = true;
    keyserver::api::PerformUploadKeysResponse upRes;
    keyAPI_->PerformUploadKeys(Context::Background(), up, upRes);
    if (upRes.Error) return Errorf("Failed to update device key display name: {}", upRes.Error->Err);
    if (!upRes.KeyErrors.empty()) {
      return Errorf("Failed to update device key display name, key errors: {}", FormatKeyErrors(upRes.KeyErrors));
    }
  }
  return {};
}

Error UserInternalAPI::PerformLastSeenUpdate(Context ctx, const api::PerformLastSeenUpdateRequest& req,
                                             api::PerformLastSeenUpdateResponse& res) {
  auto split = hollowmere::SplitID('@', req.UserID);
  if (!split.ok()) return Errorf("hollowmere.SplitID: {}", split.error());
  if (Error err = deviceDB_->UpdateDeviceLastSeen(ctx, split->localpart, req.DeviceID, req.RemoteAddr)) {
    return Errorf("a.DeviceDB.UpdateDeviceLastSeen: {}", err);
  }
  return {};
}

Error UserInternalAPI::PerformOpenIDTokenCreation(Context ctx, const api::PerformOpenIDTokenCreationRequest& req,
                                                  api::PerformOpenIDTokenCreationResponse& res) {
  std::string token = util::RandomString(kOpenIDTokenLength);
  auto expiry = accountDB_->CreateOpenIDToken(ctx, token, req.UserID);
  // The token comes from here, not from the store, which keeps only its hash.
  res.Token = api::OpenIDToken{token, req.UserID, expiry.value_or(0)};
  return expiry.error();
}

Error UserInternalAPI::PerformPasswordUpdate(Context ctx, const api::PerformPasswordUpdateRequest& req,
                                             api::PerformPasswordUpdateResponse& res) {
  KV_TRY(accountDB_->SetPassword(ctx, req.Localpart, req.Password));
  res.PasswordUpdated = true;
  return {};
}

Error UserInternalAPI::QueryAccessToken(Context ctx, const api::QueryAccessTokenRequest& req,
                                        api::QueryAccessTokenResponse& res) {
  if (!req.AppServiceUserID.empty()) return queryAppServiceToken(ctx, req, res);
  auto dev = deviceDB_->GetDeviceByAccessToken(ctx, req.AccessToken);
  if (!dev.ok()) {
    if (!Is(dev.error(), sqlutil::ErrNoRows)) return dev.error();
    // Not a device's token: a service's own token acts as its sender.
    if (const config::ApplicationService* as = appServiceOf(req.AccessToken)) {
      res.Device = std::make_shared<api::Device>(appServiceDevice(*as, req.AccessToken, as->SenderLocalpart));
    }
    return {};
  }
  res.Device = std::make_shared<api::Device>(std::move(dev).value());
  // A service's bot device holds the service's own token: it acts for the
  // service.
  if (const config::ApplicationService* as = appServiceOf(req.AccessToken)) res.Device->AppserviceID = as->ID;
  KV_ASSIGN_OR_RETURN(res.Device->AccountType, accountTypeOf(ctx, res.Device->UserID));
  return {};
}

Result<api::AccountType> UserInternalAPI::accountTypeOf(Context ctx, const std::string& userID) {
  KV_ASSIGN_OR_RETURN(std::string localpart, localpartOf(userID, "query the account type"));
  {
    std::lock_guard<std::mutex> g(accountTypesMu_);
    if (auto it = accountTypes_.find(localpart); it != accountTypes_.end()) return it->second;
  }
  auto acc = accountDB_->GetAccountByLocalpart(ctx, localpart);
  // A device outliving its account has no rights of a guest's to lose.
  if (!acc.ok() && Is(acc.error(), sqlutil::ErrNoRows)) return api::AccountType::User;
  if (!acc.ok()) return acc.error();
  constexpr size_t kMaxKept = 100'000;  // bounded; refills from the store
  std::lock_guard<std::mutex> g(accountTypesMu_);
  if (accountTypes_.size() >= kMaxKept) accountTypes_.clear();
  accountTypes_[localpart] = acc->AccountType;
  return acc->AccountType;
}

const config::ApplicationService* UserInternalAPI::appServiceOf(const std::string& token) const {
  for (const auto& as : appServices_) {
    if (as.ASToken == token) return &as;
  }
  return nullptr;
}

api::Device UserInternalAPI::appServiceDevice(const config::ApplicationService& as, const std::string& token,
                                              const std::string& localpart) const {
  api::Device dev;
  dev.ID = "AS_Device";
  dev.UserID = "@" + localpart + ":" + serverName_;
  dev.AccessToken = token;
  dev.AppserviceID = as.ID;
  return dev;
}

// A client named a user to act for: only an application service's own token
// may do that, as its sender or for users it registered or whose IDs it
// covers.
Error UserInternalAPI::queryAppServiceToken(Context ctx, const api::QueryAccessTokenRequest& req,
                                            api::QueryAccessTokenResponse& res) {
  const config::ApplicationService* as = appServiceOf(req.AccessToken);
  if (as == nullptr) return {};
  auto localpart = api::ParseUsernameParam(req.AppServiceUserID, serverName_);
  if (!localpart.ok()) {
    res.Err = localpart.error();
    return {};
  }
  if (localpart->empty() || *localpart == as->SenderLocalpart) {
    res.Device = std::make_shared<api::Device>(appServiceDevice(*as, req.AccessToken, as->SenderLocalpart));
    return {};
  }
  api::Device dev = appServiceDevice(*as, req.AccessToken, *localpart);
  auto acc = accountDB_->GetAccountByLocalpart(ctx, *localpart);
  if (acc.ok() && (acc->AppServiceID == as->ID || as->IsInterestedInUserID(dev.UserID))) {
    res.Device = std::make_shared<api::Device>(std::move(dev));
    return {};
  }
  res.Err = MakeError<api::ErrorForbidden>("appservice has not registered this user");
  return {};
}

Error UserInternalAPI::QueryAccountByLocalpart(Context ctx, const api::QueryAccountByLocalpartRequest& req,
                                               api::QueryAccountByLocalpartResponse& res) {
  auto acc = accountDB_->GetAccountByLocalpart(ctx, req.Localpart);
  if (!acc.ok()) {
    if (Is(acc.error(), sqlutil::ErrNoRows)) {
      res.Account.reset();
      return {};
    }
    return acc.error();
  }
  res.Account = std::make_shared<api::Account>(std::move(acc).value());
  return {};
}

Error UserInternalAPI::QueryAccountData(Context ctx, const api::QueryAccountDataRequest& req,
                                        api::QueryAccountDataResponse& res) {
  KV_ASSIGN_OR_RETURN(std::string localpart, localpartOf(req.UserID, "query account data"));
  if (!req.DataType.empty()) {
    auto content = accountDB_->GetAccountDataByType(ctx, localpart, req.RoomID, req.DataType);
    if (!content.ok() && !Is(content.error(), sqlutil::ErrNoRows)) return content.error();
    res.GlobalAccountData.clear();
    res.RoomAccountData.clear();
    if (content.ok()) {
      if (!req.RoomID.empty()) {
        res.RoomAccountData[req.RoomID][req.DataType] = std::move(*content);
      } else {
        res.GlobalAccountData[req.DataType] = std::move(*content);
      }
    }
    return {};
  }
  KV_ASSIGN_OR_RETURN(accounts::AccountData all, accountDB_->GetAccountData(ctx, localpart));
  res.GlobalAccountData = std::move(all.Global);
  res.RoomAccountData = std::move(all.Rooms);
  return {};
}

Error UserInternalAPI::QueryDeviceInfos(Context ctx, const api::QueryDeviceInfosRequest& req,
                                        api::QueryDeviceInfosResponse& res) {
  KV_ASSIGN_OR_RETURN(std::vector<api::Device> devs, deviceDB_->GetDevicesByID(ctx, req.DeviceIDs));
  res.DeviceInfo.clear();
  for (const auto& d : devs) res.DeviceInfo[d.ID] = api::DeviceInfo{d.DisplayName, d.UserID};
  return {};
}

Error UserInternalAPI::QueryDevices(Context ctx, const api::QueryDevicesRequest& req, api::QueryDevicesResponse& res) {
  KV_ASSIGN_OR_RETURN(std::string localpart, localpartOf(req.UserID, "query devices"));
  KV_ASSIGN_OR_RETURN(res.Devices, deviceDB_->GetDevicesByLocalpart(ctx, localpart));
  return {};
}

Error UserInternalAPI::QueryOpenIDToken(Context ctx, const api::QueryOpenIDTokenRequest& req,
                                        api::QueryOpenIDTokenResponse& res) {
  KV_ASSIGN_OR_RETURN(api::OpenIDTokenAttributes attrs, accountDB_->GetOpenIDTokenAttributes(ctx, req.Token));
  res.Sub = attrs.UserID;
  res.ExpiresAtMS = attrs.ExpiresAtMS;
  return {};
}

Error UserInternalAPI::QueryProfile(Context ctx, const api::QueryProfileRequest& req, api::QueryProfileResponse& res) {
  KV_ASSIGN_OR_RETURN(std::string localpart, localpartOf(req.UserID, "query profile"));
  auto prof = accountDB_->GetProfileByLocalpart(ctx, localpart);
  if (!prof.ok()) {
    if (Is(prof.error(), sqlutil::ErrNoRows)) return {};
    return prof.error();
  }
  res.UserExists = true;
  res.DisplayName = prof->DisplayName;
  res.AvatarURL = prof->AvatarURL;
  return {};
}

Error UserInternalAPI::QuerySearchProfiles(Context ctx, const api::QuerySearchProfilesRequest& req,
                                           api::QuerySearchProfilesResponse& res) {
  KV_ASSIGN_OR_RETURN(res.Profiles, accountDB_->SearchProfiles(ctx, req.SearchString, req.Limit));
  return {};
}

Error UserInternalAPI::PerformAvatarURLUpdate(Context ctx, const api::PerformAvatarURLUpdateRequest& req,
                                              api::PerformAvatarURLUpdateResponse&) {
  return accountDB_->SetAvatarURL(ctx, req.Localpart, req.AvatarURL);
}

Error UserInternalAPI::PerformDisplayNameUpdate(Context ctx, const api::PerformDisplayNameUpdateRequest& req,
                                                api::PerformDisplayNameUpdateResponse&) {
  return accountDB_->SetDisplayName(ctx, req.Localpart, req.DisplayName);
}

Error UserInternalAPI::PerformForgetThreePID(Context ctx, const api::PerformForgetThreePIDRequest& req,
                                             api::PerformForgetThreePIDResponse&) {
  return accountDB_->RemoveThreePIDAssociation(ctx, req.ThreePID, req.Medium);
}

Error UserInternalAPI::PerformSaveThreePIDAssociation(Context ctx,
                                                      const api::PerformSaveThreePIDAssociationRequest& req,
                                                      api::PerformSaveThreePIDAssociationResponse& res) {
  Error err = accountDB_->SaveThreePIDAssociation(ctx, req.ThreePID, req.Localpart, req.Medium);
  // A bound pair is an answer, not a failure, so that it reads the same
  // across the internal API call.
  res.InUse = Is(err, accounts::Err3PIDInUse);
  return res.InUse ? Error() : err;
}

Error UserInternalAPI::QueryAccountAvailability(Context ctx, const api::QueryAccountAvailabilityRequest& req,
                                                api::QueryAccountAvailabilityResponse& res) {
  KV_ASSIGN_OR_RETURN(res.Available, accountDB_->CheckAccountAvailability(ctx, req.Localpart));
  return {};
}

Error UserInternalAPI::QueryAccountByPassword(Context ctx, const api::QueryAccountByPasswordRequest& req,
                                              api::QueryAccountByPasswordResponse& res) {
  KV_ASSIGN_OR_RETURN(api::Account account,
                      accountDB_->GetAccountByPassword(ctx, req.Localpart, req.PlaintextPassword));
  res.Account = std::make_shared<api::Account>(std::move(account));
  return {};
}

Error UserInternalAPI::QueryLocalpartForThreePID(Context ctx, const api::QueryLocalpartForThreePIDRequest& req,
                                                 api::QueryLocalpartForThreePIDResponse& res) {
  KV_ASSIGN_OR_RETURN(res.Localpart, accountDB_->GetLocalpartForThreePID(ctx, req.ThreePID, req.Medium));
  return {};
}

Error UserInternalAPI::QueryThreePIDsForLocalpart(Context ctx, const api::QueryThreePIDsForLocalpartRequest& req,
                                                  api::QueryThreePIDsForLocalpartResponse& res) {
  KV_ASSIGN_OR_RETURN(res.ThreePIDs, accountDB_->GetThreePIDsForLocalpart(ctx, req.Localpart));
  return {};
}

}  // namespace korvalin::userapi::internal
