/*
 * Implements the user API interface by forwarding each method over HTTP, so callers can use a user
 * API in another process as if it were local. A method joins the base URL with its route constant
 * and hands the request, the caller's response object and an operation name to CallInternalAPI,
 * whose result it returns unchanged. The class checks nothing, caches nothing and does not retry.
 * Its only state is the base URL and a borrowed HTTP client, both set at construction. Callers get
 * an instance from NewUserAPIClient and see only the interface.
 */
#include "userapi/inthttp/client.h"

#include "internal/httputil/internalapi.h"
#include "userapi/inthttp/routes.h"

namespace korvalin::userapi::inthttp {

namespace {

// The class sits in an unnamed namespace, so other source files can create it only through the
// factory function at the end. A new method in the interface needs an override here, a route
// constant, and a handler on the serving side for the same path.
class httpUserInternalAPI final : public api::UserInternalAPI {
 public:
  // The URL is taken by value and moved into place, while the client is kept as a reference. The
  // caller must keep that HTTP client alive for as long as this object is used.
  httpUserInternalAPI(std::string apiURL, http::Client& httpClient)
      : apiURL_(std::move(apiURL)), httpClient_(httpClient) {}

  Error InputAccountData(Context ctx, const api::InputAccountDataRequest& req,
                         api::InputAccountDataResponse& res) override {
    // The URL is plain concatenation: no slash is added or removed. The base URL must therefore
    // fit the form of the route constants, since a slash on both sides or on neither would give a
    // different path.
    return httputil::CallInternalAPI(ctx, httpClient_, apiURL_ + kInputAccountDataPath, "InputAccountData", req, res);
  }
  Error PerformAccountCreation(Context ctx, const api::PerformAccountCreationRequest& req,
                               api::PerformAccountCreationResponse& res) override {
    // The returned error is passed on as it is. Callers that tell a taken name from other failures
    // by error type, as the in-process tests do with ErrorConflict, depend on CallInternalAPI to
    // give them that type.
    return httputil::CallInternalAPI(ctx, httpClient_, apiURL_ + kPerformAccountCreationPath, "PerformAccountCreation",
                                     req, res);
  }
  Error PerformPasswordUpdate(Context ctx, const api::PerformPasswordUpdateRequest& req,
                              api::PerformPasswordUpdateResponse& res) override {
    return httputil::CallInternalAPI(ctx, httpClient_, apiURL_ + kPerformPasswordUpdatePath, "PerformPasswordUpdate",
                                     req, res);
  }
  Error PerformDeviceCreation(Context ctx, const api::PerformDeviceCreationRequest& req,
                              api::PerformDeviceCreationResponse& res) override {
    return httputil::CallInternalAPI(ctx, httpClient_, apiURL_ + kPerformDeviceCreationPath, "PerformDeviceCreation",
                                     req, res);
  }
  Error PerformDeviceDeletion(Context ctx, const api::PerformDeviceDeletionRequest& req,
                              api::PerformDeviceDeletionResponse& res) override {
    // No field of the request is looked at here. Rules such as refusing users of another server,
    // or reading an empty ID list as all devices but one, have to be applied by the side that
    // serves the route.
    return httputil::CallInternalAPI(ctx, httpClient_, apiURL_ + kPerformDeviceDeletionPath, "PerformDeviceDeletion",
                                     req, res);
  }
  Error PerformLastSeenUpdate(Context ctx, const api::PerformLastSeenUpdateRequest& req,
                              api::PerformLastSeenUpdateResponse& res) override {
    return httputil::CallInternalAPI(ctx, httpClient_, apiURL_ + kPerformLastSeenUpdatePath, "PerformLastSeen", req,
                                     res);
  }
  Error PerformDeviceUpdate(Context ctx, const api::PerformDeviceUpdateRequest& req,
                            api::PerformDeviceUpdateResponse& res) override {
    return httputil::CallInternalAPI(ctx, httpClient_, apiURL_ + kPerformDeviceUpdatePath, "PerformDeviceUpdate", req,
                                     res);
  }
  Error PerformAccountDeactivation(Context ctx, const api::PerformAccountDeactivationRequest& req,
                                   api::PerformAccountDeactivationResponse& res) override {
    return httputil::CallInternalAPI(ctx, httpClient_, apiURL_ + kPerformAccountDeactivationPath,
                                     "PerformAccountDeactivation", req, res);
  }
  Error PerformAccountDeletion(Context ctx, const api::PerformAccountDeletionRequest& req,
                               api::PerformAccountDeletionResponse& res) override {
    return httputil::CallInternalAPI(ctx, httpClient_, apiURL_ + kPerformAccountDeletionPath, "PerformAccountDeletion",
                                     req, res);
  }
  Error PerformOpenIDTokenCreation(Context ctx, const api::PerformOpenIDTokenCreationRequest& req,
                                   api::PerformOpenIDTokenCreationResponse& res) override {
    return httputil::CallInternalAPI(ctx, httpClient_, apiURL_ + kPerformOpenIDTokenCreationPath,
                                     "PerformOpenIDTokenCreation", req, res);
  }
  Error QueryProfile(Context ctx, const api::QueryProfileRequest& req, api::QueryProfileResponse& res) override {
    return httputil::CallInternalAPI(ctx, httpClient_, apiURL_ + kQueryProfilePath, "QueryProfile", req, res);
  }
  Error QueryDeviceInfos(Context ctx, const api::QueryDeviceInfosRequest& req,
                         api::QueryDeviceInfosResponse& res) override {
    return httputil::CallInternalAPI(ctx, httpClient_, apiURL_ + kQueryDeviceInfosPath, "QueryDeviceInfos", req, res);
  }
  Error QueryAccessToken(Context ctx, const api::QueryAccessTokenRequest& req,
                         api::QueryAccessTokenResponse& res) override {
    // Two outcomes must be kept apart. The returned error says that the call failed, while a
    // refusal, such as a service acting for a user it does not cover, is expected in res.Err. A
    // caller that checks only the returned error would miss the refusal.
    return httputil::CallInternalAPI(ctx, httpClient_, apiURL_ + kQueryAccessTokenPath, "QueryAccessToken", req, res);
  }
  Error QueryDevices(Context ctx, const api::QueryDevicesRequest& req, api::QueryDevicesResponse& res) override {
    return httputil::CallInternalAPI(ctx, httpClient_, apiURL_ + kQueryDevicesPath, "QueryDevices", req, res);
  }
  Error QueryAccountData(Context ctx, const api::QueryAccountDataRequest& req,
                         api::QueryAccountDataResponse& res) override {
    return httputil::CallInternalAPI(ctx, httpClient_, apiURL_ + kQueryAccountDataPath, "QueryAccountData", req, res);
  }
  Error QuerySearchProfiles(Context ctx, const api::QuerySearchProfilesRequest& req,
                            api::QuerySearchProfilesResponse& res) override {
    return httputil::CallInternalAPI(ctx, httpClient_, apiURL_ + kQuerySearchProfilesPath, "QuerySearchProfiles", req,
                                     res);
  }
  Error QueryOpenIDToken(Context ctx, const api::QueryOpenIDTokenRequest& req,
                         api::QueryOpenIDTokenResponse& res) override {
    return httputil::CallInternalAPI(ctx, httpClient_, apiURL_ + kQueryOpenIDTokenPath, "QueryOpenIDToken", req, res);
  }
  Error QueryAccountByLocalpart(Context ctx, const api::QueryAccountByLocalpartRequest& req,
                                api::QueryAccountByLocalpartResponse& res) override {
    return httputil::CallInternalAPI(ctx, httpClient_, apiURL_ + kQueryAccountByLocalpartPath,
                                     "QueryAccountByLocalpart", req, res);
  }

