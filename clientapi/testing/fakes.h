/*
 * Answers the user API and the account database from one set of in-memory maps, so a route sees
 * through one interface what it changed through the other. Account creation adds a row by
 * localpart, device creation adds a device by access token, and QueryAccessToken later finds the
 * device by that token. The maps are guarded by mu, which is not recursive, so methods that
 * forward to another method of the class leave the locking to it. Fail makes chosen calls return
 * errInternal. Several calls the fake does not model simply succeed and leave the response
 * untouched.
 */
#pragma once
// An in-memory user API and account store for the route tests.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "clientapi/userutil/accounts.h"
#include "internal/crypto.h"
#include "userapi/api/api.h"

namespace korvalin::clientapi::testing {

namespace api = userapi::api;

// Pass the same object for both interfaces: two objects share no maps and would not see each
// other's accounts.
class FakeUserAPI final : public api::UserInternalAPI, public userutil::AccountDatabase {
 public:
  explicit FakeUserAPI(std::string serverName) : server_(std::move(serverName)) {}

  // A deactivated row stays in the map, so its localpart remains taken while password checks
  // refuse it.
  struct AccountRow {
    std::string password;
    bool deactivated = false;
    bool guest = false;
  };

  // A test may hold this while it reads a map directly, but must release it before calling a
  // method that locks, or the thread deadlocks.
  std::mutex mu;
  std::map<std::string, AccountRow> accounts;                          // localpart ->
  // Keyed by token, so a token check is a direct lookup while finding the devices of one user
  // takes a scan.
  std::map<std::string, api::Device> devices;                          // token ->
  // Device deletion leaves its entries here, so a token found through this map may have no row in
  // devices.
  std::map<std::pair<std::string, std::string>, std::string> tokenOf;  // (user, device ID) -> token, maybe stale
  std::set<std::pair<std::string, std::string>> bound;                 // (address, medium) with localpart below
  std::map<std::pair<std::string, std::string>, std::string> threepids;
  std::map<std::string, api::Profile> profiles;  // localpart -> once set
  // Only ever counts up, so the number of a deleted account is not handed out again.
  int64_t nextNumeric = 1;
  // Atomic because QueryAccessToken raises it before it takes mu.
  std::atomic<int> queryAccessTokenCalls{0};
  // Calls named here ("PerformAccountCreation", …) fail with errInternal.
  std::set<std::string> failing;
  const Error errInternal = NewError("sqlite3: disk I/O error in /var/lib/korvalin/accounts.db");

  // Has an effect for PerformAccountCreation, PerformDeviceCreation and CheckAccountAvailability,
  // which look up their own names in the set. QueryAccountAvailability fails through the last of
  // these, not under its own name. No method removes a name, so the call keeps failing until the
  // test erases it from the set.
  void Fail(std::string call) {
    std::lock_guard<std::mutex> g(mu);
    failing.insert(std::move(call));
  }

  size_t DeviceCount(const std::string& userID) {
    std::lock_guard<std::mutex> g(mu);
    size_t n = 0;
    for (auto& [t, d] : devices) n += d.UserID == userID;
    return n;
  }
  // Needs no lock, since server_ is not changed after construction; that lets
  // PerformAccountCreation call it while holding mu. Example: "alice" on server "test" gives
  // "@alice:test".
  std::string UserID(const std::string& localpart) const { return "@" + localpart + ":" + server_; }

