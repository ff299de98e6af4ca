#pragma once
// The server side of the EDU server's internal API.

#include "eduserver/api/api.h"
#include "internal/http/router.h"

namespace korvalin::eduserver::inthttp {

// Adds the routes to router (the "/api/" router of an internal API
// listener); api must outlive it.
void AddRoutes(http::Router& router, api::EDUServerInputAPI& api);

}  // namespace korvalin::eduserver::inthttp
