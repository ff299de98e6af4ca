#include <algorithm>
#include <charconv>
#include <regex>

#include "clientapi/auth/auth.h"
#include "clientapi/auth/userinteractive.h"
#include "clientapi/httputil/httputil.h"
#include "clientapi/routing/routing.h"
#include "hollowmere/identifiers.h"
#include "hollowmere/logintoken.h"
#include "internal/crypto.h"
#include "internal/log.h"
#include "internal/metrics/metrics.h"
#include "util/jsonerror.h"
#include "util/util.h"

namespace korvalin::clientapi::routing {

namespace api = userapi::api;

const Error& errMissingUserID = *new Error(NewError("'user_id' must be supplied"));

namespace {

constexpr size_t maxUsernameLength = 254;
constexpr size_t maxPasswordLength = 512;
constexpr size_t minPasswordLength = 8;
constexpr size_t sessionIDLength = 24;

// The guest token's MAC key is derived from the signing key so the signing
// key itself serves one purpose only.
constexpr std::string_view kGuestKeyContext = "korvalin guest access token key v1";

struct registerRequest {
  std::string Password;
  std::string Username;
  bool Admin = false;
  struct {
    std::string Type;
    std::string Session;
    std::string Mac;  // hex-decoded
    std::string Response;
  } Auth;
  std::optional<std::string> InitialDisplayName;
  std::optional<std::string> DeviceID;
  bool InhibitLogin = false;
  std::string Type;
};

// A boolean written as 1, t, T, TRUE, true, True or their false forms; a
// quoted string is refused.
Error DecodeWeakBoolean(const boost::json::value& v, bool* out) {
  std::string tok = boost::json::serialize(v);
  static const char* trues[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* falses[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : trues) {
    if (tok == t) {
      *out = true;
      return {};
    }
  }
  for (const char* f : falses) {
    if (tok == f) {
      *out = false;
      return {};
    }
  }
  return Errorf("invalid boolean value: {}", tok);
}

Error DecodeRegisterRequest(const boost::json::value& v, registerRequest* r) {
  httputil::ObjectReader rd(v);
  rd.String("password", &r->Password)
      .String("username", &r->Username)
      .Bool("admin", &r->Admin)
      .Object("auth",
              [&](const boost::json::value& a) {
                httputil::ObjectReader ar(a);
                std::string mac;
                ar.String("type", &r->Auth.Type)
                    .String("session", &r->Auth.Session)
                    .String("mac", &mac)
                    .String("response", &r->Auth.Response);
                KV_TRY(ar.Err());
                if (!mac.empty()) {
                  auto decoded = crypto::HexDecode(mac);
                  if (!decoded) return NewError("encoding/hex: invalid byte in mac");
                  r->Auth.Mac = *decoded;
                }
                return Error();
              })
      .String("initial_device_display_name", &r->InitialDisplayName)
      .String("device_id", &r->DeviceID)
      .String("type", &r->Type);
  KV_TRY(rd.Err());
  if (const auto* inhibit = rd.Raw("inhibit_login")) KV_TRY(DecodeWeakBoolean(*inhibit, &r->InhibitLogin));
  return {};
}

std::string ToLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool IsInt64(const std::string& s) {
  if (s.empty()) return false;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  if (*first == '+' || *first == '-') ++first;
  if (first == last) return false;
  if (!std::all_of(first, last, [](unsigned char c) { return std::isdigit(c); })) return false;
  int64_t v;
  auto [ptr, ec] = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), last, v);
  return ec == std::errc() && ptr == last;
}

util::JSONResponse RegisterResponse(const std::string& userID, const std::string& token, const std::string& homeServer,
                                    const std::string& deviceID) {
  boost::json::object o{{"user_id", userID}};
  if (!token.empty()) o["access_token"] = token;
  o["home_server"] = homeServer;
  if (!deviceID.empty()) o["device_id"] = deviceID;
  return util::JSONResponse{200, std::move(o), {}};
}

std::string UserIDFor(const std::string& localpart, const config::ClientAPI& cfg) {
  return "@" + localpart + ":" + cfg.Matrix->ServerName;
}

const std::vector<config::ApplicationService>& AppServices(const config::ClientAPI& cfg) {
  static const std::vector<config::ApplicationService> none;
  return cfg.Derived ? cfg.Derived->ApplicationServices : none;
}

bool UserIDIsWithinApplicationServiceNamespace(const config::ClientAPI& cfg, const std::string& userID,
                                               const config::ApplicationService* service) {
  auto split = hollowmere::SplitID('@', userID);
  if (!split.ok() || split->server != cfg.Matrix->ServerName) return false;
  auto within = [&](const config::ApplicationService& as) {
    if (split->localpart == as.SenderLocalpart) return true;
    auto it = as.NamespaceMap.find("users");
    if (it == as.NamespaceMap.end()) return false;
    for (const auto& ns : it->second) {
      if (ns.RegexpObject.MatchString(userID)) return true;
    }
    return false;
  };
  if (service) return within(*service);
  for (const auto& as : AppServices(cfg)) {
    if (within(as)) return true;
  }
  return false;
}

bool UsernameMatchesMultipleExclusiveNamespaces(const config::ClientAPI& cfg, const std::string& localpart) {
  std::string userID = UserIDFor(localpart, cfg);
  int matches = 0;
  for (const auto& as : AppServices(cfg)) {
    if (as.OwnsNamespaceCoveringUserId(userID)) ++matches;
  }
  return matches > 1;
}

bool UsernameMatchesExclusiveNamespaces(const config::ClientAPI& cfg, const std::string& localpart) {
  return cfg.Derived && cfg.Derived->ExclusiveApplicationServicesUsernameRegexp.MatchString(UserIDFor(localpart, cfg));
}

// The application service's ID for an application-service registration.
std::variant<std::string, util::JSONResponse> validateApplicationService(const config::ClientAPI& cfg,
                                                                         const std::string& username,
                                                                         const std::string& accessToken) {
  const config::ApplicationService* matched = nullptr;
  for (const auto& as : AppServices(cfg)) {
    if (as.ASToken == accessToken) {
      matched = &as;
      break;
    }
  }
  if (!matched) {
    return jsonerror::Respond(401, "M_UNKNOWN_TOKEN",
                              "Supplied access_token does not match any known application service");
  }
  std::string userID = UserIDFor(username, cfg);
  if (!UserIDIsWithinApplicationServiceNamespace(cfg, userID, matched)) {
    return jsonerror::Respond(400, "M_EXCLUSIVE",
                              fmt::format("Supplied username {} did not match any namespaces for application "
                                          "service ID: {}",
                                          username, matched->ID));
  }
  if (UsernameMatchesMultipleExclusiveNamespaces(cfg, username)) {
    return jsonerror::Respond(400, "M_EXCLUSIVE",
                              fmt::format("Supplied username {} matches multiple exclusive application service "
                                          "namespaces. Only 1 match allowed",
                                          username));
  }
  if (auto bad = validateApplicationServiceUsername(username)) return *bad;
  return matched->ID;
}

// A registration that answers an error takes back the account it made, so
// that its retry can have the name.
void undoAccount(Context ctx, api::UserInternalAPI* userAPI, const std::string& localpart) {
  api::PerformAccountDeletionResponse res;
  // Not the request's context: a client that went away must not keep the name.
  if (Error err = userAPI->PerformAccountDeletion(Context::Background(), {localpart}, res)) {
    util::GetLogger(ctx)
        .WithError(err)
        .WithField("localpart", localpart)
        .Error("userAPI.PerformAccountDeletion failed");
  }
}

util::JSONResponse handleGuestRegistration(http::Request& req, const registerRequest& r, const config::ClientAPI& cfg,
                                           api::UserInternalAPI* userAPI) {
  api::PerformAccountCreationResponse res;
  api::PerformAccountCreationRequest creq;
  creq.AccountType = api::AccountType::Guest;
  if (Error err = userAPI->PerformAccountCreation(req.ctx, creq, res); err || !res.Account) {
    return jsonerror::InternalServerError(req.ctx, "userAPI.PerformAccountCreation",
                                          err ? err : NewError("no account"));
  }
  std::string seed = cfg.Matrix->PrivateKey.substr(0, 32);
  std::string key = seed.empty() ? std::string() : crypto::Blake2b256(kGuestKeyContext, seed);
  auto token = hollowmere::GenerateLoginToken({key, res.Account->ServerName, res.Account->UserID, {}});
  if (!token.ok()) {
    undoAccount(req.ctx, userAPI, res.Account->Localpart);
    return jsonerror::Respond(500, "M_UNKNOWN", "Failed to generate access token");
  }

  api::PerformDeviceCreationRequest dreq;
  dreq.Localpart = res.Account->Localpart;
  dreq.AccessToken = *token;
  dreq.DeviceDisplayName = r.InitialDisplayName;
  dreq.IPAddr = req.remote_addr;
  dreq.UserAgent = req.headers.Get("User-Agent");
  api::PerformDeviceCreationResponse dres;
  if (Error err = userAPI->PerformDeviceCreation(req.ctx, dreq, dres); err || !dres.Device) {
    undoAccount(req.ctx, userAPI, res.Account->Localpart);
    return jsonerror::InternalServerError(req.ctx, "userAPI.PerformDeviceCreation", err ? err : NewError("no device"));
  }
  return RegisterResponse(dres.Device->UserID, dres.Device->AccessToken, res.Account->ServerName, dres.Device->ID);
}

}  // namespace

