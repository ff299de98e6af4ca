#pragma once
// The server side of the key server's internal API.

#include "internal/http/router.h"
#include "keyserver/api/api.h"

namespace korvalin::keyserver::inthttp {

// Adds the routes to router (the "/api/" router of an internal API
// listener); api must outlive it.
void AddRoutes(http::Router& router, api::KeyInternalAPI& api);

}  // namespace korvalin::keyserver::inthttp
