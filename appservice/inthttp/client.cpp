/*
 * Implements the query interface by forwarding each question to another process over the internal
 * HTTP API. The connect address is joined with a path from routes.h, and CallInternalAPI gets the
 * request, the response to fill and the name of the operation's span.
 */
#include "appservice/inthttp/client.h"

#include "appservice/inthttp/routes.h"
#include "internal/httputil/internalapi.h"

namespace korvalin::appservice::inthttp {

namespace {

class httpAppServiceQueryAPI final : public api::AppServiceQueryAPI {
 public:
  httpAppServiceQueryAPI(std::string appserviceURL, http::Client& httpClient)
      : appserviceURL_(std::move(appserviceURL)), httpClient_(httpClient) {}

  Error RoomAliasExists(Context ctx, const api::RoomAliasExistsRequest& req,
                        api::RoomAliasExistsResponse& res) override {
    return httputil::CallInternalAPI(ctx, httpClient_, appserviceURL_ + kRoomAliasExistsPath,
                                     "appserviceRoomAliasExists", req, res);
  }
  Error UserIDExists(Context ctx, const api::UserIDExistsRequest& req, api::UserIDExistsResponse& res) override {
    return httputil::CallInternalAPI(ctx, httpClient_, appserviceURL_ + kUserIDExistsPath, "appserviceUserIDExists",
                                     req, res);
  }

 private:
  // Joined to a path that begins with "/", so the address is given without a trailing slash.
  const std::string appserviceURL_;
  // Borrowed, not owned.
  http::Client& httpClient_;
};

}  // namespace

// Callers see only the interface; the implementing class stays local to this file.
std::unique_ptr<api::AppServiceQueryAPI> NewAppserviceClient(std::string appserviceURL, http::Client& httpClient) {
  return std::make_unique<httpAppServiceQueryAPI>(std::move(appserviceURL), httpClient);
}

}  // namespace korvalin::appservice::inthttp
