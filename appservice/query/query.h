#pragma once
// The component's query API: asks the registered application services,
// one after another in configuration order, whether a room alias or a user
// ID in one of their namespaces exists; and the profile lookup that lets a
// service create a user on demand.

#include <memory>
#include <string>

#include "appservice/api/api.h"
#include "hollowmere/identifiers.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "internal/http/client.h"
#include "internal/sqlutil/sql.h"
#include "setup/config/config.h"
#include "userapi/api/api.h"

namespace korvalin::appservice::query {

class AppServiceQueryAPI final : public api::AppServiceQueryAPI {
 public:
  // The registrations are read from cfg at every call; cfg must outlive
  // this.
  AppServiceQueryAPI(std::shared_ptr<http::Client> httpClient, const config::Korvalin& cfg)
      : HTTPClient(std::move(httpClient)), Cfg(cfg) {}

  Error RoomAliasExists(Context ctx, const api::RoomAliasExistsRequest& req,
                        api::RoomAliasExistsResponse& res) override;
  Error UserIDExists(Context ctx, const api::UserIDExistsRequest& req, api::UserIDExistsResponse& res) override;

  std::shared_ptr<http::Client> HTTPClient;
  const config::Korvalin& Cfg;
};

// "no known profile for given user ID".
extern const Error& ErrNoKnownProfile;

// The profile of a local user; when the account store has none, asks the
// services whether the user exists and reads again (a service that claims
// the user is expected to have registered it meanwhile). accountDB is any
// store with GetProfileByLocalpart(ctx, localpart) answering
// sqlutil::ErrNoRows when there is no profile. Every error passes through
// unchanged.
template <class AccountDatabase>
Result<userapi::api::Profile> RetrieveUserProfile(Context ctx, const std::string& userID,
                                                  api::AppServiceQueryAPI& asAPI, AccountDatabase& accountDB) {
  KV_ASSIGN_OR_RETURN(hollowmere::SplitIDResult split, hollowmere::SplitID('@', userID));
  auto profile = accountDB.GetProfileByLocalpart(ctx, split.localpart);
  if (profile.ok() || !Is(profile.error(), sqlutil::ErrNoRows)) return profile;
  api::UserIDExistsRequest req{userID};
  api::UserIDExistsResponse res;
  KV_TRY(asAPI.UserIDExists(ctx, req, res));
  if (!res.UserIDExists) return ErrNoKnownProfile;
  return accountDB.GetProfileByLocalpart(ctx, split.localpart);
}

}  // namespace korvalin::appservice::query
