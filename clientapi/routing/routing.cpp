#include "clientapi/routing/routing.h"

#include <string_view>
#include <vector>

#include "clientapi/httputil/httputil.h"
#include "clientapi/jsonerror/jsonerror.h"
#include "clientapi/routing/sharedsecret.h"
#include "internal/httputil/httpapi.h"
#include "internal/log.h"

namespace korvalin::clientapi::routing {

namespace {

using VarMap = std::map<std::string, std::string>;
namespace kh = ::korvalin::httputil;
using Resp = util::JSONResponse;

// The fallback page's request counter is process-wide, so its wrapper is
// made once; each Setup's state travels to it in the request context.
const ContextKey kFallbackStateKey{};

Resp JSON200(boost::json::value v) { return Resp{200, std::move(v), {}}; }

// ---- The table's vocabulary ----

// Methods a route accepts.
enum : unsigned { kGet = 1, kPut = 2, kPost = 4, kDelete = 8, kOptions = 16 };
// The router a route hangs on: "/_matrix/client/" itself, "/r0" or
// "/unstable".
enum class Mux { kRoot, kR0, kUnstable };
constexpr Mux kRoot = Mux::kRoot, kR0 = Mux::kR0, kUnst = Mux::kUnstable;
// MakeAuthAPI (access token required; the adapter gets the caller) or
// MakeExternalAPI.
enum class Wrapper { kAuth, kExternal };
constexpr Wrapper kAuth = Wrapper::kAuth, kExt = Wrapper::kExternal;
// Whether the client rate limiter runs first.
constexpr bool kRL = true, kNoRL = false;

// What an adapter gets: the shared state, the request, the caller (on
// access-token routes) and the decoded path variables.
struct Call {
  State& s;
  http::Request& req;
  const Device* device;
  const VarMap& vars;