  // This method and those after it carry the account operations used by the client API: profile
  // changes, third-party identifiers, name availability and password checks. They forward in the
  // same way as the ones above.
  Error PerformAvatarURLUpdate(Context ctx, const api::PerformAvatarURLUpdateRequest& req,
                               api::PerformAvatarURLUpdateResponse& res) override {
    return httputil::CallInternalAPI(ctx, httpClient_, apiURL_ + kPerformAvatarURLUpdatePath, "PerformAvatarURLUpdate",
                                     req, res);
  }
  Error PerformDisplayNameUpdate(Context ctx, const api::PerformDisplayNameUpdateRequest& req,
                                 api::PerformDisplayNameUpdateResponse& res) override {
    return httputil::CallInternalAPI(ctx, httpClient_, apiURL_ + kPerformDisplayNameUpdatePath,
                                     "PerformDisplayNameUpdate", req, res);
  }
  Error PerformForgetThreePID(Context ctx, const api::PerformForgetThreePIDRequest& req,
                              api::PerformForgetThreePIDResponse& res) override {
    return httputil::CallInternalAPI(ctx, httpClient_, apiURL_ + kPerformForgetThreePIDPath, "PerformForgetThreePID",
                                     req, res);
  }
  Error PerformSaveThreePIDAssociation(Context ctx, const api::PerformSaveThreePIDAssociationRequest& req,
                                       api::PerformSaveThreePIDAssociationResponse& res) override {
    // An address that is already bound is reported by the InUse field of the response, not by an
    // error, so the answer does not depend on an error type surviving the trip over HTTP.
    return httputil::CallInternalAPI(ctx, httpClient_, apiURL_ + kPerformSaveThreePIDAssociationPath,
                                     "PerformSaveThreePIDAssociation", req, res);
  }
  Error QueryAccountAvailability(Context ctx, const api::QueryAccountAvailabilityRequest& req,
                                 api::QueryAccountAvailabilityResponse& res) override {
    return httputil::CallInternalAPI(ctx, httpClient_, apiURL_ + kQueryAccountAvailabilityPath,
                                     "QueryAccountAvailability", req, res);
  }
  Error QueryAccountByPassword(Context ctx, const api::QueryAccountByPasswordRequest& req,
                               api::QueryAccountByPasswordResponse& res) override {
    return httputil::CallInternalAPI(ctx, httpClient_, apiURL_ + kQueryAccountByPasswordPath, "QueryAccountByPassword",
                                     req, res);
  }
  Error QueryLocalpartForThreePID(Context ctx, const api::QueryLocalpartForThreePIDRequest& req,
                                  api::QueryLocalpartForThreePIDResponse& res) override {
    // For an address bound to nobody the in-process API answers with an empty localpart and no
    // error, so success alone does not mean that an owner was found.
    return httputil::CallInternalAPI(ctx, httpClient_, apiURL_ + kQueryLocalpartForThreePIDPath,
                                     "QueryLocalpartForThreePID", req, res);
  }
  Error QueryThreePIDsForLocalpart(Context ctx, const api::QueryThreePIDsForLocalpartRequest& req,
                                   api::QueryThreePIDsForLocalpartResponse& res) override {
    return httputil::CallInternalAPI(ctx, httpClient_, apiURL_ + kQueryThreePIDsForLocalpartPath,
                                     "QueryThreePIDsForLocalpart", req, res);
  }

 private:
  // Fixed for the life of the object, so an instance talks to one base URL; another server needs
  // another instance.
  const std::string apiURL_;
  // Borrowed, not owned: destroying this object leaves the client untouched, and several instances
  // can share one.
  http::Client& httpClient_;
};

}  // namespace

// The reference is passed through to the object, so it refers to the caller's own client and not
// to a copy. A client that is a local variable must not go out of scope before the returned
// pointer is released.
std::unique_ptr<api::UserInternalAPI> NewUserAPIClient(std::string apiURL, http::Client& httpClient) {
  return std::make_unique<httpUserInternalAPI>(std::move(apiURL), httpClient);
}

}  // namespace korvalin::userapi::inthttp
