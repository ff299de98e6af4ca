/*
 * Forwards each key server operation to a remote process as one internal API call, so that callers
 * hold the same interface as in the key server's own process. The overrides differ only in route
 * and name and all go through Call, which posts the outcome into the response. Nothing is kept
 * between calls except the base URL and a borrowed HTTP client.
 */
#include "keyserver/inthttp/client.h"

#include "internal/httputil/internalapi.h"
#include "keyserver/inthttp/routes.h"

namespace korvalin::keyserver::inthttp {

namespace {

class httpKeyInternalAPI final : public api::KeyInternalAPI {
 public:
  httpKeyInternalAPI(std::string apiURL, http::Client& httpClient)
      : apiURL_(std::move(apiURL)), httpClient_(httpClient) {}

  // Wired in the key server's own process.
  void SetUserAPI(userapi::api::UserInternalAPI*) override {}

  void InputDeviceListUpdate(Context ctx, const api::InputDeviceListUpdateRequest& req,
                             api::InputDeviceListUpdateResponse& res) override {
    Call(ctx, kInputDeviceListUpdatePath, "InputDeviceListUpdate", req, res);
  }
  void PerformClaimKeys(Context ctx, const api::PerformClaimKeysRequest& req,
                        api::PerformClaimKeysResponse& res) override {
    Call(ctx, kPerformClaimKeysPath, "PerformClaimKeys", req, res);
  }
  void PerformUploadKeys(Context ctx, const api::PerformUploadKeysRequest& req,
                         api::PerformUploadKeysResponse& res) override {
    Call(ctx, kPerformUploadKeysPath, "PerformUploadKeys", req, res);
  }
  void QueryKeys(Context ctx, const api::QueryKeysRequest& req, api::QueryKeysResponse& res) override {
    Call(ctx, kQueryKeysPath, "QueryKeys", req, res);
  }
  void QueryOneTimeKeys(Context ctx, const api::QueryOneTimeKeysRequest& req,
                        api::QueryOneTimeKeysResponse& res) override {
    Call(ctx, kQueryOneTimeKeysPath, "QueryOneTimeKeys", req, res);
  }
  void QueryDeviceMessages(Context ctx, const api::QueryDeviceMessagesRequest& req,
                           api::QueryDeviceMessagesResponse& res) override {
    Call(ctx, kQueryDeviceMessagesPath, "QueryDeviceMessages", req, res);
  }
  void QueryKeyChanges(Context ctx, const api::QueryKeyChangesRequest& req,
                       api::QueryKeyChangesResponse& res) override {
    Call(ctx, kQueryKeyChangesPath, "QueryKeyChanges", req, res);
  }

 private:
  // Every operation reports a failed call in the response's Error.
  template <class Req, class Res>
  void Call(Context ctx, const char* route, std::string_view span, const Req& req, Res& res) {
    if (Error err = httputil::CallInternalAPI(ctx, httpClient_, apiURL_ + route, span, req, res)) {
      res.Error = api::KeyError{err.Message()};
    }
  }

  const std::string apiURL_;
  // Borrowed, not owned: a reference, so the client object has to be destroyed before the HTTP
  // client it points to.
  http::Client& httpClient_;
};

}  // namespace

std::unique_ptr<api::KeyInternalAPI> NewKeyServerClient(std::string apiURL, http::Client& httpClient) {
  return std::make_unique<httpKeyInternalAPI>(std::move(apiURL), httpClient);
}

}  // namespace korvalin::keyserver::inthttp
