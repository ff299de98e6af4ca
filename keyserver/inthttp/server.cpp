/*
 * Binds each route of routes.h to the matching member function of the key server's interface.
 */
#include "keyserver/inthttp/server.h"

#include "internal/httputil/internalapi.h"
#include "keyserver/inthttp/routes.h"

namespace korvalin::keyserver::inthttp {

// The routes call through api by reference. A new operation needs a line here, a path constant and
// an override in the client; one without its line here has no route to answer it.
void AddRoutes(http::Router& router, api::KeyInternalAPI& api) {
  using API = api::KeyInternalAPI;
  httputil::AddInternalAPIRoute(router, kInputDeviceListUpdatePath, api, &API::InputDeviceListUpdate);
  httputil::AddInternalAPIRoute(router, kPerformClaimKeysPath, api, &API::PerformClaimKeys);
  httputil::AddInternalAPIRoute(router, kPerformUploadKeysPath, api, &API::PerformUploadKeys);
  httputil::AddInternalAPIRoute(router, kQueryKeysPath, api, &API::QueryKeys);
  httputil::AddInternalAPIRoute(router, kQueryOneTimeKeysPath, api, &API::QueryOneTimeKeys);
  httputil::AddInternalAPIRoute(router, kQueryDeviceMessagesPath, api, &API::QueryDeviceMessages);
  httputil::AddInternalAPIRoute(router, kQueryKeyChangesPath, api, &API::QueryKeyChanges);
}

}  // namespace korvalin::keyserver::inthttp