  const Device& dev() const { return *device; }
  const std::string& var(const std::string& name) const { return vars.at(name); }
};
using Adapter = Resp (*)(const Call&);

// One route: methods, path, router, wrapper and its span name, rate limit,
// and the adapter that calls the handler.
struct Row {
  unsigned methods;
  const char* path;
  Mux mux;
  Wrapper wrapper;
  const char* name;
  bool rateLimited;
  Adapter adapter;
};

// ---- Adapters: one per handler call ----

boost::json::value versionsBody(const State& s) {
  boost::json::object unstable;
  for (const auto& [k, v] : s.unstableFeatures) unstable[k] = v;
  return boost::json::object{
      {"versions", boost::json::array{"r0.0.1", "r0.1.0", "r0.2.0", "r0.3.0", "r0.4.0", "r0.5.0", "r0.6.1"}},
      {"unstable_features", std::move(unstable)}};
}

Resp onVersions(const Call& c) { return JSON200(versionsBody(c.s)); }
Resp onRegister(const Call& c) { return Register(c.req, c.s.userAPI, *c.s.cfg, *c.s.sessions, c.s.httpClient); }
Resp onRegisterAvailable(const Call& c) { return RegisterAvailable(c.req, *c.s.cfg, c.s.accountDB); }
Resp onLogout(const Call& c) { return Logout(c.req, c.s.userAPI, c.dev()); }
Resp onLogoutAll(const Call& c) { return LogoutAll(c.req, c.s.userAPI, c.dev()); }
Resp onWhoami(const Call& c) { return JSON200(boost::json::object{{"user_id", c.dev().UserID}}); }
Resp onPassword(const Call& c) { return Password(c.req, c.s.userAPI, c.s.accountDB, c.dev(), *c.s.cfg, *c.s.sessions); }
Resp onDeactivate(const Call& c) { return Deactivate(c.req, *c.s.userInteractiveAuth, c.s.userAPI, c.dev()); }
Resp onLogin(const Call& c) { return Login(c.req, c.s.accountDB, c.s.userAPI, *c.s.cfg); }
Resp onGetAssociated3PIDs(const Call& c) { return GetAssociated3PIDs(c.req, c.s.accountDB, c.dev()); }
Resp onCheckAndSave3PIDAssociation(const Call& c) {
  return CheckAndSave3PIDAssociation(c.req, c.s.accountDB, c.dev(), *c.s.identityServers);
}
Resp onForget3PID(const Call& c) { return Forget3PID(c.req, c.dev(), c.s.accountDB); }
Resp onRequestEmailToken(const Call& c) { return RequestEmailToken(c.req, c.s.accountDB, *c.s.identityServers); }
Resp onPushRules(const Call&) {
  boost::json::array none;
  return JSON200(boost::json::object{
      {"global", boost::json::object{
                     {"content", none}, {"override", none}, {"room", none}, {"sender", none}, {"underride", none}}}});
}
Resp onEmptyObject(const Call&) { return JSON200(boost::json::object{}); }
Resp onRoomInitialSync(const Call&) {
  return jsonerror::Respond(403, "M_GUEST_ACCESS_FORBIDDEN", "Guest access not implemented");
}
Resp onGetAdminWhois(const Call& c) { return GetAdminWhois(c.req, c.s.userAPI, c.dev(), c.var("userID")); }
Resp onCreateOpenIDToken(const Call& c) {
  return CreateOpenIDToken(c.req, c.s.userAPI, c.dev(), c.var("userID"), *c.s.cfg);
}
Resp onGetDevicesByLocalpart(const Call& c) { return GetDevicesByLocalpart(c.req, c.s.userAPI, c.dev()); }
Resp onGetDeviceByID(const Call& c) { return GetDeviceByID(c.req, c.s.userAPI, c.dev(), c.var("deviceID")); }
Resp onUpdateDeviceByID(const Call& c) { return UpdateDeviceByID(c.req, c.s.userAPI, c.dev(), c.var("deviceID")); }
Resp onDeleteDeviceById(const Call& c) {
  return DeleteDeviceById(c.req, *c.s.userInteractiveAuth, c.s.userAPI, c.dev(), c.var("deviceID"));
}
Resp onDeleteDevices(const Call& c) { return DeleteDevices(c.req, *c.s.userInteractiveAuth, c.s.userAPI, c.dev()); }
Resp onEvents(const Call&) {
  return JSON200(boost::json::object{{"chunk", boost::json::array{}}, {"start", ""}, {"end", ""}});
}
Resp onInitialSync(const Call&) { return JSON200(boost::json::object{{"end", ""}}); }
Resp onSharedSecretRegistration(const Call& c) {
  if (c.req.method == "GET") return JSON200(boost::json::object{{"nonce", c.s.sharedSecret->GenerateNonce()}});
  if (c.req.method == "POST") return handleSharedSecretRegistration(c.s.userAPI, *c.s.sharedSecret, c.req);
  return jsonerror::Respond(405, "M_NOT_FOUND", "unknown method");
}

// ---- The tables ----

// Registration, login, accounts, devices, 3PIDs and the fixed answers.
// The fallback page (an HTML route) is registered beside the table.
const Row kAccountRoutes[] = {
    {kGet | kOptions, "/versions", kRoot, kExt, "versions", kNoRL, onVersions},
    {kPost | kOptions, "/register", kR0, kExt, "register", kRL, onRegister},
    {kGet | kOptions, "/register/available", kR0, kExt, "registerAvailable", kRL, onRegisterAvailable},
    {kPost | kOptions, "/logout", kR0, kAuth, "logout", kNoRL, onLogout},
    {kPost | kOptions, "/logout/all", kR0, kAuth, "logout", kNoRL, onLogoutAll},
    {kGet | kOptions, "/account/whoami", kR0, kAuth, "whoami", kRL, onWhoami},
    {kPost | kOptions, "/account/password", kR0, kAuth, "password", kRL, onPassword},
    {kPost | kOptions, "/account/deactivate", kR0, kAuth, "deactivate", kRL, onDeactivate},
    {kGet | kPost | kOptions, "/login", kR0, kExt, "login", kRL, onLogin},
    {kGet | kOptions, "/pushrules/", kR0, kExt, "push_rules", kNoRL, onPushRules},
    {kGet | kOptions, "/account/3pid", kR0, kAuth, "account_3pid", kNoRL, onGetAssociated3PIDs},
    {kPost | kOptions, "/account/3pid", kR0, kAuth, "account_3pid", kNoRL, onCheckAndSave3PIDAssociation},
    {kPost | kOptions, "/account/3pid/delete", kUnst, kAuth, "account_3pid", kNoRL, onForget3PID},
    // Rate limited: it tells whether an address is bound and makes the
    // identity server send mail.
    {kPost | kOptions, "/{path:(?:account/3pid|register)}/email/requestToken", kR0, kExt, "account_3pid_request_token",
     kRL, onRequestEmailToken},
    {kPut | kOptions, "/presence/{userID}/status", kR0, kExt, "presence", kRL, onEmptyObject},
    {kGet | kOptions, "/thirdparty/protocols", kR0, kExt, "thirdparty_protocols", kNoRL, onEmptyObject},
    {kGet | kOptions, "/rooms/{roomID}/initialSync", kR0, kExt, "rooms_initial_sync", kNoRL, onRoomInitialSync},
    {kGet, "/admin/whois/{userID}", kR0, kAuth, "admin_whois", kNoRL, onGetAdminWhois},
    {kPost | kOptions, "/user/{userID}/openid/request_token", kR0, kAuth, "openid_request_token", kRL,
     onCreateOpenIDToken},
    {kGet | kOptions, "/devices", kR0, kAuth, "get_devices", kNoRL, onGetDevicesByLocalpart},
    {kGet | kOptions, "/devices/{deviceID}", kR0, kAuth, "get_device", kNoRL, onGetDeviceByID},
    {kPut | kOptions, "/devices/{deviceID}", kR0, kAuth, "device_data", kNoRL, onUpdateDeviceByID},
    {kDelete | kOptions, "/devices/{deviceID}", kR0, kAuth, "delete_device", kNoRL, onDeleteDeviceById},
    {kPost | kOptions, "/delete_devices", kR0, kAuth, "delete_devices", kNoRL, onDeleteDevices},
    {kGet | kOptions, "/events", kR0, kExt, "events", kNoRL, onEvents},
    {kGet | kOptions, "/initialSync", kR0, kExt, "initial_sync", kNoRL, onInitialSync},
};

// On the admin router, when a shared secret is configured.
const Row kAdminRoutes[] = {
    {kGet | kPost | kOptions, "/admin/v1/register", kRoot, kExt, "shared_secret_registration", kNoRL,
     onSharedSecretRegistration},
};

// ---- Mounting ----

void setMethods(http::Route& route, unsigned methods) {
  static constexpr std::pair<unsigned, std::string_view> kNames[] = {
      {kGet, "GET"}, {kPut, "PUT"}, {kPost, "POST"}, {kDelete, "DELETE"}, {kOptions, "OPTIONS"}};
  for (const auto& [bit, name] : kNames) {
    if (methods & bit) route.Methods(name);
  }
}

// The adapter steps of every route: the rate limit (when asked), the
// path-variable decoding, then the handler.
void mount(State& s, http::Router& mux, const Row& row) {
  rateLimits* rl = row.rateLimited ? s.limits.get() : nullptr;
  Adapter adapter = row.adapter;
  auto run = [&s, rl, adapter](http::Request& req, const Device* dev) -> Resp {
    if (rl) {
      if (auto limited = rl->rateLimit(req)) return *limited;
    }
    auto vars = kh::URLDecodeMapValues(req.vars);
    if (!vars.ok()) return Resp{500, util::MessageBody(vars.error().Message()), {}};
    return adapter(Call{s, req, dev, *vars});
  };
  http::Handler h = row.wrapper == kAuth
                        ? kh::MakeAuthAPI(row.name, s.tokenAPI.get(),
                                          [run](http::Request& req, const Device& dev) { return run(req, &dev); })
                        : kh::MakeExternalAPI(row.name, [run](http::Request& req) { return run(req, nullptr); });
  setMethods(mux.Handle(row.path, std::move(h)), row.methods);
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
  State& s = *st;

  http::Router& r0 = o.publicAPIMux->PathPrefix("/r0").Subrouter();
  http::Router& unstableMux = o.publicAPIMux->PathPrefix("/unstable").Subrouter();
  auto muxOf = [&](Mux m) -> http::Router& { return m == kR0 ? r0 : m == kUnst ? unstableMux : *o.publicAPIMux; };

  if (!o.cfg->RegistrationSharedSecret.empty() && o.quarnelAdminRouter) {
    Log().Info("Enabling shared secret registration at /_quarnel/admin/v1/register");
    st->sharedSecret = std::make_unique<SharedSecretRegistration>(o.cfg->RegistrationSharedSecret);
    for (const Row& row : kAdminRoutes) mount(s, *o.quarnelAdminRouter, row);
  }

  for (const Row& row : kAccountRoutes) mount(s, muxOf(row.mux), row);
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
  return st;
}

}  // namespace korvalin::clientapi::routing
