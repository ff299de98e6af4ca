/*
 * Registers one internal API route per EDU input operation, binding each path from routes.h to a
 * method of api. The client appends the same constants to its base URL.
 */
#include "eduserver/inthttp/server.h"

#include "eduserver/inthttp/routes.h"
#include "internal/httputil/internalapi.h"

namespace korvalin::eduserver::inthttp {

void AddRoutes(http::Router& router, api::EDUServerInputAPI& api) {
  using API = api::EDUServerInputAPI;
  httputil::AddInternalAPIRoute(router, kInputTypingEventPath, api, &API::InputTypingEvent);
  httputil::AddInternalAPIRoute(router, kInputSendToDeviceEventPath, api, &API::InputSendToDeviceEvent);
  httputil::AddInternalAPIRoute(router, kInputReceiptEventPath, api, &API::InputReceiptEvent);
}

}  // namespace korvalin::eduserver::inthttp
