#include "clientapi/auth/password.h"

#include <chrono>

#include "clientapi/httputil/httputil.h"
#include "clientapi/routing/routing.h"
#include "clientapi/userutil/userutil.h"
#include "hollowmere/identifiers.h"
#include "util/jsonerror.h"
#include "util/util.h"

namespace korvalin::clientapi::routing {

namespace api = userapi::api;

namespace {

struct newPasswordRequest {
  std::string NewPassword;
  bool LogoutDevices = true;
  bool HasAuth = false;
  std::string AuthType;
  std::string Session;
  auth::PasswordRequest Stage;
};

}  // namespace

util::JSONResponse Password(http::Request& req, api::UserInternalAPI* userAPI, userutil::AccountDatabase* accountDB,
                            const Device& dev, const config::ClientAPI& cfg, sessionsDict& sessions) {
  newPasswordRequest r;
  if (auto bad = httputil::UnmarshalJSONRequest(req, [&](const boost::json::value& v) {
        httputil::ObjectReader rd(v);
        rd.String("new_password", &r.NewPassword)
            .Bool("logout_devices", &r.LogoutDevices)
            .Object("auth", [&](const boost::json::value& a) {
              r.HasAuth = true;
              httputil::ObjectReader ar(a);
              ar.String("type", &r.AuthType).String("session", &r.Session);
              KV_TRY(ar.Err());
              return auth::DecodePasswordRequest(a, &r.Stage);
            });
        return rd.Err();
      })) {
    return *bad;
  }
  std::string sessionID = r.Session.empty() ? util::RandomString(24) : r.Session;

  if (r.AuthType != "m.login.password") {
    boost::json::array done;
    for (const auto& s : sessions.GetCompletedStages(sessionID)) done.emplace_back(s);
    return util::JSONResponse{
        401,
        boost::json::object{
            {"flows", boost::json::array{boost::json::object{{"stages", boost::json::array{"m.login.password"}}}}},
            {"completed", std::move(done)},
            {"params", nullptr},
            {"session", sessionID}},
        {}};
  }

  auth::LoginTypePassword typePassword(
      [accountDB](Context ctx, const std::string& localpart, const std::string& password) {
        return accountDB->GetAccountByPassword(ctx, localpart, password);
      },
      &cfg);
  auto login = typePassword.LoginWith(req.ctx, r.Stage);
  if (auto* bad = std::get_if<util::JSONResponse>(&login)) return std::move(*bad);

  auto caller = hollowmere::SplitID('@', dev.UserID);
  if (!caller.ok()) {
    util::GetLogger(req.ctx).WithError(caller.error()).Error("hollowmere.SplitID failed");
    return jsonerror::InternalServerError();
  }
  auto stageLocal = userutil::ParseUsernameParam(std::get<auth::Login>(login).Username(), cfg.Matrix->ServerName);
  if (!stageLocal.ok() || *stageLocal != caller->localpart) {
    return jsonerror::Respond(403, "M_FORBIDDEN", "username or password was incorrect, or the account does not exist");
  }
  sessions.AddCompletedSessionStage(sessionID, "m.login.password");

  if (auto bad = validatePassword(r.NewPassword)) return *bad;
  // An empty password would let anyone log in with "".
  if (r.NewPassword.empty()) return jsonerror::Respond(400, "M_WEAK_PASSWORD", "password too weak: min 8 chars");

  api::PerformPasswordUpdateResponse pres;
  if (Error err = userAPI->PerformPasswordUpdate(req.ctx, {caller->localpart, r.NewPassword}, pres)) {
    util::GetLogger(req.ctx).WithError(err).Error("PerformPasswordUpdate failed");
    return jsonerror::InternalServerError();
  }
  if (!pres.PasswordUpdated) {
    util::GetLogger(req.ctx).Error("Expected password to have been updated but wasn't");
    return jsonerror::InternalServerError();
  }
  if (!r.LogoutDevices) return util::JSONResponse{200, boost::json::object{}, {}};

  api::PerformDeviceDeletionResponse dres;
  if (Error err = userAPI->PerformDeviceDeletion(req.ctx, {dev.UserID, {}, dev.ID}, dres)) {
    util::GetLogger(req.ctx).WithError(err).Error("PerformDeviceDeletion failed");
    return jsonerror::InternalServerError();
  }
  return util::JSONResponse{200, boost::json::object{}, {}};
}

util::JSONResponse CreateOpenIDToken(http::Request& req, api::UserInternalAPI* userAPI, const Device& dev,
                                     const std::string& userID, const config::ClientAPI& cfg) {
  if (userID != dev.UserID) return jsonerror::Respond(403, "M_FORBIDDEN", "Cannot request tokens for other users");
  api::PerformOpenIDTokenCreationResponse res;
  if (Error err = userAPI->PerformOpenIDTokenCreation(req.ctx, {dev.UserID}, res)) {
    util::GetLogger(req.ctx).WithError(err).Error("userAPI.CreateOpenIDToken failed");
    return jsonerror::InternalServerError();
  }
  int64_t nowMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return util::JSONResponse{200,
                            boost::json::object{{"access_token", res.Token.Token},
                                                {"token_type", "Bearer"},
                                                {"matrix_server_name", cfg.Matrix->ServerName},
                                                {"expires_in", (res.Token.ExpiresAtMS - nowMS) / 1000}},
                            {}};
}

}  // namespace korvalin::clientapi::routing
