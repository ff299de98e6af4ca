#pragma once
// The server side of the signing-key server's internal API, for whatever
// implements it.

#include "internal/http/router.h"
#include "signingkeyserver/api/api.h"

namespace korvalin::signingkeyserver::inthttp {

// Adds the routes to router (the "/api/" router of an internal API
// listener); api must outlive it.
void AddRoutes(http::Router& router, api::SigningKeyServerAPI& api);

}  // namespace korvalin::signingkeyserver::inthttp
