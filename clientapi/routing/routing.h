#pragma once
// The client-server routes of the client API and their handlers.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "clientapi/auth/userinteractive.h"
#include "clientapi/producers/syncapi.h"
#include "clientapi/routing/ratelimit.h"
#include "clientapi/routing/sessions.h"
#include "clientapi/routing/sharedsecret.h"
#include "clientapi/threepid/threepid.h"
#include "clientapi/userutil/accounts.h"
#include "internal/http/client.h"
#include "internal/http/message.h"
#include "internal/http/router.h"
#include "internal/httputil/interfaces.h"
#include "internal/metrics/metrics.h"
#include "setup/config/config.h"
#include "userapi/api/api.h"
#include "util/json.h"

namespace korvalin::clientapi::routing {

using Device = ::korvalin::httputil::Device;

// "'user_id' must be supplied"
extern const Error errMissingUserID;

// The user-name pattern of registration.
inline constexpr const char* validUsernameRegex = "^[0-9a-z_\\-=./]+$";

// The outgoing client for reCAPTCHA checks unless Setup is given another.
http::Client* DefaultHTTPClient();

// Counts accounts made by completeRegistration.
void CountRegisteredUser();

// "korvalin_clientapi_sendevent_duration_millis" by "action", observed by
// the event-sending handlers.
prometheus::Family<prometheus::Histogram>& SendEventDuration();
// Its buckets, in milliseconds.
const prometheus::Histogram::BucketBoundaries& SendEventDurationBuckets();

// The inputs of Setup. Components not built yet stay null; their routes
// are not registered.
struct SetupOptions {
  http::Router* publicAPIMux = nullptr;
  http::Router* quarnelAdminRouter = nullptr;
  const config::ClientAPI* cfg = nullptr;
  userutil::AccountDatabase* accountDB = nullptr;
  userapi::api::UserInternalAPI* userAPI = nullptr;
  producers::SyncAPIProducer* syncProducer = nullptr;
  const config::MSCs* mscCfg = nullptr;
  // The outgoing client for reCAPTCHA checks (tests point it at a fake);
  // DefaultHTTPClient() when null.
  http::Client* httpClient = nullptr;
  // The outgoing client for identity servers; threepid::DefaultClient()
  // when null.
  http::Client* identityClient = nullptr;
};

// The shared request machinery of one Setup: live as long as the routes.
struct State {
  const config::ClientAPI* cfg = nullptr;
  userutil::AccountDatabase* accountDB = nullptr;
  userapi::api::UserInternalAPI* userAPI = nullptr;
  std::unique_ptr<userapi::api::AccessTokenAdapter> tokenAPI;
  http::Client* httpClient = nullptr;
  std::unique_ptr<rateLimits> limits;
  std::unique_ptr<auth::UserInteractive> userInteractiveAuth;
  std::unique_ptr<sessionsDict> sessions;
  std::map<std::string, bool> unstableFeatures;
  std::unique_ptr<producers::SyncAPIProducer> syncProducer;
  std::unique_ptr<threepid::IdentityClient> identityServers;
  // The account store's adapter when the state owns it.
  std::unique_ptr<userutil::AccountDatabase> accountStore;
  // Only when a shared secret is configured.
  std::unique_ptr<SharedSecretRegistration> sharedSecret;
};

// Registers every route; the returned state must outlive the routers' use.
std::shared_ptr<State> Setup(const SetupOptions& o);

// Handlers. Each answers the request fully.
util::JSONResponse Register(http::Request& req, userapi::api::UserInternalAPI* userAPI, const config::ClientAPI& cfg,
                            sessionsDict& sessions, http::Client* httpClient);
util::JSONResponse RegisterAvailable(http::Request& req, const config::ClientAPI& cfg,
                                     userutil::AccountDatabase* accountDB);
util::JSONResponse Login(http::Request& req, userutil::AccountDatabase* accountDB,
                         userapi::api::UserInternalAPI* userAPI, const config::ClientAPI& cfg);
util::JSONResponse Logout(http::Request& req, userapi::api::UserInternalAPI* userAPI, const Device& dev);
util::JSONResponse LogoutAll(http::Request& req, userapi::api::UserInternalAPI* userAPI, const Device& dev);
util::JSONResponse Password(http::Request& req, userapi::api::UserInternalAPI* userAPI,
                            userutil::AccountDatabase* accountDB, const Device& dev, const config::ClientAPI& cfg,
                            sessionsDict& sessions);
util::JSONResponse CreateOpenIDToken(http::Request& req, userapi::api::UserInternalAPI* userAPI, const Device& dev,
                                     const std::string& userID, const config::ClientAPI& cfg);
util::JSONResponse GetDevicesByLocalpart(http::Request& req, userapi::api::UserInternalAPI* userAPI, const Device& dev);
util::JSONResponse GetDeviceByID(http::Request& req, userapi::api::UserInternalAPI* userAPI, const Device& dev,
                                 const std::string& deviceID);
util::JSONResponse UpdateDeviceByID(http::Request& req, userapi::api::UserInternalAPI* userAPI, const Device& dev,
                                    const std::string& deviceID);
util::JSONResponse DeleteDeviceById(http::Request& req, auth::UserInteractive& userInteractiveAuth,
                                    userapi::api::UserInternalAPI* userAPI, const Device& dev,
                                    const std::string& deviceID);
util::JSONResponse DeleteDevices(http::Request& req, auth::UserInteractive& userInteractiveAuth,
                                 userapi::api::UserInternalAPI* userAPI, const Device& dev);
util::JSONResponse Deactivate(http::Request& req, auth::UserInteractive& userInteractiveAuth,
                              userapi::api::UserInternalAPI* userAPI, const Device& dev);
util::JSONResponse GetAdminWhois(http::Request& req, userapi::api::UserInternalAPI* userAPI, const Device& dev,
                                 const std::string& userID);
// Writes the page into w; an answer only for JSON errors.
std::optional<util::JSONResponse> AuthFallback(http::Response& w, http::Request& req, const std::string& authType,
                                               const config::ClientAPI& cfg, sessionsDict& sessions,
                                               http::Client* httpClient);

util::JSONResponse RequestEmailToken(http::Request& req, userutil::AccountDatabase* accountDB,
                                     threepid::IdentityClient& ids);
util::JSONResponse CheckAndSave3PIDAssociation(http::Request& req, userutil::AccountDatabase* accountDB,
                                               const Device& dev, threepid::IdentityClient& ids);
util::JSONResponse GetAssociated3PIDs(http::Request& req, userutil::AccountDatabase* accountDB, const Device& dev);
util::JSONResponse Forget3PID(http::Request& req, const Device& dev, userutil::AccountDatabase* accountDB);

// The rules and steps that registration shares with the admin route and
// the fallback page.
std::optional<util::JSONResponse> validateUsername(const std::string& username);
std::optional<util::JSONResponse> validateApplicationServiceUsername(const std::string& username);
std::optional<util::JSONResponse> validatePassword(const std::string& password);
std::optional<util::JSONResponse> validateRecaptcha(const config::ClientAPI& cfg, const std::string& response,
                                                    const std::string& clientIP, http::Client* httpClient);
// An empty username gets the next numeric localpart.
util::JSONResponse completeRegistration(const Context& ctx, userapi::api::UserInternalAPI* userAPI,
                                        const std::string& username, const std::string& password,
                                        const std::string& appserviceID, const std::string& ipAddr,
                                        const std::string& userAgent, bool inhibitLogin,
                                        const std::optional<std::string>& displayName,
                                        const std::optional<std::string>& deviceID);

// The IP of "host:port", a bare IP as is, else "".
std::string stripIPPort(const std::string& addr);

}  // namespace korvalin::clientapi::routing
