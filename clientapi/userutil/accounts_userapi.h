/*
 * Answers the client API's account questions by calling the user API, so no database handle is
 * needed here. Each method fills a request, passes a response object to be written, and turns that
 * response into the result the account interface promises. A failed call is passed on as its own
 * error, while an answer that says the account or profile does not exist becomes the no-rows
 * error. A bound identifier likewise arrives as a response field and is turned into an error here.
 */
#pragma once
// The accounts as the client API reads them, through the user API's
// interface: in one process or across the internal API call alike.

#include <string>
#include <utility>
#include <vector>

#include "clientapi/userutil/accounts.h"
#include "internal/sqlutil/sql.h"
#include "userapi/api/api.h"

namespace korvalin::clientapi::userutil {

// What SaveThreePIDAssociation fails with when the pair is bound already.
inline const Error& ErrThreePIDInUse = *new Error(NewError("This third-party identifier is already in use"));

class UserAPIAccountDatabase final : public AccountDatabase {
 public:
  // serverName names the local users whose profiles are asked for.
  UserAPIAccountDatabase(userapi::api::UserInternalAPI* userAPI, std::string serverName)
      : userAPI_(userAPI), serverName_(std::move(serverName)) {}

  Result<userapi::api::Account> GetAccountByPassword(Context ctx, const std::string& localpart,
                                                     const std::string& password) override {
    userapi::api::QueryAccountByPasswordResponse res;
    KV_TRY(userAPI_->QueryAccountByPassword(ctx, {localpart, password}, res));
    // The call itself succeeded but named no account, which covers a password that does not match;
    // dereferencing the empty Account below would be undefined.
    if (!res.Account) return sqlutil::ErrNoRows;
    return *res.Account;
  }
  Result<bool> CheckAccountAvailability(Context ctx, const std::string& localpart) override {
    userapi::api::QueryAccountAvailabilityResponse res;
    KV_TRY(userAPI_->QueryAccountAvailability(ctx, {localpart}, res));
    return res.Available;
  }
  Result<userapi::api::Profile> GetProfileByLocalpart(Context ctx, const std::string& localpart) override {
    userapi::api::QueryProfileResponse res;
    // The profile query takes a full user ID: localpart alice with server name test.local asks for
    // @alice:test.local.
    KV_TRY(userAPI_->QueryProfile(ctx, {"@" + localpart + ":" + serverName_}, res));
    if (!res.UserExists) return sqlutil::ErrNoRows;
    // The localpart is the caller's own argument; only the display name and avatar come from the
    // response.
    return userapi::api::Profile{localpart, std::move(res.DisplayName), std::move(res.AvatarURL)};
  }
  Error SetAvatarURL(Context ctx, const std::string& localpart, const std::string& avatarURL) override {
    userapi::api::PerformAvatarURLUpdateResponse res;
    return userAPI_->PerformAvatarURLUpdate(ctx, {localpart, avatarURL}, res);
  }
  Error SetDisplayName(Context ctx, const std::string& localpart, const std::string& displayName) override {
    userapi::api::PerformDisplayNameUpdateResponse res;
    return userAPI_->PerformDisplayNameUpdate(ctx, {localpart, displayName}, res);
  }
  Result<std::string> GetLocalpartForThreePID(Context ctx, const std::string& address,
                                              const std::string& medium) override {
    userapi::api::QueryLocalpartForThreePIDResponse res;
    KV_TRY(userAPI_->QueryLocalpartForThreePID(ctx, {address, medium}, res));
    return std::move(res.Localpart);
  }
  Result<std::vector<userapi::api::ThreePID>> GetThreePIDsForLocalpart(Context ctx,
                                                                       const std::string& localpart) override {
    userapi::api::QueryThreePIDsForLocalpartResponse res;
    KV_TRY(userAPI_->QueryThreePIDsForLocalpart(ctx, {localpart}, res));
    return std::move(res.ThreePIDs);
  }
  Error SaveThreePIDAssociation(Context ctx, const std::string& address, const std::string& localpart,
                                const std::string& medium) override {
    userapi::api::PerformSaveThreePIDAssociationResponse res;
    KV_TRY(userAPI_->PerformSaveThreePIDAssociation(ctx, {address, localpart, medium}, res));
    // The conflict is reported in the response, not as a call error, so it is mapped to the
    // sentinel that IsThreePIDInUse looks for. Returning success here would hide that nothing was
    // bound.
    return res.InUse ? ErrThreePIDInUse : Error();
  }
  Error RemoveThreePIDAssociation(Context ctx, const std::string& address, const std::string& medium) override {
    userapi::api::PerformForgetThreePIDResponse res;
    return userAPI_->PerformForgetThreePID(ctx, {address, medium}, res);
  }
  bool IsThreePIDInUse(const Error& err) const override { return Is(err, ErrThreePIDInUse); }

 private:
  // Not owned: the user API must outlive this object.
  userapi::api::UserInternalAPI* userAPI_;
  // Used for the profile query alone; the other requests carry the bare localpart.
  const std::string serverName_;
};

}  // namespace korvalin::clientapi::userutil
