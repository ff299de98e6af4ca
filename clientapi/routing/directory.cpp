// Room aliases (resolve, create, delete) and whether a room is listed in
// this server's room directory. Aliases, their creators and the listing
// live in the room server; an alias of another server is asked of it.

#include <boost/json.hpp>

#include "clientapi/httputil/httputil.h"
#include "clientapi/routing/routing.h"
#include "hollowmere/content.h"
#include "util/jsonerror.h"

namespace korvalin::clientapi::routing {

namespace rsapi = roomserver::api;
namespace fsapi = federationsender::api;
using Resp = util::JSONResponse;

namespace {

Resp ok() { return Resp{200, boost::json::object{}, {}}; }

Resp badAlias() { return jsonerror::Respond(400, "M_BAD_JSON", "Room alias must be in the form '#localpart:domain'"); }

boost::json::value directoryResponse(const std::string& roomID, const std::vector<hollowmere::ServerName>& servers) {
  boost::json::array list;
  for (const auto& s : servers) list.emplace_back(s);
  return boost::json::object{{"room_id", roomID}, {"servers", std::move(list)}};
}

}  // namespace

std::optional<Resp> aliasReservedByAppService(const config::ClientAPI& cfg, const std::string& userID,
                                              const std::string& alias) {
  if (!cfg.Derived) return std::nullopt;
  for (const auto& as : cfg.Derived->ApplicationServices) {
    if ("@" + as.SenderLocalpart + ":" + cfg.Matrix->ServerName == userID) continue;
    auto aliases = as.NamespaceMap.find("aliases");
    if (aliases == as.NamespaceMap.end()) continue;
    for (const auto& ns : aliases->second) {
      if (ns.Exclusive && ns.RegexpObject.MatchString(alias)) {
        return jsonerror::Respond(400, "M_EXCLUSIVE", "Alias is reserved by an application service");
      }
    }
  }
  return std::nullopt;
}

Resp DirectoryRoom(http::Request& req, const std::string& roomAlias, api::FederationClient& federation,
                   const config::ClientAPI& cfg, RoomserverAPI& rsAPI, fsapi::FederationSenderInternalAPI& fsAPI) {
  auto split = hollowmere::SplitID('#', roomAlias);
  if (!split.ok()) return badAlias();
  Logger logger = util::GetLogger(req.ctx);

  rsapi::GetRoomIDForAliasResponse local;
  if (Error err = rsAPI.GetRoomIDForAlias(req.ctx, {roomAlias, true}, local)) {
    logger.WithError(err).Error("rsAPI.GetRoomIDForAlias failed");
    return jsonerror::InternalServerError();
  }
  std::string roomID = local.RoomID;
  std::vector<hollowmere::ServerName> servers;
  if (!roomID.empty()) {
    fsapi::QueryJoinedHostServerNamesInRoomResponse joined;
    if (Error err = fsAPI.QueryJoinedHostServerNamesInRoom(req.ctx, {roomID}, joined)) {
      logger.WithError(err).Error("fedSenderAPI.QueryJoinedHostServerNamesInRoom failed");
      return jsonerror::InternalServerError();
    }
    servers = std::move(joined.ServerNames);
  } else if (split->server != cfg.Matrix->ServerName) {
    auto remote = federation.LookupRoomAlias(req.ctx, split->server, roomAlias);
    if (!remote.ok()) {
      logger.WithError(remote.error()).Error("federation.LookupRoomAlias failed");
      return jsonerror::InternalServerError();
    }
    roomID = remote->RoomID;
    servers = remote->Servers;
  }
  if (roomID.empty()) return jsonerror::Respond(404, "M_NOT_FOUND", "Room alias " + roomAlias + " not found");
  return Resp{200, directoryResponse(roomID, servers), {}};
}

Resp SetLocalAlias(http::Request& req, const Device& dev, const std::string& alias, const config::ClientAPI& cfg,
                   RoomserverAPI& rsAPI) {
  auto split = hollowmere::SplitID('#', alias);
  if (!split.ok()) return badAlias();
  const std::string& serverName = cfg.Matrix->ServerName;
  if (split->server != serverName) return jsonerror::Respond(403, "M_FORBIDDEN", "Alias must be on local homeserver");

  if (auto reserved = aliasReservedByAppService(cfg, dev.UserID, alias)) return *reserved;

  std::string roomID;
  if (auto bad = httputil::UnmarshalJSONRequest(req, [&](const boost::json::value& v) {
        return httputil::ObjectReader(v).String("room_id", &roomID).Err();
      })) {
    return *bad;
  }
  rsapi::SetRoomAliasResponse res;
  if (Error err = rsAPI.SetRoomAlias(req.ctx, {dev.UserID, alias, roomID}, res)) {
    // Only a member of the room may name it.
    if (const auto* refusal = rsapi::FindPerformError(err)) return refusal->JSONResponse();
    util::GetLogger(req.ctx).WithError(err).Error("aliasAPI.SetRoomAlias failed");
    return jsonerror::InternalServerError();
  }
  if (res.AliasExists) return jsonerror::Respond(409, "M_UNKNOWN", "The alias " + alias + " already exists.");
  return ok();
}

Resp RemoveLocalAlias(http::Request& req, const Device& dev, const std::string& alias, RoomserverAPI& rsAPI) {
  rsapi::GetCreatorIDForAliasResponse creator;
  if (Error err = rsAPI.GetCreatorIDForAlias(req.ctx, {alias}, creator)) {
    util::GetLogger(req.ctx).WithError(err).Error("aliasAPI.GetCreatorIDForAlias failed");
    return jsonerror::InternalServerError();
  }
  if (creator.UserID.empty()) return jsonerror::Respond(404, "M_NOT_FOUND", "Alias does not exist");
  if (creator.UserID != dev.UserID) {
    return jsonerror::Respond(403, "M_FORBIDDEN", "You do not have permission to delete this alias");
  }
  rsapi::RemoveRoomAliasResponse res;
  if (Error err = rsAPI.RemoveRoomAlias(req.ctx, {dev.UserID, alias}, res)) {
    util::GetLogger(req.ctx).WithError(err).Error("aliasAPI.RemoveRoomAlias failed");
    return jsonerror::InternalServerError();
  }
  return ok();
}

Resp GetVisibility(http::Request& req, RoomserverAPI& rsAPI, const std::string& roomID) {
  rsapi::QueryPublishedRoomsResponse res;
  if (Error err = rsAPI.QueryPublishedRooms(req.ctx, {roomID}, res)) {
    util::GetLogger(req.ctx).WithError(err).Error("QueryPublishedRooms failed");
    return jsonerror::InternalServerError();
  }
  // The room server may list every published room: this room is public
  // exactly when it is among them.
  bool published = std::find(res.RoomIDs.begin(), res.RoomIDs.end(), roomID) != res.RoomIDs.end();
  return Resp{200, boost::json::object{{"visibility", published ? "public" : "private"}}, {}};
}

Resp SetVisibility(http::Request& req, RoomserverAPI& rsAPI, const Device& dev, const std::string& roomID) {
  if (auto notMember = checkMemberInRoom(req.ctx, rsAPI, dev.UserID, roomID)) return *notMember;

  rsapi::QueryLatestEventsAndStateResponse latest;
  Error err = rsAPI.QueryLatestEventsAndState(req.ctx, {roomID, {{"m.room.power_levels", ""}}}, latest);
  if (err || latest.StateEvents.empty() || !latest.StateEvents.front().EventRef()) {
    util::GetLogger(req.ctx).WithError(err).Error("could not query events from room");
    return jsonerror::InternalServerError();
  }
  hollowmere::PowerLevelContent levels;
  if (auto parsed = hollowmere::NewPowerLevelContentFromEvent(latest.StateEvents.front().EventRef()); parsed.ok()) {
    levels = *parsed;
  }
  // The listing shows the room under its canonical alias: who may change
  // that may change the listing (the aliases event is open to every member).
  if (levels.UserLevel(dev.UserID) < levels.EventLevel("m.room.canonical_alias", true)) {
    return jsonerror::Respond(403, "M_FORBIDDEN", "userID doesn't have power level to change visibility");
  }

  std::string visibility;
  if (auto bad = httputil::UnmarshalJSONRequest(req, [&](const boost::json::value& v) {
        return httputil::ObjectReader(v).String("visibility", &visibility).Err();
      })) {
    return *bad;
  }
  rsapi::PerformPublishResponse res;
  rsAPI.PerformPublish(req.ctx, {roomID, visibility}, res);
  if (res.Error) {
    util::GetLogger(req.ctx).WithField("error", res.Error->Error()).Error("PerformPublish failed");
    return res.Error->JSONResponse();
  }
  return ok();
}

}  // namespace korvalin::clientapi::routing
