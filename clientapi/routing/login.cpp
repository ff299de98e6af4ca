#include "clientapi/auth/auth.h"
#include "clientapi/auth/password.h"
#include "clientapi/httputil/httputil.h"
#include "clientapi/routing/routing.h"
#include "clientapi/userutil/userutil.h"
#include "util/jsonerror.h"

namespace korvalin::clientapi::routing {

namespace api = userapi::api;

namespace {

auth::GetAccountByPasswordFunc PasswordCheck(userutil::AccountDatabase* accountDB) {
  return [accountDB](Context ctx, const std::string& localpart, const std::string& password) {
    return accountDB->GetAccountByPassword(ctx, localpart, password);
  };
}

util::JSONResponse completeAuth(Context ctx, const std::string& serverName, api::UserInternalAPI* userAPI,
                                const auth::Login& login, const std::string& ipAddr, const std::string& userAgent) {
  auto token = auth::GenerateAccessToken();
  if (!token.ok()) {
    util::GetLogger(ctx).WithError(token.error()).Error("auth.GenerateAccessToken failed");
    return jsonerror::InternalServerError();
  }
  auto localpart = userutil::ParseUsernameParam(login.Username(), serverName);
  if (!localpart.ok()) {
    util::GetLogger(ctx).WithError(localpart.error()).Error("auth.ParseUsernameParam failed");
    return jsonerror::InternalServerError();
  }
  api::PerformDeviceCreationRequest dreq;
  dreq.Localpart = *localpart;
  dreq.AccessToken = *token;
  dreq.DeviceID = login.DeviceID;
  dreq.DeviceDisplayName = login.InitialDisplayName;
  dreq.IPAddr = ipAddr;
  dreq.UserAgent = userAgent;
  api::PerformDeviceCreationResponse dres;
  if (Error err = userAPI->PerformDeviceCreation(ctx, dreq, dres); err || !dres.Device) {
    return jsonerror::InternalServerError(ctx, "userAPI.PerformDeviceCreation", err ? err : NewError("no device"));
  }
  return util::JSONResponse{200,
                            boost::json::object{{"user_id", dres.Device->UserID},
                                                {"access_token", dres.Device->AccessToken},
                                                {"home_server", serverName},
                                                {"device_id", dres.Device->ID}},
                            {}};
}

util::JSONResponse DeleteDevicesOf(http::Request& req, api::UserInternalAPI* userAPI,
                                   const api::PerformDeviceDeletionRequest& dreq) {
  api::PerformDeviceDeletionResponse dres;
  if (Error err = userAPI->PerformDeviceDeletion(req.ctx, dreq, dres)) {
    util::GetLogger(req.ctx).WithError(err).Error("PerformDeviceDeletion failed");
    return jsonerror::InternalServerError();
  }
  return util::JSONResponse{200, boost::json::object{}, {}};
}

}  // namespace

util::JSONResponse Login(http::Request& req, userutil::AccountDatabase* accountDB, api::UserInternalAPI* userAPI,
                         const config::ClientAPI& cfg) {
  if (req.method == "GET") {
    return util::JSONResponse{
        200, boost::json::object{{"flows", boost::json::array{boost::json::object{{"type", "m.login.password"}}}}}, {}};
  }
  if (req.method != "POST") return jsonerror::Respond(405, "M_NOT_FOUND", "Bad method");
  auth::PasswordRequest r;
  if (auto bad = httputil::UnmarshalJSONRequest(
          req, [&](const boost::json::value& v) { return auth::DecodePasswordRequest(v, &r); })) {
    return *bad;
  }
  auth::LoginTypePassword typePassword(PasswordCheck(accountDB), &cfg);
  auto login = typePassword.LoginWith(req.ctx, r);
  if (auto* bad = std::get_if<util::JSONResponse>(&login)) return std::move(*bad);
  return completeAuth(req.ctx, cfg.Matrix->ServerName, userAPI, std::get<auth::Login>(login), req.remote_addr,
                      req.headers.Get("User-Agent"));
}

util::JSONResponse Logout(http::Request& req, api::UserInternalAPI* userAPI, const Device& dev) {
  return DeleteDevicesOf(req, userAPI, {dev.UserID, {dev.ID}, ""});
}

util::JSONResponse LogoutAll(http::Request& req, api::UserInternalAPI* userAPI, const Device& dev) {
  return DeleteDevicesOf(req, userAPI, {dev.UserID, {}, ""});
}

}  // namespace korvalin::clientapi::routing
