// What this server offers: password changes and its room versions.

#include <boost/json.hpp>

#include "clientapi/routing/routing.h"
#include "util/jsonerror.h"

namespace korvalin::clientapi::routing {

using Resp = util::JSONResponse;

Resp GetCapabilities(http::Request& req, RoomserverAPI& rsAPI) {
  roomserver::api::QueryRoomVersionCapabilitiesResponse res;
  if (Error err = rsAPI.QueryRoomVersionCapabilities(req.ctx, {}, res)) {
    util::GetLogger(req.ctx).WithError(err).Error("queryAPI.QueryRoomVersionCapabilities failed");
    return jsonerror::InternalServerError();
  }
  boost::json::object available;
  for (const auto& [version, stability] : res.AvailableRoomVersions) available[version.str()] = stability;
  return Resp{200,
              boost::json::object{
                  {"capabilities", boost::json::object{{"m.change_password", boost::json::object{{"enabled", true}}},
                                                       {"m.room_versions",
                                                        boost::json::object{{"default", res.DefaultRoomVersion.str()},
                                                                            {"available", std::move(available)}}}}}},
              {}};
}

}  // namespace korvalin::clientapi::routing
