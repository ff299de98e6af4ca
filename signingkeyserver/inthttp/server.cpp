/*
 * Binds the two key operations of the API to their paths by member pointer, so a request matched
 * by the router ends in a call on api.
 */
#include "signingkeyserver/inthttp/server.h"

#include "internal/httputil/internalapi.h"
#include "signingkeyserver/inthttp/routes.h"

namespace korvalin::signingkeyserver::inthttp {

void AddRoutes(http::Router& router, api::SigningKeyServerAPI& api) {
  using API = api::SigningKeyServerAPI;
  httputil::AddInternalAPIRoute(router, kInputPublicKeysPath, api, &API::InputPublicKeys);
  httputil::AddInternalAPIRoute(router, kQueryPublicKeysPath, api, &API::QueryPublicKeys);
}

}  // namespace korvalin::signingkeyserver::inthttp
