// Membership changes of other users (ban, invite, kick, unban), forgetting
// a room, the member lists and the caller's joined rooms, with the helpers
// the other room handlers share: building one member event and checking
// that a user is joined.

#include <boost/json.hpp>

#include "clientapi/httputil/httputil.h"
#include "clientapi/routing/routing.h"
#include "hollowmere/clientevent.h"
#include "hollowmere/content.h"
#include "internal/eventutil/eventutil.h"
#include "internal/sqlutil/sql.h"
#include "roomserver/api/wrappers.h"
#include "util/json.h"
#include "util/jsonerror.h"

namespace korvalin::clientapi::routing {

namespace rsapi = roomserver::api;
using Resp = util::JSONResponse;

namespace {

Resp ok() { return Resp{200, boost::json::object{}, {}}; }

// What every membership change starts with: the room's version, the body
// and the event time.
struct requestData {
  threepid::MembershipRequest body;
  std::chrono::system_clock::time_point evTime;
  hollowmere::RoomVersion roomVersion;
};

std::variant<requestData, Resp> extractRequestData(http::Request& req, const Device& dev, const std::string& roomID,
                                                   RoomserverAPI& rsAPI) {
  requestData out;
  rsapi::QueryRoomVersionForRoomResponse verRes;
  if (Error err = rsAPI.QueryRoomVersionForRoom(req.ctx, {roomID}, verRes)) {
    return jsonerror::Respond(400, "M_UNSUPPORTED_ROOM_VERSION", err.Message());
  }
  out.roomVersion = verRes.RoomVersion;
  if (auto refused = guestAccessRefusal(req.ctx, rsAPI, dev, roomID)) return *refused;
  if (auto bad = httputil::UnmarshalJSONRequest(req, [&](const boost::json::value& v) {
        return httputil::ObjectReader(v)
            .String("user_id", &out.body.UserID)
            .String("reason", &out.body.Reason)
            .String("id_server", &out.body.IDServer)
            .String("medium", &out.body.Medium)
            .String("address", &out.body.Address)
            .Err();
      })) {
    return *bad;
  }
  auto evTime = EventTime(req, dev);
  if (!evTime.ok()) return jsonerror::Respond(400, "M_INVALID_ARGUMENT_VALUE", evTime.error().Message());
  out.evTime = *evTime;
  return out;
}

// The answers of buildMembershipEvent's failures.
Resp buildFailure(Context ctx, const Error& err) {
  if (Is(err, errMissingUserID)) return jsonerror::Respond(400, "M_BAD_JSON", err.Message());
  if (Is(err, eventutil::ErrRoomNoExists)) return jsonerror::Respond(404, "M_NOT_FOUND", err.Message());
  util::GetLogger(ctx).WithError(err).Error("buildMembershipEvent failed");
  return jsonerror::InternalServerError();
}

Resp sendMembership(Context ctx, userutil::AccountDatabase* accountDB, const Device& dev, const std::string& roomID,
                    const std::string& membership, const std::string& reason, const config::ClientAPI& cfg,
                    const std::string& targetUserID, std::chrono::system_clock::time_point evTime,
                    const hollowmere::RoomVersion& roomVersion, RoomserverAPI& rsAPI,
                    appservice::api::AppServiceQueryAPI* asAPI) {
  auto event = buildMembershipEvent(ctx, targetUserID, reason, accountDB, dev, membership, roomID, false, cfg, evTime,
                                    rsAPI, asAPI);
  if (!event.ok()) return buildFailure(ctx, event.error());
  hollowmere::HeaderedEvent headered(event->EventRef(), roomVersion);
  if (Error err = rsapi::SendEvents(ctx, rsAPI, rsapi::KindNew, {headered}, cfg.Matrix->ServerName, std::nullopt)) {
    return SubmissionFailure(ctx, "SendEvents", err);
  }
  return ok();
}

// The target's membership in the room's current state ("" when none), or
// the 500 answer. The current state, not the membership table: a ban of a
// user who had already left, or never joined, is in the state at once.
std::variant<std::string, Resp> targetMembership(Context ctx, RoomserverAPI& rsAPI, const std::string& roomID,
                                                 const std::string& userID) {
  rsapi::QueryCurrentStateResponse res;
  if (Error err = rsAPI.QueryCurrentState(ctx, {roomID, {{"m.room.member", userID}}}, res)) {
    return Resp{500, util::MessageBody(err.Message()), {}};
  }
  auto it = res.StateEvents.find({"m.room.member", userID});
  if (it == res.StateEvents.end() || !it->second.EventRef()) return std::string();
  auto membership = it->second.EventRef().Membership();
  if (!membership.ok()) return Resp{500, util::MessageBody(membership.error().Message()), {}};
  return *membership;
}

// Sends the m.room.third_party_invite event of an invite by identifier.
threepid::ThirdPartyInviteSender thirdPartyInviteSender(const config::ClientAPI& cfg, RoomserverAPI& rsAPI) {
  return [&cfg, &rsAPI](Context ctx, const Device& inviter, const std::string& roomID, const std::string& stateKey,
                        const boost::json::value& content) -> Error {
    hollowmere::EventBuilder builder;
    builder.Sender = inviter.UserID;
    builder.RoomID = roomID;
    builder.Type = "m.room.third_party_invite";
    builder.StateKey = stateKey;
    KV_TRY(builder.SetContent(content));
    KV_ASSIGN_OR_RETURN(hollowmere::HeaderedEvent event,
                        eventutil::QueryAndBuildEvent(ctx, builder, cfg.Matrix->SigningIdentity(),
                                                      std::chrono::system_clock::now(), rsAPI, nullptr));
    return rsapi::SendEvents(ctx, rsAPI, rsapi::KindNew, {event}, cfg.Matrix->ServerName, std::nullopt);
  };
}

// Whether the invite went to the identity server instead (a 3PID with no
// Matrix ID), or the answer to give.
std::variant<bool, Resp> checkAndProcessThreepid(http::Request& req, const Device& dev,
                                                 threepid::MembershipRequest& body, const config::ClientAPI& cfg,
                                                 RoomserverAPI& rsAPI, userutil::AccountDatabase* accountDB,
                                                 const std::string& roomID, threepid::IdentityClient& ids) {
  auto stored =
      threepid::CheckAndProcessInvite(req.ctx, dev, body, ids, accountDB, roomID, thirdPartyInviteSender(cfg, rsAPI));
  if (stored.ok()) return *stored;
  const Error& err = stored.error();
  if (Is(err, threepid::ErrMissingParameter)) return jsonerror::Respond(400, "M_BAD_JSON", err.Message());
  if (Is(err, threepid::ErrNotTrusted)) {
    return jsonerror::Respond(400, "M_SERVER_NOT_TRUSTED", "Untrusted server '" + body.IDServer + "'");
  }
  if (Is(err, eventutil::ErrRoomNoExists)) return jsonerror::Respond(404, "M_NOT_FOUND", err.Message());
  if (const auto* bad = As<hollowmere::BadJSONError>(err)) {
    return jsonerror::Respond(400, "M_BAD_JSON", bad->Message());
  }
  return SubmissionFailure(req.ctx, "threepid.CheckAndProcessInvite", err);
}

}  // namespace

Result<std::chrono::system_clock::time_point> EventTime(const http::Request& req, const Device& dev) {
  auto ts = httputil::ParseTSParam(req);
  if (!ts.ok()) return ts.error();
  // Only an application service may say when its events happened.
  if (dev.AppserviceID.empty()) return std::chrono::system_clock::now();
  return *ts;
}

std::optional<Resp> checkMemberInRoom(Context ctx, RoomserverAPI& rsAPI, const std::string& userID,
                                      const std::string& roomID) {
  rsapi::QueryCurrentStateRequest req;
  req.RoomID = roomID;
  req.StateTuples = {{"m.room.member", userID}};
  rsapi::QueryCurrentStateResponse res;
  if (Error err = rsAPI.QueryCurrentState(ctx, req, res)) {
    util::GetLogger(ctx).WithError(err).Error("QueryCurrentState: could not query membership for user");
    return jsonerror::InternalServerError();
  }
  auto it = res.StateEvents.find({"m.room.member", userID});
  if (it != res.StateEvents.end() && it->second.EventRef()) {
    auto membership = it->second.EventRef().Membership();
    if (!membership.ok()) {
      util::GetLogger(ctx).WithError(membership.error()).Error("Member event isn't valid");
      return jsonerror::InternalServerError();
    }
    if (*membership == "join") return std::nullopt;
  }
  return jsonerror::Respond(403, "M_FORBIDDEN", "user does not belong to room");
}

std::optional<Resp> guestAccessRefusal(Context ctx, RoomserverAPI& rsAPI, const Device& dev,
                                       const std::string& roomID) {
  if (!dev.IsGuest) return std::nullopt;
  const hollowmere::StateKeyTuple tuple{std::string(hollowmere::MRoomGuestAccess), ""};
  rsapi::QueryCurrentStateResponse res;
  if (Error err = rsAPI.QueryCurrentState(ctx, {roomID, {tuple}}, res)) {
    return jsonerror::InternalServerError(ctx, "QueryCurrentState", err);
  }
  auto it = res.StateEvents.find(tuple);
  if (it != res.StateEvents.end() && it->second.EventRef()) {
    const boost::json::object content = it->second.EventRef().ContentObject();
    const boost::json::value* access = content.if_contains("guest_access");
    if (access && access->is_string() && access->get_string() == "can_join") return std::nullopt;
  }
  return jsonerror::Respond(403, "M_GUEST_ACCESS_FORBIDDEN", "Guest access is not allowed in this room");
}

Result<userapi::api::Profile> RetrieveUserProfile(Context ctx, const std::string& userID,
                                                  appservice::api::AppServiceQueryAPI* asAPI,
                                                  userutil::AccountDatabase* accountDB) {
  KV_ASSIGN_OR_RETURN(auto split, hollowmere::SplitID('@', userID));
  auto profile = accountDB->GetProfileByLocalpart(ctx, split.localpart);
  if (profile.ok() || !Is(profile.error(), sqlutil::ErrNoRows)) return profile;
  if (asAPI == nullptr) return eventutil::ErrProfileNoExists;
  // A service that claims the user has registered it meanwhile.
  appservice::api::UserIDExistsResponse exists;
  KV_TRY(asAPI->UserIDExists(ctx, {userID}, exists));
  if (!exists.UserIDExists) return eventutil::ErrProfileNoExists;
  return accountDB->GetProfileByLocalpart(ctx, split.localpart);
}

Result<userapi::api::Profile> loadProfile(Context ctx, const std::string& userID, const config::ClientAPI& cfg,
                                          userutil::AccountDatabase* accountDB,
                                          appservice::api::AppServiceQueryAPI* asAPI) {
  KV_ASSIGN_OR_RETURN(auto split, hollowmere::SplitID('@', userID));
  if (split.server != cfg.Matrix->ServerName) return userapi::api::Profile{};
  return RetrieveUserProfile(ctx, userID, asAPI, accountDB);
}

Result<hollowmere::HeaderedEvent> buildMembershipEvent(
    Context ctx, const std::string& targetUserID, const std::string& reason, userutil::AccountDatabase* accountDB,
    const Device& dev, const std::string& membership, const std::string& roomID, bool isDirect,
    const config::ClientAPI& cfg, std::chrono::system_clock::time_point evTime, RoomserverAPI& rsAPI,
    appservice::api::AppServiceQueryAPI* asAPI) {
  if (targetUserID.empty()) return errMissingUserID;
  KV_ASSIGN_OR_RETURN(userapi::api::Profile profile, loadProfile(ctx, targetUserID, cfg, accountDB, asAPI));

  hollowmere::EventBuilder builder;
  builder.Sender = dev.UserID;
  builder.RoomID = roomID;
  builder.Type = "m.room.member";
  builder.StateKey = targetUserID;
  hollowmere::MemberContent content;
  content.Membership = membership;
  content.DisplayName = profile.DisplayName;
  content.AvatarURL = profile.AvatarURL;
  content.Reason = reason;
  content.IsDirect = isDirect;
  KV_TRY(builder.SetContent(content.ToJSON()));
  return eventutil::QueryAndBuildEvent(ctx, builder, cfg.Matrix->SigningIdentity(), evTime, rsAPI, nullptr);
}

Resp SendBan(http::Request& req, userutil::AccountDatabase* accountDB, const Device& dev, const std::string& roomID,
             const config::ClientAPI& cfg, RoomserverAPI& rsAPI, appservice::api::AppServiceQueryAPI* asAPI) {
  auto data = extractRequestData(req, dev, roomID, rsAPI);
  if (auto* r = std::get_if<Resp>(&data)) return *r;
  const auto& d = std::get<requestData>(data);
  return sendMembership(req.ctx, accountDB, dev, roomID, "ban", d.body.Reason, cfg, d.body.UserID, d.evTime,
                        d.roomVersion, rsAPI, asAPI);
}

Resp SendKick(http::Request& req, userutil::AccountDatabase* accountDB, const Device& dev, const std::string& roomID,
              const config::ClientAPI& cfg, RoomserverAPI& rsAPI, appservice::api::AppServiceQueryAPI* asAPI) {
  auto data = extractRequestData(req, dev, roomID, rsAPI);
  if (auto* r = std::get_if<Resp>(&data)) return *r;
  const auto& d = std::get<requestData>(data);
  if (d.body.UserID.empty()) return jsonerror::Respond(400, "M_BAD_JSON", "missing user_id");
  if (auto notMember = checkMemberInRoom(req.ctx, rsAPI, dev.UserID, roomID)) return *notMember;
  auto membership = targetMembership(req.ctx, rsAPI, roomID, d.body.UserID);
  if (auto* r = std::get_if<Resp>(&membership)) return *r;
  const std::string& m = std::get<std::string>(membership);
  if (m != "join" && m != "invite") {
    return jsonerror::Respond(403, "M_UNKNOWN", "cannot /kick banned or left users");
  }
  return sendMembership(req.ctx, accountDB, dev, roomID, "leave", d.body.Reason, cfg, d.body.UserID, d.evTime,
                        d.roomVersion, rsAPI, asAPI);
}

Resp SendUnban(http::Request& req, userutil::AccountDatabase* accountDB, const Device& dev, const std::string& roomID,
               const config::ClientAPI& cfg, RoomserverAPI& rsAPI, appservice::api::AppServiceQueryAPI* asAPI) {
  auto data = extractRequestData(req, dev, roomID, rsAPI);
  if (auto* r = std::get_if<Resp>(&data)) return *r;
  const auto& d = std::get<requestData>(data);
  if (d.body.UserID.empty()) return jsonerror::Respond(400, "M_BAD_JSON", "missing user_id");
  auto membership = targetMembership(req.ctx, rsAPI, roomID, d.body.UserID);
  if (auto* r = std::get_if<Resp>(&membership)) return *r;
  if (std::get<std::string>(membership) != "ban") {
    return jsonerror::Respond(400, "M_UNKNOWN", "can only /unban users that are banned");
  }
  return sendMembership(req.ctx, accountDB, dev, roomID, "leave", d.body.Reason, cfg, d.body.UserID, d.evTime,
                        d.roomVersion, rsAPI, asAPI);
}

Resp SendInvite(http::Request& req, userutil::AccountDatabase* accountDB, const Device& dev, const std::string& roomID,
                const config::ClientAPI& cfg, RoomserverAPI& rsAPI, appservice::api::AppServiceQueryAPI* asAPI,
                threepid::IdentityClient& ids) {
  auto data = extractRequestData(req, dev, roomID, rsAPI);
  if (auto* r = std::get_if<Resp>(&data)) return *r;
  auto& d = std::get<requestData>(data);

  auto stored = checkAndProcessThreepid(req, dev, d.body, cfg, rsAPI, accountDB, roomID, ids);
  if (auto* r = std::get_if<Resp>(&stored)) return *r;
  if (std::get<bool>(stored)) return ok();

  auto event = buildMembershipEvent(req.ctx, d.body.UserID, d.body.Reason, accountDB, dev, "invite", roomID, false, cfg,
                                    d.evTime, rsAPI, asAPI);
  if (!event.ok()) return buildFailure(req.ctx, event.error());
  hollowmere::HeaderedEvent headered(event->EventRef(), d.roomVersion);
  if (Error err = rsapi::SendInvite(req.ctx, rsAPI, headered, {}, cfg.Matrix->ServerName, std::nullopt)) {
    if (const auto* refusal = rsapi::FindPerformError(err)) return refusal->JSONResponse();
    util::GetLogger(req.ctx).WithError(err).Error("roomserverAPI.SendInvite failed");
    return jsonerror::InternalServerError();
  }
  return ok();
}

Resp SendForget(http::Request& req, const Device& dev, const std::string& roomID, RoomserverAPI& rsAPI) {
  Logger logger = util::GetLogger(req.ctx).WithField("roomID", roomID).WithField("userID", dev.UserID);
  rsapi::QueryMembershipForUserResponse membership;
  if (Error err = rsAPI.QueryMembershipForUser(req.ctx, {roomID, dev.UserID}, membership)) {
    logger.WithError(err).Error("QueryMembershipForUser: could not query membership for user");
    return jsonerror::InternalServerError();
  }
  if (membership.IsInRoom) return jsonerror::Respond(400, "M_FORBIDDEN", "user is still a member of the room");
  if (!membership.HasBeenInRoom) return jsonerror::Respond(400, "M_FORBIDDEN", "user did not belong to room");
  rsapi::PerformForgetResponse res;
  if (Error err = rsAPI.PerformForget(req.ctx, {roomID, dev.UserID}, res)) {
    logger.WithError(err).Error("PerformForget: unable to forget room");
    return jsonerror::InternalServerError();
  }
  return ok();
}

Resp GetMemberships(http::Request& req, const Device& dev, const std::string& roomID, bool joinedOnly,
                    RoomserverAPI& rsAPI) {
  rsapi::QueryMembershipsForRoomRequest query;
  query.JoinedOnly = joinedOnly;
  query.RoomID = roomID;
  query.Sender = dev.UserID;
  rsapi::QueryMembershipsForRoomResponse res;
  if (Error err = rsAPI.QueryMembershipsForRoom(req.ctx, query, res)) {
    util::GetLogger(req.ctx).WithError(err).Error("rsAPI.QueryMembershipsForRoom failed");
    return jsonerror::InternalServerError();
  }
  if (!res.HasBeenInRoom) {
    return jsonerror::Respond(403, "M_FORBIDDEN",
                              "You aren't a member of the room and weren't previously a member of the room.");
  }
  if (!joinedOnly) return Resp{200, boost::json::object{{"chunk", hollowmere::ClientEventsToJSON(res.JoinEvents)}}, {}};

  boost::json::object joined;
  for (const hollowmere::ClientEvent& ev : res.JoinEvents) {
    boost::system::error_code ec;
    boost::json::value content = boost::json::parse(ev.Content, ec);
    std::string displayName, avatarURL;
    Error err =
        ec ? NewError(ec.message())
           : httputil::ObjectReader(content).String("displayname", &displayName).String("avatar_url", &avatarURL).Err();
    if (err || !content.is_object()) {
      util::GetLogger(req.ctx).WithError(err).Error("failed to unmarshal event content");
      return jsonerror::InternalServerError();
    }
    joined[ev.Sender] = boost::json::object{{"display_name", displayName}, {"avatar_url", avatarURL}};
  }
  return Resp{200, boost::json::object{{"joined", std::move(joined)}}, {}};
}

Resp GetJoinedRooms(http::Request& req, const Device& dev, RoomserverAPI& rsAPI) {
  rsapi::QueryRoomsForUserResponse res;
  if (Error err = rsAPI.QueryRoomsForUser(req.ctx, {dev.UserID, "join"}, res)) {
    util::GetLogger(req.ctx).WithError(err).Error("QueryRoomsForUser failed");
    return jsonerror::InternalServerError();
  }
  boost::json::array rooms;
  for (const auto& id : res.RoomIDs) rooms.emplace_back(id);
  return Resp{200, boost::json::object{{"joined_rooms", std::move(rooms)}}, {}};
}

}  // namespace korvalin::clientapi::routing