  // User API.
  Error InputAccountData(Context, const api::InputAccountDataRequest&, api::InputAccountDataResponse&) override {
    return {};
  }
  // A guest, or a request without a localpart, is named by the next number: "1" first, then "2". A
  // taken name is an error only under Conflict::Abort. Otherwise the existing account is returned,
  // the password in the request is ignored and AccountCreated is left as it was.
  Error PerformAccountCreation(Context, const api::PerformAccountCreationRequest& req,
                               api::PerformAccountCreationResponse& res) override {
    std::lock_guard<std::mutex> g(mu);
    if (failing.count("PerformAccountCreation")) return errInternal;
    std::string local = req.Localpart;
    if (req.AccountType == api::AccountType::Guest || local.empty()) local = std::to_string(nextNumeric++);
    if (accounts.count(local)) {
      if (req.OnConflict == api::Conflict::Abort) return MakeError<api::ErrorConflict>("account already exists");
    } else {
      accounts[local] = AccountRow{req.Password, false, req.AccountType == api::AccountType::Guest};
      res.AccountCreated = true;
    }
    // The account type is read from the stored row, not the request, so an existing guest is still
    // reported as a guest.
    res.Account = std::make_shared<api::Account>(
        api::Account{UserID(local), local, server_, req.AppServiceID,
                     accounts[local].guest ? api::AccountType::Guest : api::AccountType::User});
    return {};
  }
  // Keeps the row and its password and only sets the flag. For an unknown localpart, operator[]
  // first adds a row with an empty password.
  Error PerformAccountDeactivation(Context, const api::PerformAccountDeactivationRequest& req,
                                   api::PerformAccountDeactivationResponse& res) override {
    std::lock_guard<std::mutex> g(mu);
    accounts[req.Localpart].deactivated = true;
    res.AccountDeactivated = true;
    return {};
  }
  // Removes the account and its profile only; devices and third-party identifiers stay until their
  // own calls remove them. An unknown localpart also succeeds.
  Error PerformAccountDeletion(Context, const api::PerformAccountDeletionRequest& req,
                               api::PerformAccountDeletionResponse&) override {
    std::lock_guard<std::mutex> g(mu);
    accounts.erase(req.Localpart);
    profiles.erase(req.Localpart);
    return {};
  }
  // Reusing a device ID moves the device to the new token. If a user creates device "D" with token
  // t1 and again with t2, the t1 row is erased and only t2 finds the device.
  Error PerformDeviceCreation(Context, const api::PerformDeviceCreationRequest& req,
                              api::PerformDeviceCreationResponse& res) override {
    std::lock_guard<std::mutex> g(mu);
    if (failing.count("PerformDeviceCreation")) return errInternal;
    std::string userID = UserID(req.Localpart);
    // Six random bytes encode to eight characters without padding (48 bits, six per character).
    std::string id = req.DeviceID ? *req.DeviceID : crypto::Base64URLEncodeUnpadded(crypto::RandomBytes(6));
    // A known device ID of the user replaces that device.
    if (auto old = tokenOf.find({userID, id}); old != tokenOf.end()) devices.erase(old->second);
    // Must follow the erase above, which still needs the old token from this entry.
    tokenOf[{userID, id}] = req.AccessToken;
    api::Device d;
    d.ID = id;
    d.UserID = userID;
    d.AccessToken = req.AccessToken;
    d.DisplayName = req.DeviceDisplayName.value_or("");
    d.LastSeenIP = req.IPAddr;
    // A constant instead of a clock reading, so the value is the same in each run.
    d.LastSeenTS = 1234;
    d.UserAgent = req.UserAgent;
    // Uses find because operator[] would create an account for a localpart that has none. A device
    // without an account row keeps the default type.
    if (auto acc = accounts.find(req.Localpart); acc != accounts.end() && acc->second.guest) {
      d.AccountType = api::AccountType::Guest;
    }
    devices[req.AccessToken] = d;
    res.DeviceCreated = true;
    // The caller gets a copy, so changing it does not alter the stored device.
    res.Device = std::make_shared<api::Device>(d);
    return {};
  }
  // An empty DeviceIDs list means all devices of the user except ExceptDeviceID; a filled list
  // means exactly those IDs, and ExceptDeviceID is then ignored. Example: with devices A, B and C,
  // an empty list and the exception B, A and C are deleted.
  Error PerformDeviceDeletion(Context, const api::PerformDeviceDeletionRequest& req,
                              api::PerformDeviceDeletionResponse&) override {
    std::lock_guard<std::mutex> g(mu);
    for (auto it = devices.begin(); it != devices.end();) {
      const api::Device& d = it->second;
      bool listed = req.DeviceIDs.empty()
                        ? d.ID != req.ExceptDeviceID
                        : std::find(req.DeviceIDs.begin(), req.DeviceIDs.end(), d.ID) != req.DeviceIDs.end();
      // Erasing invalidates the iterator, so the loop goes on from the one erase returns. The user
      // check keeps equal device IDs of other users in place.
      it = (d.UserID == req.UserID && listed) ? devices.erase(it) : std::next(it);
    }
    return {};
  }
  // Device IDs are unique per user, not across users, so the scan may meet the ID under someone
  // else first. That marks the request forbidden for the moment, and a later match owned by the
  // requesting user clears the mark. With no match at all, the response stays untouched.
  Error PerformDeviceUpdate(Context, const api::PerformDeviceUpdateRequest& req,
                            api::PerformDeviceUpdateResponse& res) override {
    std::lock_guard<std::mutex> g(mu);
    for (auto& [t, d] : devices) {
      if (d.ID != req.DeviceID) continue;
      if (d.UserID != req.RequestingUserID) {
        res.DeviceExists = true;
        res.Forbidden = true;
        continue;
      }
      res.DeviceExists = true;
      res.Forbidden = false;
      // An absent name leaves the current one; a present but empty name clears it.
      if (req.DisplayName) d.DisplayName = *req.DisplayName;
      return {};
    }
    return {};
  }
  Error PerformLastSeenUpdate(Context, const api::PerformLastSeenUpdateRequest&,
                              api::PerformLastSeenUpdateResponse&) override {
    return {};
  }
  // The token is returned but not stored, so QueryOpenIDToken does not find it. The expiry is in
  // milliseconds, one hour after the current system time.
  Error PerformOpenIDTokenCreation(Context, const api::PerformOpenIDTokenCreationRequest& req,
                                   api::PerformOpenIDTokenCreationResponse& res) override {
    int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    res.Token = api::OpenIDToken{crypto::RandomString(24), req.UserID, now + 3600000};
    return {};
  }
  // An unknown localpart is not an error: the caller learns of it because PasswordUpdated is not
  // set. Existing devices and their tokens are kept.
  Error PerformPasswordUpdate(Context, const api::PerformPasswordUpdateRequest& req,
                              api::PerformPasswordUpdateResponse& res) override {
    std::lock_guard<std::mutex> g(mu);
    auto it = accounts.find(req.Localpart);
    if (it == accounts.end()) return {};
    it->second.password = req.Password;
    res.PasswordUpdated = true;
    return {};
  }
  // Each call is counted, including those that return early for an application service user. An
  // unknown token gives no error and leaves Device unset, so callers must test the pointer.
  Error QueryAccessToken(Context, const api::QueryAccessTokenRequest& req,
                         api::QueryAccessTokenResponse& res) override {
    ++queryAccessTokenCalls;
    if (!req.AppServiceUserID.empty()) return {};  // no application services here
    std::lock_guard<std::mutex> g(mu);
    auto it = devices.find(req.AccessToken);
    if (it != devices.end()) res.Device = std::make_shared<api::Device>(it->second);
    return {};
  }
  Error QueryAccountByLocalpart(Context, const api::QueryAccountByLocalpartRequest&,
                                api::QueryAccountByLocalpartResponse&) override {
    return {};
  }
  Error QueryAccountData(Context, const api::QueryAccountDataRequest&, api::QueryAccountDataResponse&) override {
    return {};
  }
  Error QueryDeviceInfos(Context, const api::QueryDeviceInfosRequest&, api::QueryDeviceInfosResponse&) override {
    return {};
  }
  // Devices come in order of their access tokens, not of their IDs, and are appended to what the
  // response already holds.
  Error QueryDevices(Context, const api::QueryDevicesRequest& req, api::QueryDevicesResponse& res) override {
    std::lock_guard<std::mutex> g(mu);
    for (auto& [t, d] : devices) {
      if (d.UserID == req.UserID) res.Devices.push_back(d);
    }
    return {};
  }
  Error QueryOpenIDToken(Context, const api::QueryOpenIDTokenRequest&, api::QueryOpenIDTokenResponse&) override {
    return {};
  }
  Error QueryProfile(Context, const api::QueryProfileRequest&, api::QueryProfileResponse&) override { return {}; }
  Error QuerySearchProfiles(Context, const api::QuerySearchProfilesRequest&,
                            api::QuerySearchProfilesResponse&) override {
    return {};
  }
  // The account operations answer from the account store below.
  Error QueryAccountByPassword(Context ctx, const api::QueryAccountByPasswordRequest& req,
                               api::QueryAccountByPasswordResponse& res) override {
    // No lock is taken here because GetAccountByPassword locks mu itself. A failed login returns
    // its error and leaves Account unset.
    KV_ASSIGN_OR_RETURN(api::Account account, GetAccountByPassword(ctx, req.Localpart, req.PlaintextPassword));
    res.Account = std::make_shared<api::Account>(std::move(account));
    return {};
  }
  Error QueryAccountAvailability(Context ctx, const api::QueryAccountAvailabilityRequest& req,
                                 api::QueryAccountAvailabilityResponse& res) override {
    KV_ASSIGN_OR_RETURN(res.Available, CheckAccountAvailability(ctx, req.Localpart));
    return {};
  }
  Error PerformAvatarURLUpdate(Context ctx, const api::PerformAvatarURLUpdateRequest& req,
                               api::PerformAvatarURLUpdateResponse&) override {
    return SetAvatarURL(ctx, req.Localpart, req.AvatarURL);
  }
  Error PerformDisplayNameUpdate(Context ctx, const api::PerformDisplayNameUpdateRequest& req,
                                 api::PerformDisplayNameUpdateResponse&) override {
    return SetDisplayName(ctx, req.Localpart, req.DisplayName);
  }
  Error QueryLocalpartForThreePID(Context ctx, const api::QueryLocalpartForThreePIDRequest& req,
                                  api::QueryLocalpartForThreePIDResponse& res) override {
    KV_ASSIGN_OR_RETURN(res.Localpart, GetLocalpartForThreePID(ctx, req.ThreePID, req.Medium));
    return {};
  }
  Error QueryThreePIDsForLocalpart(Context ctx, const api::QueryThreePIDsForLocalpartRequest& req,
                                   api::QueryThreePIDsForLocalpartResponse& res) override {
    KV_ASSIGN_OR_RETURN(res.ThreePIDs, GetThreePIDsForLocalpart(ctx, req.Localpart));
    return {};
  }
  Error PerformSaveThreePIDAssociation(Context ctx, const api::PerformSaveThreePIDAssociationRequest& req,
                                       api::PerformSaveThreePIDAssociationResponse& res) override {
    Error err = SaveThreePIDAssociation(ctx, req.ThreePID, req.Localpart, req.Medium);
    // An identifier already in use is reported through the InUse flag with a success result; other
    // errors are passed on.
    res.InUse = IsThreePIDInUse(err);
    return res.InUse ? Error() : err;
  }
  Error PerformForgetThreePID(Context ctx, const api::PerformForgetThreePIDRequest& req,
                              api::PerformForgetThreePIDResponse&) override {
    return RemoveThreePIDAssociation(ctx, req.ThreePID, req.Medium);
  }

