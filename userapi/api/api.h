#pragma once
// The user API: local accounts, passwords, profiles, account data, devices
// with their access tokens, and OpenID tokens. Other components call it
// in-process through UserInternalAPI; the records have no JSON names of
// their own (where they travel as JSON the keys are the field names).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/context.h"
#include "internal/errors.h"
#include "internal/httputil/interfaces.h"

namespace korvalin::userapi::api {

// One logged-in device, and the identity of an authenticated request.
struct Device {
  std::string ID;  // unique per user only; "AS_Device" for an application service's own token
  std::string UserID;
  std::string AccessToken;
  int64_t SessionID = 0;
  std::string DisplayName;
  int64_t LastSeenTS = 0;
  std::string LastSeenIP;
  std::string UserAgent;
  std::string AppserviceID;  // empty for ordinary devices
};

struct Account {
  std::string UserID;  // "@localpart:server"
  std::string Localpart;
  std::string ServerName;
  std::string AppServiceID;  // empty when no application service owns it
};

// JSON keys "local_part", "display_name", "avatar_url".
struct Profile {
  std::string Localpart;
  std::string DisplayName;
  std::string AvatarURL;
};

// JSON keys "address", "medium".
struct ThreePID {
  std::string Address;
  std::string Medium;
};

struct OpenIDToken {
  std::string Token;
  std::string UserID;
  int64_t ExpiresAtMS = 0;
};

struct OpenIDTokenAttributes {
  std::string UserID;
  int64_t ExpiresAtMS = 0;
};

enum class AccountType : int { User = 1, Guest = 2 };

// What account creation does when the localpart is taken.
enum class Conflict : int {
  Update = 1,  // carry on and describe the existing account
  Abort = 2,   // fail with ErrorConflict
};

// "Forbidden: <message>". The same type the access-token check looks for.
using ErrorForbidden = httputil::ErrorForbidden;

// "Conflict: <message>".
class ErrorConflict final : public ErrorInfo {
 public:
  explicit ErrorConflict(std::string message) : message(std::move(message)) {}
  std::string Message() const override { return "Conflict: " + message; }
  std::string message;
};

// Raw JSON content, stored and returned unchanged.
using RawJSON = std::string;

struct InputAccountDataRequest {
  std::string UserID;
  std::string RoomID;  // empty for global data
  std::string DataType;
  RawJSON AccountData;
};
struct InputAccountDataResponse {};

struct PerformAccountCreationRequest {
  api::AccountType AccountType = api::AccountType::User;
  // Empty: the store draws the next numeric localpart as it creates the
  // account (always so for guests).
  std::string Localpart;
  std::string AppServiceID;
  std::string Password;
  Conflict OnConflict = Conflict::Update;
};
struct PerformAccountCreationResponse {
  bool AccountCreated = false;
  std::shared_ptr<api::Account> Account;
};

struct PerformAccountDeactivationRequest {
  std::string Localpart;
};
struct PerformAccountDeactivationResponse {
  bool AccountDeactivated = false;
};

struct PerformDeviceCreationRequest {
  std::string Localpart;
  std::string AccessToken;
  std::optional<std::string> DeviceID;
  std::optional<std::string> DeviceDisplayName;
  std::string IPAddr;
  std::string UserAgent;
};
struct PerformDeviceCreationResponse {
  bool DeviceCreated = false;
  std::shared_ptr<api::Device> Device;
};

struct PerformDeviceDeletionRequest {
  std::string UserID;
  std::vector<std::string> DeviceIDs;  // empty: every device but ExceptDeviceID
  std::string ExceptDeviceID;
};
struct PerformDeviceDeletionResponse {};

struct PerformDeviceUpdateRequest {
  std::string RequestingUserID;
  std::string DeviceID;
  std::optional<std::string> DisplayName;
};
struct PerformDeviceUpdateResponse {
  bool DeviceExists = false;
  bool Forbidden = false;
};

struct PerformLastSeenUpdateRequest {
  std::string UserID;
  std::string DeviceID;
  std::string RemoteAddr;
};
struct PerformLastSeenUpdateResponse {};

struct PerformOpenIDTokenCreationRequest {
  std::string UserID;
};
struct PerformOpenIDTokenCreationResponse {
  OpenIDToken Token;
};

struct PerformPasswordUpdateRequest {
  std::string Localpart;
  std::string Password;
};
struct PerformPasswordUpdateResponse {
  bool PasswordUpdated = false;
  std::shared_ptr<api::Account> Account;  // never filled
};

struct QueryAccessTokenRequest {
  std::string AccessToken;
  std::string AppServiceUserID;  // the "user_id" an application service acts for
};
struct QueryAccessTokenResponse {
  std::shared_ptr<api::Device> Device;  // absent for an unknown token
  Error Err;                            // a refusal (ErrorForbidden, username errors)
};

// The local account of a localpart, whatever its state.
struct QueryAccountByLocalpartRequest {
  std::string Localpart;
};
struct QueryAccountByLocalpartResponse {
  std::shared_ptr<api::Account> Account;  // absent when there is none
};

struct QueryAccountDataRequest {
  std::string UserID;
  std::string RoomID;
  std::string DataType;
};
struct QueryAccountDataResponse {
  std::map<std::string, RawJSON> GlobalAccountData;                         // type -> content
  std::map<std::string, std::map<std::string, RawJSON>> RoomAccountData;  // room -> type -> content
};

struct DeviceInfo {
  std::string DisplayName;
  std::string UserID;
};
struct QueryDeviceInfosRequest {
  std::vector<std::string> DeviceIDs;
};
struct QueryDeviceInfosResponse {
  std::map<std::string, api::DeviceInfo> DeviceInfo;  // device ID -> info
};

struct QueryDevicesRequest {
  std::string UserID;
};
struct QueryDevicesResponse {
  bool UserExists = false;  // never filled
  std::vector<Device> Devices;
};

struct QueryOpenIDTokenRequest {
  std::string Token;
};
struct QueryOpenIDTokenResponse {
  std::string Sub;  // the user ID
  int64_t ExpiresAtMS = 0;
};

struct QueryProfileRequest {
  std::string UserID;
};
struct QueryProfileResponse {
  bool UserExists = false;
  std::string DisplayName;
  std::string AvatarURL;
};

struct QuerySearchProfilesRequest {
  std::string SearchString;
  int Limit = 0;
};
struct QuerySearchProfilesResponse {
  std::vector<Profile> Profiles;
};

class UserInternalAPI {
 public:
  virtual ~UserInternalAPI() = default;
  virtual Error InputAccountData(Context ctx, const InputAccountDataRequest& req,
                                 InputAccountDataResponse& res) = 0;
  virtual Error PerformAccountCreation(Context ctx, const PerformAccountCreationRequest& req,
                                       PerformAccountCreationResponse& res) = 0;
  virtual Error PerformAccountDeactivation(Context ctx, const PerformAccountDeactivationRequest& req,
                                           PerformAccountDeactivationResponse& res) = 0;
  virtual Error PerformDeviceCreation(Context ctx, const PerformDeviceCreationRequest& req,
                                      PerformDeviceCreationResponse& res) = 0;
  virtual Error PerformDeviceDeletion(Context ctx, const PerformDeviceDeletionRequest& req,
                                      PerformDeviceDeletionResponse& res) = 0;
  virtual Error PerformDeviceUpdate(Context ctx, const PerformDeviceUpdateRequest& req,
                                    PerformDeviceUpdateResponse& res) = 0;
  virtual Error PerformLastSeenUpdate(Context ctx, const PerformLastSeenUpdateRequest& req,
                                      PerformLastSeenUpdateResponse& res) = 0;
  virtual Error PerformOpenIDTokenCreation(Context ctx, const PerformOpenIDTokenCreationRequest& req,
                                           PerformOpenIDTokenCreationResponse& res) = 0;
  virtual Error PerformPasswordUpdate(Context ctx, const PerformPasswordUpdateRequest& req,
                                      PerformPasswordUpdateResponse& res) = 0;
  virtual Error QueryAccessToken(Context ctx, const QueryAccessTokenRequest& req,
                                 QueryAccessTokenResponse& res) = 0;
  virtual Error QueryAccountByLocalpart(Context ctx, const QueryAccountByLocalpartRequest& req,
                                        QueryAccountByLocalpartResponse& res) = 0;
  virtual Error QueryAccountData(Context ctx, const QueryAccountDataRequest& req,
                                 QueryAccountDataResponse& res) = 0;
  virtual Error QueryDeviceInfos(Context ctx, const QueryDeviceInfosRequest& req,
                                 QueryDeviceInfosResponse& res) = 0;
  virtual Error QueryDevices(Context ctx, const QueryDevicesRequest& req, QueryDevicesResponse& res) = 0;
  virtual Error QueryOpenIDToken(Context ctx, const QueryOpenIDTokenRequest& req,
                                 QueryOpenIDTokenResponse& res) = 0;
  virtual Error QueryProfile(Context ctx, const QueryProfileRequest& req, QueryProfileResponse& res) = 0;
  virtual Error QuerySearchProfiles(Context ctx, const QuerySearchProfilesRequest& req,
                                    QuerySearchProfilesResponse& res) = 0;
};

// Lets the handler wrappers' access-token check (httputil::MakeAuthAPI) call
// the user API: their records carry the device's identity, not its
// last-seen details.
class AccessTokenAdapter final : public httputil::UserInternalAPI {
 public:
  explicit AccessTokenAdapter(api::UserInternalAPI* userAPI) : userAPI_(userAPI) {}
  Error QueryAccessToken(Context ctx, const httputil::QueryAccessTokenRequest& req,
                         httputil::QueryAccessTokenResponse& res) override {
    QueryAccessTokenResponse out;
    KV_TRY(userAPI_->QueryAccessToken(ctx, QueryAccessTokenRequest{req.AccessToken, req.AppServiceUserID}, out));
    res.Err = out.Err;
    if (out.Device) {
      const api::Device& d = *out.Device;
      res.Device = httputil::Device{d.ID, d.UserID, d.AccessToken, d.SessionID, d.AppserviceID};
    }
    return {};
  }

 private:
  api::UserInternalAPI* userAPI_;
};

}  // namespace korvalin::userapi::api
