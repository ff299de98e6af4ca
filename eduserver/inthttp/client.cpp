/*
 * Turns each call on the EDU input interface into a request to the EDU server, sent by
 * httputil::CallInternalAPI, whose Error is returned unchanged. The paths come from routes.h,
 * which the server side registers too, so both ends change together.
 */
#include "eduserver/inthttp/client.h"

#include "eduserver/inthttp/routes.h"
#include "internal/httputil/internalapi.h"

namespace korvalin::eduserver::inthttp {

namespace {

class httpEDUServerInputAPI final : public api::EDUServerInputAPI {
 public:
  httpEDUServerInputAPI(std::string eduServerURL, http::Client& httpClient)
      : eduServerURL_(std::move(eduServerURL)), httpClient_(httpClient) {}

  Error InputTypingEvent(Context ctx, const api::InputTypingEventRequest& req,
                         api::InputTypingEventResponse& res) override {
    return httputil::CallInternalAPI(ctx, httpClient_, eduServerURL_ + kInputTypingEventPath, "InputTypingEvent", req,
                                     res);
  }
  Error InputSendToDeviceEvent(Context ctx, const api::InputSendToDeviceEventRequest& req,
                               api::InputSendToDeviceEventResponse& res) override {
    return httputil::CallInternalAPI(ctx, httpClient_, eduServerURL_ + kInputSendToDeviceEventPath,
                                     "InputSendToDeviceEvent", req, res);
  }
  Error InputReceiptEvent(Context ctx, const api::InputReceiptEventRequest& req,
                          api::InputReceiptEventResponse& res) override {
    // The span name here ends in "Path", unlike the method's name; the route and span test expects
    // exactly this string.
    return httputil::CallInternalAPI(ctx, httpClient_, eduServerURL_ + kInputReceiptEventPath, "InputReceiptEventPath",
                                     req, res);
  }

 private:
  const std::string eduServerURL_;
  // Held by reference, not owned.
  http::Client& httpClient_;
};

}  // namespace

std::unique_ptr<api::EDUServerInputAPI> NewEDUServerClient(std::string eduServerURL, http::Client& httpClient) {
  return std::make_unique<httpEDUServerInputAPI>(std::move(eduServerURL), httpClient);
}

}  // namespace korvalin::eduserver::inthttp
