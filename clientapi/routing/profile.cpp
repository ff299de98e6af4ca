// Profiles: anyone reads a user's display name and avatar (a local user's
// from the account store, a remote one's from their server); a user
// changes their own, which is stored and then announced by a new join
// event in every room they are joined to.

#include <boost/json.hpp>

#include "clientapi/httputil/httputil.h"
#include "clientapi/routing/routing.h"
#include "internal/eventutil/eventutil.h"
#include "lindquay/errors.h"
#include "roomserver/api/wrappers.h"
#include "util/jsonerror.h"

namespace korvalin::clientapi::routing {

namespace rsapi = roomserver::api;
using Resp = util::JSONResponse;

namespace {

Result<userapi::api::Profile> getProfile(Context ctx, userutil::AccountDatabase* accountDB,
                                         const config::ClientAPI& cfg, const std::string& userID,
                                         appservice::api::AppServiceQueryAPI* asAPI,
                                         api::FederationClient& federation) {
  KV_ASSIGN_OR_RETURN(auto split, hollowmere::SplitID('@', userID));
  if (split.server == cfg.Matrix->ServerName) return RetrieveUserProfile(ctx, userID, asAPI, accountDB);
  auto remote = federation.LookupProfile(ctx, split.server, userID, "");
  if (!remote.ok()) {
    const auto* httpErr = lindquay::FindHTTPError(remote.error());
    if (httpErr && httpErr->Code == 404) return eventutil::ErrProfileNoExists;
    return remote.error();
  }
  return userapi::api::Profile{split.localpart, remote->DisplayName, remote->AvatarURL};
}

// The three read routes differ only in what they answer.
template <class Answer>
Resp readProfile(http::Request& req, userutil::AccountDatabase* accountDB, const config::ClientAPI& cfg,
                 const std::string& userID, appservice::api::AppServiceQueryAPI* asAPI,
                 api::FederationClient& federation, Answer answer) {
  auto profile = getProfile(req.ctx, accountDB, cfg, userID, asAPI, federation);
  if (!profile.ok()) {
    if (Is(profile.error(), eventutil::ErrProfileNoExists)) {
      return jsonerror::Respond(404, "M_NOT_FOUND", "The user does not exist or does not have a profile");
    }
    util::GetLogger(req.ctx).WithError(profile.error()).Error("getProfile failed");
    return jsonerror::InternalServerError();
  }
  return Resp{200, answer(*profile), {}};
}

Result<std::vector<hollowmere::HeaderedEvent>> buildMembershipEvents(
    Context ctx, const std::vector<std::string>& roomIDs, const userapi::api::Profile& newProfile,
    const std::string& userID, const config::ClientAPI& cfg, std::chrono::system_clock::time_point evTime,
    RoomserverAPI& rsAPI) {
  std::vector<hollowmere::HeaderedEvent> events;
  for (const std::string& roomID : roomIDs) {
    rsapi::QueryRoomVersionForRoomResponse verRes;
    KV_TRY(rsAPI.QueryRoomVersionForRoom(ctx, {roomID}, verRes));
    hollowmere::EventBuilder builder;
    builder.Sender = userID;
    builder.StateKey = userID;
    builder.RoomID = roomID;
    builder.Type = "m.room.member";
    hollowmere::MemberContent content;
    content.Membership = "join";
    content.DisplayName = newProfile.DisplayName;
    content.AvatarURL = newProfile.AvatarURL;
    KV_TRY(builder.SetContent(content.ToJSON()));
    KV_ASSIGN_OR_RETURN(
        hollowmere::HeaderedEvent event,
        eventutil::QueryAndBuildEvent(ctx, builder, cfg.Matrix->SigningIdentity(), evTime, rsAPI, nullptr));
    events.emplace_back(event.EventRef(), verRes.RoomVersion);
  }
  return events;
}

// What differs between the two profile fields.
struct profileField {
  const char* key;
  const char* missing;
  const char* storeFailure;
  Error (userutil::AccountDatabase::*store)(Context, const std::string&, const std::string&);
  std::string userapi::api::Profile::*member;
};

const profileField kAvatarURL{"avatar_url", "'avatar_url' must be supplied.", "accountDB.SetAvatarURL failed",
                              &userutil::AccountDatabase::SetAvatarURL, &userapi::api::Profile::AvatarURL};
const profileField kDisplayName{"displayname", "'displayname' must be supplied.", "accountDB.SetDisplayName failed",
                                &userutil::AccountDatabase::SetDisplayName, &userapi::api::Profile::DisplayName};

Resp setProfileField(http::Request& req, userutil::AccountDatabase* accountDB, const Device& dev,
                     const std::string& userID, const config::ClientAPI& cfg, RoomserverAPI& rsAPI,
                     const profileField& field) {
  if (userID != dev.UserID) return jsonerror::Respond(403, "M_FORBIDDEN", "userID does not match the current user");
  std::string value;
  if (auto bad = httputil::UnmarshalJSONRequest(req, [&](const boost::json::value& v) {
        return httputil::ObjectReader(v).String(field.key, &value).Err();
      })) {
    return *bad;
  }
  if (value.empty()) return jsonerror::Respond(400, "M_BAD_JSON", field.missing);
  Logger logger = util::GetLogger(req.ctx);
  auto split = hollowmere::SplitID('@', userID);
  if (!split.ok()) {
    logger.WithError(split.error()).Error("hollowmere.SplitID failed");
    return jsonerror::InternalServerError();
  }
  auto evTime = EventTime(req, dev);
  if (!evTime.ok()) return jsonerror::Respond(400, "M_INVALID_ARGUMENT_VALUE", evTime.error().Message());

  auto oldProfile = accountDB->GetProfileByLocalpart(req.ctx, split->localpart);
  if (!oldProfile.ok()) {
    logger.WithError(oldProfile.error()).Error("accountDB.GetProfileByLocalpart failed");
    return jsonerror::InternalServerError();
  }
  if (Error err = (accountDB->*field.store)(req.ctx, split->localpart, value)) {
    logger.WithError(err).Error(field.storeFailure);
    return jsonerror::InternalServerError();
  }
  rsapi::QueryRoomsForUserResponse rooms;
  if (Error err = rsAPI.QueryRoomsForUser(req.ctx, {userID, "join"}, rooms)) {
    logger.WithError(err).Error("QueryRoomsForUser failed");
    return jsonerror::InternalServerError();
  }
  userapi::api::Profile newProfile = *oldProfile;
  newProfile.Localpart = split->localpart;
  newProfile.*field.member = value;

  auto events = buildMembershipEvents(req.ctx, rooms.RoomIDs, newProfile, userID, cfg, *evTime, rsAPI);
  if (!events.ok()) {
    if (const auto* bad = As<hollowmere::BadJSONError>(events.error())) {
      return jsonerror::Respond(400, "M_BAD_JSON", bad->Message());
    }
    logger.WithError(events.error()).Error("buildMembershipEvents failed");
    return jsonerror::InternalServerError();
  }
  if (Error err = rsapi::SendEvents(req.ctx, rsAPI, rsapi::KindNew, *events, cfg.Matrix->ServerName, std::nullopt)) {
    return SubmissionFailure(req.ctx, "SendEvents", err);
  }
  return Resp{200, boost::json::object{}, {}};
}

}  // namespace

Resp GetProfile(http::Request& req, userutil::AccountDatabase* accountDB, const config::ClientAPI& cfg,
                const std::string& userID, appservice::api::AppServiceQueryAPI* asAPI,
                api::FederationClient& federation) {
  return readProfile(req, accountDB, cfg, userID, asAPI, federation, [](const userapi::api::Profile& p) {
    return eventutil::ProfileResponse{p.AvatarURL, p.DisplayName}.ToJSON();
  });
}

Resp GetAvatarURL(http::Request& req, userutil::AccountDatabase* accountDB, const config::ClientAPI& cfg,
                  const std::string& userID, appservice::api::AppServiceQueryAPI* asAPI,
                  api::FederationClient& federation) {
  return readProfile(req, accountDB, cfg, userID, asAPI, federation,
                     [](const userapi::api::Profile& p) { return eventutil::AvatarURL{p.AvatarURL}.ToJSON(); });
}

Resp GetDisplayName(http::Request& req, userutil::AccountDatabase* accountDB, const config::ClientAPI& cfg,
                    const std::string& userID, appservice::api::AppServiceQueryAPI* asAPI,
                    api::FederationClient& federation) {
  return readProfile(req, accountDB, cfg, userID, asAPI, federation,
                     [](const userapi::api::Profile& p) { return eventutil::DisplayName{p.DisplayName}.ToJSON(); });
}

Resp SetAvatarURL(http::Request& req, userutil::AccountDatabase* accountDB, const Device& dev,
                  const std::string& userID, const config::ClientAPI& cfg, RoomserverAPI& rsAPI) {
  return setProfileField(req, accountDB, dev, userID, cfg, rsAPI, kAvatarURL);
}

Resp SetDisplayName(http::Request& req, userutil::AccountDatabase* accountDB, const Device& dev,
                    const std::string& userID, const config::ClientAPI& cfg, RoomserverAPI& rsAPI) {
  return setProfileField(req, accountDB, dev, userID, cfg, rsAPI, kDisplayName);
}

}  // namespace korvalin::clientapi::routing
