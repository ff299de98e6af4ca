#include "clientapi/routing/routing.h"

#include "clientapi/httputil/httputil.h"
#include "clientapi/jsonerror/jsonerror.h"
#include "clientapi/routing/sharedsecret.h"
#include "internal/httputil/httpapi.h"
#include "internal/log.h"

namespace korvalin::clientapi::routing {

namespace {

using VarMap = std::map<std::string, std::string>;
namespace kh = ::korvalin::httputil;

// The fallback page's request counter is process-wide, so its wrapper is
// made once; each Setup's state travels to it in the request context.
const ContextKey kFallbackStateKey{};

util::JSONResponse JSON200(boost::json::value v) { return util::JSONResponse{200, std::move(v), {}}; }

// The router's path variables, decoded; a bad escape is logged and
// answered 500 with the generic message.
Result<VarMap> decodeVars(const http::Request& req) {
  auto vars = kh::URLDecodeMapValues(req.vars);
  if (!vars.ok()) util::GetLogger(req.ctx).WithError(vars.error()).Error("httputil.URLDecodeMapValues failed");
  return vars;
}

// The adapter steps of every route: the rate limit (when asked), the
// path-variable decoding, then the handler.
template <class F>
kh::ExternalHandler External(rateLimits* rl, F f) {
  return [rl, f = std::move(f)](http::Request& req) -> util::JSONResponse {
    if (rl) {
      if (auto limited = rl->rateLimit(req)) return *limited;
    }
    auto vars = decodeVars(req);
    if (!vars.ok()) return util::InternalServerError();
    return f(req, *vars);
  };
}

template <class F>
kh::AuthHandler Auth(rateLimits* rl, F f) {
  return [rl, f = std::move(f)](http::Request& req, const Device& dev) -> util::JSONResponse {
    if (rl) {
      if (auto limited = rl->rateLimit(req)) return *limited;
    }
    auto vars = decodeVars(req);
    if (!vars.ok()) return util::InternalServerError();
    return f(req, dev, *vars);
  };
}

http::Handler SharedFallbackHandler() {
  static const http::Handler handler =
      kh::MakeHTMLAPI("auth_fallback", [](http::Response& w, http::Request& req) -> std::optional<util::JSONResponse> {
        const auto* st = req.ctx.Value<std::shared_ptr<State>>(kFallbackStateKey);
        if (!st || !*st) return jsonerror::InternalServerError();
        const State& s = **st;
        // The stage name is read undecoded.
        std::string authType = req.vars.count("authType") ? req.vars.at("authType") : std::string();
        return AuthFallback(w, req, authType, *s.cfg, *s.sessions, s.httpClient);
      });
  return handler;
}

}  // namespace

std::shared_ptr<State> Setup(const SetupOptions& o) {
  auto st = std::make_shared<State>();
  st->cfg = o.cfg;
  st->accountDB = o.accountDB;
  st->userAPI = o.userAPI;
  st->tokenAPI = std::make_unique<userapi::api::AccessTokenAdapter>(o.userAPI);
  st->httpClient = o.httpClient ? o.httpClient : DefaultHTTPClient();
  st->limits = std::make_unique<rateLimits>(o.cfg->RateLimiting);
  st->sessions = std::make_unique<sessionsDict>();
  st->identityServers = std::make_unique<threepid::IdentityClient>(o.cfg, o.identityClient);
  userutil::AccountDatabase* accountDB = o.accountDB;
  st->userInteractiveAuth = std::make_unique<auth::UserInteractive>(
      [accountDB](const Context& ctx, const std::string& localpart, const std::string& password) {
        return accountDB->GetAccountByPassword(ctx, localpart, password);
      },
      o.cfg);
  if (o.mscCfg) {
    for (const auto& msc : o.mscCfg->MSCs) st->unstableFeatures["org.matrix." + msc] = true;
  }

  State* s = st.get();
  const config::ClientAPI& cfg = *o.cfg;
  auto* userAPI = o.userAPI;
  kh::UserInternalAPI* tokenAPI = st->tokenAPI.get();
  rateLimits* RL = st->limits.get();

  // Every client route takes JSON bodies: larger ones are refused while
  // they are read, before they take memory.
  o.publicAPIMux->SetBodyLimit(httputil::kMaxJSONBodyBytes,
                               util::MakeJSONAPI([](http::Request&) { return httputil::BodyTooLarge(); }));

  boost::json::object unstable;
  for (const auto& [k, v] : st->unstableFeatures) unstable[k] = v;
  boost::json::value versions = boost::json::object{
      {"versions", boost::json::array{"r0.0.1", "r0.1.0", "r0.2.0", "r0.3.0", "r0.4.0", "r0.5.0", "r0.6.1"}},
      {"unstable_features", std::move(unstable)}};
  o.publicAPIMux
      ->Handle("/versions", kh::MakeExternalAPI("versions", [versions](http::Request&) { return JSON200(versions); }))
      .Methods("GET", "OPTIONS");

  if (!cfg.RegistrationSharedSecret.empty() && o.quarnelAdminRouter) {
    Log().Info("Enabling shared secret registration at /_quarnel/admin/v1/register");
    auto sr = std::make_shared<SharedSecretRegistration>(cfg.RegistrationSharedSecret);
    o.quarnelAdminRouter
        ->Handle("/admin/v1/register",
                 kh::MakeExternalAPI("shared_secret_registration",
                                     External(nullptr,
                                              [sr, userAPI](http::Request& req, const VarMap&) {
                                                if (req.method == "GET") {
                                                  return JSON200(boost::json::object{{"nonce", sr->GenerateNonce()}});
                                                }
                                                if (req.method == "POST") {
                                                  return handleSharedSecretRegistration(userAPI, *sr, req);
                                                }
                                                return jsonerror::Respond(405, "M_NOT_FOUND", "unknown method");
                                              })))
        .Methods("GET", "POST", "OPTIONS");
  }

  http::Router& r0 = o.publicAPIMux->PathPrefix("/r0").Subrouter();
  http::Router& unstableMux = o.publicAPIMux->PathPrefix("/unstable").Subrouter();

  auto ext = [&](const char* name, rateLimits* rl, auto f) { return kh::MakeExternalAPI(name, External(rl, f)); };
  auto authd = [&](const char* name, rateLimits* rl, auto f) { return kh::MakeAuthAPI(name, tokenAPI, Auth(rl, f)); };

  // The room, directory and profile rows are bound by their own
  // component when it lands.

  r0.Handle("/register", ext("register", RL,
                             [s](http::Request& req, const VarMap&) {
                               return Register(req, s->userAPI, *s->cfg, *s->sessions, s->httpClient);
                             }))
      .Methods("POST", "OPTIONS");
  r0.Handle("/register/available",
            ext("registerAvailable", RL,
                [s](http::Request& req, const VarMap&) { return RegisterAvailable(req, *s->cfg, s->accountDB); }))
      .Methods("GET", "OPTIONS");
  r0.Handle("/logout",
            authd("logout", nullptr,
                  [s](http::Request& req, const Device& dev, const VarMap&) { return Logout(req, s->userAPI, dev); }))
      .Methods("POST", "OPTIONS");
  r0.Handle("/logout/all", authd("logout", nullptr,
                                 [s](http::Request& req, const Device& dev, const VarMap&) {
                                   return LogoutAll(req, s->userAPI, dev);
                                 }))
      .Methods("POST", "OPTIONS");
  r0.Handle("/account/whoami", authd("whoami", RL,
                                     [](http::Request&, const Device& dev, const VarMap&) {
                                       return JSON200(boost::json::object{{"user_id", dev.UserID}});
                                     }))
      .Methods("GET", "OPTIONS");
  r0.Handle("/account/password", authd("password", RL,
                                       [s](http::Request& req, const Device& dev, const VarMap&) {
                                         return Password(req, s->userAPI, s->accountDB, dev, *s->cfg, *s->sessions);
                                       }))
      .Methods("POST", "OPTIONS");
  r0.Handle("/account/deactivate", authd("deactivate", RL,
                                         [s](http::Request& req, const Device& dev, const VarMap&) {
                                           return Deactivate(req, *s->userInteractiveAuth, s->userAPI, dev);
                                         }))
      .Methods("POST", "OPTIONS");
  r0.Handle("/login",
            ext("login", RL,
                [s](http::Request& req, const VarMap&) { return Login(req, s->accountDB, s->userAPI, *s->cfg); }))
      .Methods("GET", "POST", "OPTIONS");
  {
    std::weak_ptr<State> weak = st;
    http::Handler fallback = SharedFallbackHandler();
    r0.Handle("/auth/{authType}/fallback/web", [weak, fallback](http::Request& req) {
        std::shared_ptr<State> locked = weak.lock();
        Context saved = req.ctx;
        req.ctx = WithValue(req.ctx, kFallbackStateKey, locked);
        http::Response res = fallback(req);
        req.ctx = std::move(saved);
        return res;
      }).Methods("GET", "POST", "OPTIONS");
  }
  r0.Handle("/account/3pid", authd("account_3pid", nullptr,
                                   [s](http::Request& req, const Device& dev, const VarMap&) {
                                     return GetAssociated3PIDs(req, s->accountDB, dev);
                                   }))
      .Methods("GET", "OPTIONS");
  r0.Handle("/account/3pid", authd("account_3pid", nullptr,
                                   [s](http::Request& req, const Device& dev, const VarMap&) {
                                     return CheckAndSave3PIDAssociation(req, s->accountDB, dev, *s->identityServers);
                                   }))
      .Methods("POST", "OPTIONS");
  unstableMux
      .Handle("/account/3pid/delete", authd("account_3pid", nullptr,
                                            [s](http::Request& req, const Device& dev, const VarMap&) {
                                              return Forget3PID(req, dev, s->accountDB);
                                            }))
      .Methods("POST", "OPTIONS");
  // Rate limited: it tells whether an address is bound and makes the
  // identity server send mail.
  r0.Handle("/{path:(?:account/3pid|register)}/email/requestToken", ext("account_3pid_request_token", RL,
                                                                        [s](http::Request& req, const VarMap&) {
                                                                          return RequestEmailToken(req, s->accountDB,
                                                                                                   *s->identityServers);
                                                                        }))
      .Methods("POST", "OPTIONS");
  r0.Handle(
        "/pushrules/",
        ext("push_rules", nullptr,
            [](http::Request&, const VarMap&) {
              boost::json::array none;
              return JSON200(boost::json::object{
                  {"global",
                   boost::json::object{
                       {"content", none}, {"override", none}, {"room", none}, {"sender", none}, {"underride", none}}}});
            }))
      .Methods("GET", "OPTIONS");
  r0.Handle("/presence/{userID}/status",
            ext("presence", RL, [](http::Request&, const VarMap&) { return JSON200(boost::json::object{}); }))
      .Methods("PUT", "OPTIONS");
  r0.Handle("/thirdparty/protocols", ext("thirdparty_protocols", nullptr,
                                         [](http::Request&, const VarMap&) { return JSON200(boost::json::object{}); }))
      .Methods("GET", "OPTIONS");
  r0.Handle("/rooms/{roomID}/initialSync", ext("rooms_initial_sync", nullptr,
                                               [](http::Request&, const VarMap&) {
                                                 return jsonerror::Respond(403, "M_GUEST_ACCESS_FORBIDDEN",
                                                                           "Guest access not implemented");
                                               }))
      .Methods("GET", "OPTIONS");
  r0.Handle("/admin/whois/{userID}", authd("admin_whois", nullptr,
                                           [s](http::Request& req, const Device& dev, const VarMap& vars) {
                                             return GetAdminWhois(req, s->userAPI, dev, vars.at("userID"));
                                           }))
      .Methods("GET");
  r0.Handle("/user/{userID}/openid/request_token",
            authd("openid_request_token", RL,
                  [s](http::Request& req, const Device& dev, const VarMap& vars) {
                    return CreateOpenIDToken(req, s->userAPI, dev, vars.at("userID"), *s->cfg);
                  }))
      .Methods("POST", "OPTIONS");
  r0.Handle("/devices", authd("get_devices", nullptr,
                              [s](http::Request& req, const Device& dev, const VarMap&) {
                                return GetDevicesByLocalpart(req, s->userAPI, dev);
                              }))
      .Methods("GET", "OPTIONS");
  r0.Handle("/devices/{deviceID}", authd("get_device", nullptr,
                                         [s](http::Request& req, const Device& dev, const VarMap& vars) {
                                           return GetDeviceByID(req, s->userAPI, dev, vars.at("deviceID"));
                                         }))
      .Methods("GET", "OPTIONS");
  r0.Handle("/devices/{deviceID}", authd("device_data", nullptr,
                                         [s](http::Request& req, const Device& dev, const VarMap& vars) {
                                           return UpdateDeviceByID(req, s->userAPI, dev, vars.at("deviceID"));
                                         }))
      .Methods("PUT", "OPTIONS");
  r0.Handle("/devices/{deviceID}", authd("delete_device", nullptr,
                                         [s](http::Request& req, const Device& dev, const VarMap& vars) {
                                           return DeleteDeviceById(req, *s->userInteractiveAuth, s->userAPI, dev,
                                                                   vars.at("deviceID"));
                                         }))
      .Methods("DELETE", "OPTIONS");
  r0.Handle("/delete_devices", authd("delete_devices", nullptr,
                                     [s](http::Request& req, const Device& dev, const VarMap&) {
                                       return DeleteDevices(req, *s->userInteractiveAuth, s->userAPI, dev);
                                     }))
      .Methods("POST", "OPTIONS");
  r0.Handle("/events",
            ext("events", nullptr,
                [](http::Request&, const VarMap&) {
                  return JSON200(boost::json::object{{"chunk", boost::json::array{}}, {"start", ""}, {"end", ""}});
                }))
      .Methods("GET", "OPTIONS");
  r0.Handle("/initialSync", ext("initial_sync", nullptr,
                                [](http::Request&, const VarMap&) {
                                  return JSON200(boost::json::object{{"end", ""}});
                                }))
      .Methods("GET", "OPTIONS");
  return st;
}

}  // namespace korvalin::clientapi::routing