  // Account store.
  Result<api::Account> GetAccountByPassword(Context, const std::string& localpart,
                                            const std::string& password) override {
    std::lock_guard<std::mutex> g(mu);
    auto it = accounts.find(localpart);
    // Unknown account, deactivated account and wrong password give the same error, so callers
    // cannot tell them apart.
    if (it == accounts.end() || it->second.deactivated || it->second.password != password) {
      return NewError("no such account or wrong password");
    }
    return api::Account{UserID(localpart), localpart, server_, ""};
  }
  // Deactivated accounts still count as taken because their rows remain; deletion frees the name.
  Result<bool> CheckAccountAvailability(Context, const std::string& localpart) override {
    std::lock_guard<std::mutex> g(mu);
    if (failing.count("CheckAccountAvailability")) return errInternal;
    return accounts.count(localpart) == 0;
  }
  // Without a stored profile, one built from the localpart is returned but not saved. This never
  // returns an error, which the two setters below rely on when they dereference the result.
  Result<api::Profile> GetProfileByLocalpart(Context, const std::string& localpart) override {
    std::lock_guard<std::mutex> g(mu);
    auto it = profiles.find(localpart);
    return it == profiles.end() ? api::Profile{localpart, localpart, ""} : it->second;
  }
  Error SetAvatarURL(Context ctx, const std::string& localpart, const std::string& avatarURL) override {
    api::Profile p = *GetProfileByLocalpart(ctx, localpart);
    p.AvatarURL = avatarURL;
    // Locked only after the read, since GetProfileByLocalpart takes mu itself. The whole profile
    // is then stored, including fields that came from the default.
    std::lock_guard<std::mutex> g(mu);
    profiles[localpart] = p;
    return {};
  }
  Error SetDisplayName(Context ctx, const std::string& localpart, const std::string& displayName) override {
    api::Profile p = *GetProfileByLocalpart(ctx, localpart);
    p.DisplayName = displayName;
    std::lock_guard<std::mutex> g(mu);
    profiles[localpart] = p;
    return {};
  }
  // An unbound identifier gives an empty string, not an error.
  Result<std::string> GetLocalpartForThreePID(Context, const std::string& address, const std::string& medium) override {
    std::lock_guard<std::mutex> g(mu);
    auto it = threepids.find({address, medium});
    return it == threepids.end() ? std::string() : it->second;
  }
  Result<std::vector<api::ThreePID>> GetThreePIDsForLocalpart(Context, const std::string& localpart) override {
    std::lock_guard<std::mutex> g(mu);
    std::vector<api::ThreePID> out;
    for (auto& [k, v] : threepids) {
      if (v == localpart) out.push_back({k.first, k.second});
    }
    return out;
  }
  // An existing binding is never overwritten, even for the same localpart; it has to be removed
  // first.
  Error SaveThreePIDAssociation(Context, const std::string& address, const std::string& localpart,
                                const std::string& medium) override {
    std::lock_guard<std::mutex> g(mu);
    if (threepids.count({address, medium})) return err3PIDInUse;
    threepids[{address, medium}] = localpart;
    return {};
  }
  Error RemoveThreePIDAssociation(Context, const std::string& address, const std::string& medium) override {
    std::lock_guard<std::mutex> g(mu);
    threepids.erase({address, medium});
    return {};
  }
  // Recognises the error SaveThreePIDAssociation returns, so callers need not compare message
  // texts.
  bool IsThreePIDInUse(const Error& err) const override { return Is(err, err3PIDInUse); }

  const Error err3PIDInUse = NewError("This third-party identifier is already in use");

 private:
  std::string server_;
};

}  // namespace korvalin::clientapi::testing