http::Client* DefaultHTTPClient() {
  static http::Client client;
  return &client;
}

void CountRegisteredUser() {
  static prometheus::Family<prometheus::Counter>* family = [] {
    auto f = metrics::DefaultRegistry().NewCounter(
        {.Subsystem = "clientapi", .Name = "reg_users_total", .Help = "Total number of registered users"});
    if (!f.ok()) Log().WithError(f.error()).Fatal("Failed to register korvalin_clientapi_reg_users_total");
    return *f;
  }();
  static prometheus::Counter& counter = family->Add({});
  counter.Increment();
}

prometheus::Family<prometheus::Histogram>& SendEventDuration() {
  static prometheus::Family<prometheus::Histogram>* family = [] {
    auto f = metrics::DefaultRegistry().NewHistogram(
        {.Subsystem = "clientapi",
         .Name = "sendevent_duration_millis",
         .Help = "How long it takes to build and submit a new event from the client API to the roomserver"});
    if (!f.ok()) Log().WithError(f.error()).Fatal("Failed to register korvalin_clientapi_sendevent_duration_millis");
    return *f;
  }();
  return *family;
}

const prometheus::Histogram::BucketBoundaries& SendEventDurationBuckets() {
  static const prometheus::Histogram::BucketBoundaries buckets = {
      5, 10, 25, 50, 75, 100, 250, 500, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000, 15000, 20000};
  return buckets;
}

