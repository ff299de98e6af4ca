// The user directory: local users whose name matches, then users who share
// a room with the caller, up to a limit.

#include <algorithm>
#include <boost/json.hpp>
#include <limits>
#include <set>

#include "clientapi/routing/routing.h"

namespace korvalin::clientapi::routing {

namespace rsapi = roomserver::api;
using Resp = util::JSONResponse;

namespace {

// Fewer results than this are never asked for.
constexpr int64_t kMinimumLimit = 10;

}  // namespace

Resp SearchUserDirectory(Context ctx, const Device& dev, userapi::api::UserInternalAPI* userAPI, RoomserverAPI& rsAPI,
                         const std::string& serverName, const std::string& searchString, int64_t limit) {
  // The user API counts in int.
  limit = std::clamp<int64_t>(limit, kMinimumLimit, std::numeric_limits<int>::max() - 1);
  // One more than fit, so that a cut list says so.
  userapi::api::QuerySearchProfilesResponse local;
  if (Error err = userAPI->QuerySearchProfiles(ctx, {searchString, static_cast<int>(limit + 1)}, local)) {
    return Resp{500, util::MessageBody("userAPI.QuerySearchProfiles: " + err.Message()), {}};
  }

  boost::json::array results;
  std::set<std::string> seen;
  bool limited = false;
  auto add = [&](const std::string& userID, const std::string& displayName, const std::string& avatarURL) {
    if (static_cast<int64_t>(results.size()) >= limit) {
      limited = true;
      return false;
    }
    if (seen.insert(userID).second) {
      results.push_back(
          boost::json::object{{"user_id", userID}, {"display_name", displayName}, {"avatar_url", avatarURL}});
    }
    return true;
  };
  for (const auto& p : local.Profiles) {
    if (!add("@" + p.Localpart + ":" + serverName, p.DisplayName, p.AvatarURL)) break;
  }
  if (!limited) {
    rsapi::QueryKnownUsersRequest knownReq{dev.UserID, searchString, limit - static_cast<int64_t>(results.size())};
    rsapi::QueryKnownUsersResponse known;
    if (Error err = rsAPI.QueryKnownUsers(ctx, knownReq, known)) {
      return Resp{500, util::MessageBody("rsAPI.QueryKnownUsers: " + err.Message()), {}};
    }
    for (const auto& u : known.Users) {
      if (!add(u.UserID, u.DisplayName, u.AvatarURL)) break;
    }
  }
  return Resp{200, boost::json::object{{"results", std::move(results)}, {"limited", limited}}, {}};
}

}  // namespace korvalin::clientapi::routing
