#pragma once
// The server side of the room server's internal API: every route the
// client calls, answered by api.

#include "internal/http/router.h"
#include "roomserver/api/internal_api.h"

namespace korvalin::roomserver::inthttp {

// Adds the routes to router (the "/api/" router of an internal API
// listener, see httputil::ListenInternalAPI); api must outlive it.
void AddRoutes(http::Router& router, api::RoomserverInternalAPI& api);

}  // namespace korvalin::roomserver::inthttp