std::optional<util::JSONResponse> validateApplicationServiceUsername(const std::string& username) {
  static const std::regex pattern(validUsernameRegex);
  if (username.size() > maxUsernameLength) {
    return jsonerror::Respond(400, "M_BAD_JSON", fmt::format("'username' >{} characters", maxUsernameLength));
  }
  if (!std::regex_match(username, pattern)) {
    return jsonerror::Respond(400, "M_INVALID_USERNAME", "Username can only contain characters a-z, 0-9, or '_-./='");
  }
  return std::nullopt;
}

std::optional<util::JSONResponse> validateUsername(const std::string& username) {
  if (auto bad = validateApplicationServiceUsername(username)) return bad;
  if (username[0] == '_') return jsonerror::Respond(400, "M_INVALID_USERNAME", "Username cannot start with a '_'");
  return std::nullopt;
}

std::optional<util::JSONResponse> validatePassword(const std::string& password) {
  if (password.size() > maxPasswordLength) {
    return jsonerror::Respond(400, "M_BAD_JSON", fmt::format("'password' >{} characters", maxPasswordLength));
  }
  // bcrypt reads a password up to its first NUL byte, so such a password
  // cannot be stored as given.
  if (password.find('\0') != std::string::npos) {
    return jsonerror::Respond(400, "M_BAD_JSON", "'password' must not contain a NUL character");
  }
  if (!password.empty() && password.size() < minPasswordLength) {
    return jsonerror::Respond(400, "M_WEAK_PASSWORD",
                              fmt::format("password too weak: min {} chars", minPasswordLength));
  }
  return std::nullopt;
}

