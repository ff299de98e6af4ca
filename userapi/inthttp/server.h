#pragma once
// The server side of the user API's internal API.

#include "internal/http/router.h"
#include "userapi/api/api.h"

namespace korvalin::userapi::inthttp {

// Adds the routes to router (the "/api/" router of an internal API
// listener); api must outlive it.
void AddRoutes(http::Router& router, api::UserInternalAPI& api);

}  // namespace korvalin::userapi::inthttp
