#pragma once
// The server side of the application-service component's internal API.

#include "appservice/api/api.h"
#include "internal/http/router.h"

namespace korvalin::appservice::inthttp {

// Adds the routes to router (the "/api/" router of an internal API
// listener); api must outlive it.
void AddRoutes(http::Router& router, api::AppServiceQueryAPI& api);

}  // namespace korvalin::appservice::inthttp