std::optional<util::JSONResponse> validateRecaptcha(const config::ClientAPI& cfg, const std::string& response,
                                                    const std::string& clientIP, http::Client* httpClient) {
  if (!cfg.RecaptchaEnabled) return jsonerror::Respond(409, "M_UNKNOWN", "Captcha registration is disabled");
  if (response.empty()) return jsonerror::Respond(400, "M_BAD_JSON", "Captcha response is required");
  http::Request post;
  post.method = "POST";
  post.target = cfg.RecaptchaSiteVerifyAPI;
  post.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  // Form keys in sorted order.
  post.body = "remoteip=" + http::QueryEscape(clientIP) + "&response=" + http::QueryEscape(response) +
              "&secret=" + http::QueryEscape(cfg.RecaptchaPrivateKey);
  auto res = (httpClient ? httpClient : DefaultHTTPClient())->Do(Context::Background(), post);
  if (!res.ok()) {
    return jsonerror::Respond(500, "M_BAD_JSON", "Error in requesting validation of captcha response");
  }
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(res->body, ec);
  const boost::json::value* success = nullptr;
  if (!ec && v.is_object()) success = v.as_object().if_contains("success");
  if (ec || !v.is_object() || (success && !success->is_bool() && !success->is_null())) {
    std::string why = ec ? ec.message() : std::string("unexpected shape of the answer");
    Log().WithField("error", why).Error("Error in unmarshaling captcha server's response");
    return jsonerror::Respond(500, "M_BAD_JSON", "Error in unmarshaling captcha server's response");
  }
  if (!success || !success->is_bool() || !success->as_bool()) {
    return jsonerror::Respond(401, "M_BAD_JSON", "Invalid captcha response. Please try again.");
  }
  return std::nullopt;
}

util::JSONResponse completeRegistration(Context ctx, api::UserInternalAPI* userAPI, const std::string& username,
                                        const std::string& password, const std::string& appserviceID,
                                        const std::string& ipAddr, const std::string& userAgent, bool inhibitLogin,
                                        const std::optional<std::string>& displayName,
                                        const std::optional<std::string>& deviceID) {
  if (password.empty() && appserviceID.empty()) return jsonerror::Respond(400, "M_BAD_JSON", "missing password");

  api::PerformAccountCreationRequest creq;
  creq.AccountType = api::AccountType::User;
  creq.Localpart = username;
  creq.Password = password;
  creq.AppServiceID = appserviceID;
  creq.OnConflict = api::Conflict::Abort;
  api::PerformAccountCreationResponse cres;
  if (Error err = userAPI->PerformAccountCreation(ctx, creq, cres)) {
    if (As<api::ErrorConflict>(err)) {
      return jsonerror::Respond(400, "M_USER_IN_USE", "Desired user ID is already taken.");
    }
    return jsonerror::InternalServerError(ctx, "userAPI.PerformAccountCreation", err);
  }
  if (!cres.Account) return jsonerror::Respond(500, "M_UNKNOWN", "failed to create account: no account returned");

  const std::string& serverName = cres.Account->ServerName;
  // Counted once the registration stands: an undone one is tried again.
  if (inhibitLogin) {
    CountRegisteredUser();
    return RegisterResponse(cres.Account->UserID, "", serverName, "");
  }

  auto token = auth::GenerateAccessToken();
  if (!token.ok()) {
    undoAccount(ctx, userAPI, cres.Account->Localpart);
    return jsonerror::Respond(500, "M_UNKNOWN", "Failed to generate access token");
  }

  api::PerformDeviceCreationRequest dreq;
  dreq.Localpart = cres.Account->Localpart;
  dreq.AccessToken = *token;
  dreq.DeviceDisplayName = displayName;
  dreq.DeviceID = deviceID;
  dreq.IPAddr = ipAddr;
  dreq.UserAgent = userAgent;
  api::PerformDeviceCreationResponse dres;
  if (Error err = userAPI->PerformDeviceCreation(ctx, dreq, dres); err || !dres.Device) {
    undoAccount(ctx, userAPI, cres.Account->Localpart);
    return jsonerror::InternalServerError(ctx, "userAPI.PerformDeviceCreation", err ? err : NewError("no device"));
  }
  CountRegisteredUser();
  return RegisterResponse(dres.Device->UserID, dres.Device->AccessToken, serverName, dres.Device->ID);
}

