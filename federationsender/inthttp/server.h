#pragma once
// The server side of the federation sender's internal API.

#include "federationsender/api/api.h"
#include "internal/http/router.h"

namespace korvalin::federationsender::inthttp {

// Adds the routes to router (the "/api/" router of an internal API
// listener); api must outlive it.
void AddRoutes(http::Router& router, api::FederationSenderInternalAPI& api);

}  // namespace korvalin::federationsender::inthttp
