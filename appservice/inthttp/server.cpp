/*
 * Binds each internal API path to the matching method of the query interface, using the path
 * constants the client also uses, so both sides agree.
 */
#include "appservice/inthttp/server.h"

#include "appservice/inthttp/routes.h"
#include "internal/httputil/internalapi.h"

namespace korvalin::appservice::inthttp {

void AddRoutes(http::Router& router, api::AppServiceQueryAPI& api) {
  using API = api::AppServiceQueryAPI;
  httputil::AddInternalAPIRoute(router, kRoomAliasExistsPath, api, &API::RoomAliasExists);
  httputil::AddInternalAPIRoute(router, kUserIDExistsPath, api, &API::UserIDExists);
}

}  // namespace korvalin::appservice::inthttp
