// Joining (by room ID or alias), leaving, peeking and unpeeking: each asks
// the room server's performer and turns its outcome into the answer. A
// join is waited for a bounded time, then goes on in the background.

#include <boost/json.hpp>
#include <memory>

#include "clientapi/httputil/httputil.h"
#include "clientapi/routing/routing.h"
#include "hollowmere/auth.h"
#include "internal/task.h"
#include "util/jsonerror.h"

namespace korvalin::clientapi::routing {

namespace rsapi = roomserver::api;
using Resp = util::JSONResponse;

namespace {

std::vector<hollowmere::ServerName> serverNames(const http::Request& req) { return req.QueryParams("server_name"); }

Resp roomIDAnswer(const std::string& roomID) { return Resp{200, boost::json::object{{"room_id", roomID}}, {}}; }

}  // namespace

Resp JoinRoomByIDOrAlias(http::Request& req, const Device& dev, RoomserverAPI& rsAPI,
                         userutil::AccountDatabase* accountDB, const std::string& roomIDOrAlias,
                         std::chrono::milliseconds timeout) {
  // A guest joins only a room that lets guests in, which the room's state
  // here tells: an alias is resolved here first, and a room this server
  // does not hold is refused.
  if (dev.IsGuest) {
    std::string roomID = roomIDOrAlias;
    if (roomIDOrAlias.starts_with('#')) {
      rsapi::GetRoomIDForAliasResponse alias;
      if (Error err = rsAPI.GetRoomIDForAlias(req.ctx, {roomIDOrAlias, true}, alias)) {
        return jsonerror::InternalServerError(req.ctx, "rsAPI.GetRoomIDForAlias", err);
      }
      roomID = alias.RoomID;
    }
    if (auto refused = guestAccessRefusal(req.ctx, rsAPI, dev, roomID)) return *refused;
  }

  rsapi::PerformJoinRequest joinReq;
  joinReq.RoomIDOrAlias = roomIDOrAlias;
  joinReq.UserID = dev.UserID;
  joinReq.ServerNames = serverNames(req);
  // Whatever the body holds travels as extra content; a body that is
  // missing or not JSON joins all the same.
  (void)httputil::UnmarshalJSONRequest(req, [&](const boost::json::value& v) -> Error {
    if (v.is_object()) joinReq.Content = v.as_object();
    return {};
  });

  auto split = hollowmere::SplitID('@', dev.UserID);
  if (!split.ok()) {
    util::GetLogger(req.ctx).WithError(split.error()).Error("hollowmere.SplitID failed");
  } else if (auto profile = accountDB->GetProfileByLocalpart(req.ctx, split->localpart); !profile.ok()) {
    util::GetLogger(req.ctx).WithError(profile.error()).Error("accountDB.GetProfileByLocalpart failed");
  } else {
    joinReq.Content["displayname"] = profile->DisplayName;
    joinReq.Content["avatar_url"] = profile->AvatarURL;
  }
  // The client's content may add to a join, never make it something else.
  joinReq.Content["membership"] = "join";

  // One slot: the task's single send never waits, also after a 202.
  auto result = std::make_shared<Channel<Resp>>(1);
  Context joinCtx = WithoutCancel(req.ctx);
  Go("join " + roomIDOrAlias, [result, joinCtx, joinReq, &rsAPI] {
    rsapi::PerformJoinResponse joinRes;
    rsAPI.PerformJoin(joinCtx, joinReq, joinRes);
    result->TrySend(joinRes.Error ? joinRes.Error->JSONResponse() : roomIDAnswer(joinRes.RoomID));
    result->Close();
  });
  if (auto answer = result->RecvFor(timeout)) return *answer;
  return jsonerror::Respond(202, "M_UNKNOWN", "The room join will continue in the background.");
}

Resp LeaveRoomByID(http::Request& req, const Device& dev, RoomserverAPI& rsAPI, const std::string& roomID) {
  rsapi::PerformLeaveResponse res;
  if (Error err = rsAPI.PerformLeave(req.ctx, {roomID, dev.UserID}, res)) {
    if (const auto* refusal = As<hollowmere::NotAllowed>(err)) {
      return jsonerror::Respond(403, "M_FORBIDDEN", refusal->Message());
    }
    return jsonerror::Respond(400, "M_UNKNOWN", err.Message());
  }
  return Resp{200, boost::json::object{}, {}};
}

Resp PeekRoomByIDOrAlias(http::Request& req, const Device& dev, RoomserverAPI& rsAPI,
                         const std::string& roomIDOrAlias) {
  rsapi::PerformPeekRequest peekReq;
  peekReq.RoomIDOrAlias = roomIDOrAlias;
  peekReq.UserID = dev.UserID;
  peekReq.DeviceID = dev.ID;
  peekReq.ServerNames = serverNames(req);
  rsapi::PerformPeekResponse res;
  rsAPI.PerformPeek(req.ctx, peekReq, res);
  if (res.Error) return res.Error->JSONResponse();
  return roomIDAnswer(res.RoomID);
}

Resp UnpeekRoomByID(http::Request& req, const Device& dev, RoomserverAPI& rsAPI, const std::string& roomID) {
  rsapi::PerformUnpeekResponse res;
  rsAPI.PerformUnpeek(req.ctx, {roomID, dev.UserID, dev.ID}, res);
  if (res.Error) return res.Error->JSONResponse();
  return Resp{200, boost::json::object{}, {}};
}

}  // namespace korvalin::clientapi::routing