util::JSONResponse Register(http::Request& req, api::UserInternalAPI* userAPI, const config::ClientAPI& cfg,
                            sessionsDict& sessions, http::Client* httpClient) {
  registerRequest r;
  if (auto bad = httputil::UnmarshalJSONRequest(
          req, [&](const boost::json::value& v) { return DecodeRegisterRequest(v, &r); })) {
    return *bad;
  }
  if (req.QueryParam("kind").value_or("") == "guest") return handleGuestRegistration(req, r, cfg, userAPI);

  std::string sessionID = r.Auth.Session.empty() ? util::RandomString(sessionIDLength) : r.Auth.Session;

  if (IsInt64(r.Username)) return jsonerror::Respond(400, "M_INVALID_USERNAME", "Numeric user IDs are reserved");
  // Without a username the store draws the next number as it creates the
  // account, in one write, so two registrations never get the same one. A
  // drawn number is always a valid username and, as a guest's, the server's
  // choice rather than the client's.
  const bool numeric = r.Username.empty();

  auto token = auth::ExtractAccessToken(req);
  r.Username = ToLower(r.Username);

  if (token.ok() && r.Type == "m.login.application_service") {
    if (auto bad = validateApplicationServiceUsername(r.Username)) return *bad;
  } else if (token.ok()) {
    return jsonerror::Respond(400, "M_MISSING_ARGUMENT",
                              "A known registration type (e.g. m.login.application_service) must be specified if an "
                              "access_token is provided");
  } else if (!numeric) {
    if (auto bad = validateUsername(r.Username)) return *bad;
  }
  if (auto bad = validatePassword(r.Password)) return *bad;

  // The session ID is a credential of the flow: it stays out of the log.
  util::GetLogger(req.ctx)
      .WithField("username", r.Username)
      .WithField("auth.type", r.Auth.Type)
      .Info("Processing registration request");

  const std::string userAgent = req.headers.Get("User-Agent");
  if (token.ok() && r.Type == "m.login.application_service") {
    auto as = validateApplicationService(cfg, r.Username, *token);
    if (auto* bad = std::get_if<util::JSONResponse>(&as)) return std::move(*bad);
    return completeRegistration(req.ctx, userAPI, r.Username, "", std::get<std::string>(as), req.remote_addr, userAgent,
                                r.InhibitLogin, r.InitialDisplayName, r.DeviceID);
  }
  if (cfg.RegistrationDisabled && r.Auth.Type != "org.matrix.login.shared_secret") {
    return jsonerror::Respond(403, "M_FORBIDDEN", "Registration is disabled");
  }
  if (!numeric && !AppServices(cfg).empty() && UsernameMatchesExclusiveNamespaces(cfg, r.Username)) {
    return jsonerror::Respond(400, "M_EXCLUSIVE", "This username is reserved by an application service.");
  }
  if (r.Auth.Type.empty()) {
  } else if (r.Auth.Type == "m.login.dummy") {
    sessions.AddCompletedSessionStage(sessionID, "m.login.dummy");
  } else if (r.Auth.Type == "m.login.recaptcha") {
    if (auto bad = validateRecaptcha(cfg, r.Auth.Response, stripIPPort(req.remote_addr), httpClient)) return *bad;
    sessions.AddCompletedSessionStage(sessionID, "m.login.recaptcha");
  } else {
    return jsonerror::Respond(501, "M_UNKNOWN", "unknown/unimplemented auth type");
  }

  static const config::Derived kNoDerived;
  const config::Derived& derived = cfg.Derived ? *cfg.Derived : kNoDerived;
  std::vector<std::string> completed = sessions.GetCompletedStages(sessionID);
  if (auth::checkFlowCompleted(completed, derived.Registration.Flows)) {
    util::JSONResponse res = completeRegistration(req.ctx, userAPI, r.Username, r.Password, "", req.remote_addr,
                                                  userAgent, r.InhibitLogin, r.InitialDisplayName, r.DeviceID);
    // A finished registration uses up its stages.
    if (res.Is2xx()) sessions.DeleteSession(sessionID);
    return res;
  }
  boost::json::array done;
  for (const auto& s : completed) done.emplace_back(s);
  return util::JSONResponse{401,
                            boost::json::object{{"flows", auth::FlowsToJSON(derived.Registration.Flows)},
                                                {"completed", std::move(done)},
                                                {"params", derived.Registration.Params},
                                                {"session", sessionID}},
                            {}};
}

util::JSONResponse RegisterAvailable(http::Request& req, const config::ClientAPI& cfg,
                                     userutil::AccountDatabase* accountDB) {
  std::string username = ToLower(req.QueryParam("username").value_or(""));
  if (auto bad = validateUsername(username)) return *bad;
  std::string userID = UserIDFor(username, cfg);
  for (const auto& as : AppServices(cfg)) {
    if (as.OwnsNamespaceCoveringUserId(userID)) {
      return jsonerror::Respond(400, "M_USER_IN_USE", "Desired user ID is reserved by an application service.");
    }
  }
  auto available = accountDB->CheckAccountAvailability(req.ctx, username);
  if (!available.ok()) {
    return jsonerror::InternalServerError(req.ctx, "accountDB.CheckAccountAvailability", available.error());
  }
  if (*available) return util::JSONResponse{200, boost::json::object{{"available", true}}, {}};
  return jsonerror::Respond(400, "M_USER_IN_USE", "Desired User ID is already taken.");
}

}  // namespace korvalin::clientapi::routing
