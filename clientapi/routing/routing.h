#pragma once
// The client-server routes of the client API and their handlers.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "appservice/api/api.h"
#include "clientapi/api/api.h"
#include "clientapi/api/federation.h"
#include "clientapi/auth/userinteractive.h"
#include "clientapi/producers/syncapi.h"
#include "clientapi/routing/ratelimit.h"
#include "clientapi/routing/sessions.h"
#include "clientapi/routing/sharedsecret.h"
#include "clientapi/threepid/threepid.h"
#include "clientapi/userutil/accounts.h"
#include "eduserver/api/api.h"
#include "federationsender/api/api.h"
#include "hollowmere/event.h"
#include "hollowmere/federationtypes.h"
#include "internal/clock.h"
#include "internal/http/client.h"
#include "internal/http/message.h"
#include "internal/http/router.h"
#include "internal/httputil/interfaces.h"
#include "internal/json/json.h"
#include "internal/metrics/metrics.h"
#include "internal/transactions/mutexbyroom.h"
#include "internal/transactions/transactions.h"
#include "keyserver/api/api.h"
#include "roomserver/api/internal_api.h"
#include "setup/config/config.h"
#include "userapi/api/api.h"
#include "util/json.h"

namespace korvalin::clientapi::routing {

using Device = ::korvalin::httputil::Device;

// "'user_id' must be supplied"
extern const Error& errMissingUserID;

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

// What the room, directory and profile routes call beside the accounts.
// With a room server every other component here must be given too, but
// asAPI and extRoomsProvider (the process hands stand-ins for the
// components it does not build).
struct RoomComponents {
  roomserver::api::RoomserverInternalAPI* rsAPI = nullptr;
  eduserver::api::EDUServerInputAPI* eduAPI = nullptr;
  keyserver::api::KeyInternalAPI* keyAPI = nullptr;
  federationsender::api::FederationSenderInternalAPI* fsAPI = nullptr;
  api::FederationClient* federation = nullptr;
  transactions::Cache* transactionsCache = nullptr;
  // May be null: no application services, no extra public rooms.
  appservice::api::AppServiceQueryAPI* asAPI = nullptr;
  api::ExtraPublicRoomsProvider* extRoomsProvider = nullptr;
  // How long a join is waited for before it goes on in the background.
  std::chrono::milliseconds joinTimeout{20000};
  // The clock of TURN credentials and receipts; the system's when null.
  std::shared_ptr<clocks::Clock> clock;
};

// The inputs of Setup.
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

  // Without a room server the room, directory and profile routes are not
  // registered.
  RoomComponents rooms;
};

// The process-wide list of the public room directory, rebuilt by a request
// without a paging token and read by one with.
struct PublicRoomCache {
  std::mutex cacheMu;
  std::vector<hollowmere::PublicRoom> publicRoomsCache;  // guarded by cacheMu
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
  json::RawJSON versions;  // the answer of /versions, fixed once the features are known
  // The client-data producer (Setup's), and the one the state owns when
  // AddPublicRoutes made it.
  producers::SyncAPIProducer* syncProducer = nullptr;
  std::unique_ptr<producers::SyncAPIProducer> ownSyncProducer;
  std::unique_ptr<threepid::IdentityClient> identityServers;
  // The accounts over the user API when the state owns them.
  std::unique_ptr<userutil::AccountDatabase> ownAccountDB;
  // Only when a shared secret is configured.
  std::unique_ptr<SharedSecretRegistration> sharedSecret;

  // The room, directory and profile routes' (Setup's).
  RoomComponents rooms;
  // One per room and sender: a user's sends into a room are built one
  // after the other.
  transactions::MutexByRoom sendLocks;
  PublicRoomCache publicRooms;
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
util::JSONResponse completeRegistration(Context ctx, userapi::api::UserInternalAPI* userAPI,
                                        const std::string& username, const std::string& password,
                                        const std::string& appserviceID, const std::string& ipAddr,
                                        const std::string& userAgent, bool inhibitLogin,
                                        const std::optional<std::string>& displayName,
                                        const std::optional<std::string>& deviceID);

// The IP of "host:port", a bare IP as is, else "".
std::string stripIPPort(const std::string& addr);

// ---- Rooms, directory and profiles ----

using RoomserverAPI = roomserver::api::RoomserverInternalAPI;
using EDUAPI = eduserver::api::EDUServerInputAPI;

util::JSONResponse CreateRoom(http::Request& req, const Device& dev, const config::ClientAPI& cfg,
                              userutil::AccountDatabase* accountDB, RoomserverAPI& rsAPI,
                              appservice::api::AppServiceQueryAPI* asAPI);

// txnID given: the answer is kept under the caller's token and the ID, and
// a repeat gets it again.
util::JSONResponse SendEvent(http::Request& req, const Device& dev, const std::string& roomID,
                             const std::string& eventType, const std::optional<std::string>& txnID,
                             const std::optional<std::string>& stateKey, const config::ClientAPI& cfg,
                             RoomserverAPI& rsAPI, transactions::Cache* txnCache, transactions::MutexByRoom& sendLocks);
util::JSONResponse SendRedaction(http::Request& req, const Device& dev, const std::string& roomID,
                                 const std::string& eventID, const config::ClientAPI& cfg, RoomserverAPI& rsAPI);

util::JSONResponse OnIncomingStateRequest(Context ctx, const Device& dev, RoomserverAPI& rsAPI,
                                          const std::string& roomID);
util::JSONResponse OnIncomingStateTypeRequest(Context ctx, const Device& dev, RoomserverAPI& rsAPI,
                                              const std::string& roomID, const std::string& evType,
                                              const std::string& stateKey, bool eventFormat);
util::JSONResponse GetEvent(http::Request& req, const Device& dev, const std::string& roomID,
                            const std::string& eventID, const config::ClientAPI& cfg, RoomserverAPI& rsAPI);

util::JSONResponse JoinRoomByIDOrAlias(http::Request& req, const Device& dev, RoomserverAPI& rsAPI,
                                       userutil::AccountDatabase* accountDB, const std::string& roomIDOrAlias,
                                       std::chrono::milliseconds timeout);
util::JSONResponse LeaveRoomByID(http::Request& req, const Device& dev, RoomserverAPI& rsAPI,
                                 const std::string& roomID);
util::JSONResponse PeekRoomByIDOrAlias(http::Request& req, const Device& dev, RoomserverAPI& rsAPI,
                                       const std::string& roomIDOrAlias);
util::JSONResponse UnpeekRoomByID(http::Request& req, const Device& dev, RoomserverAPI& rsAPI,
                                  const std::string& roomID);

// Ban, invite, kick and unban.
util::JSONResponse SendBan(http::Request& req, userutil::AccountDatabase* accountDB, const Device& dev,
                           const std::string& roomID, const config::ClientAPI& cfg, RoomserverAPI& rsAPI,
                           appservice::api::AppServiceQueryAPI* asAPI);
util::JSONResponse SendKick(http::Request& req, userutil::AccountDatabase* accountDB, const Device& dev,
                            const std::string& roomID, const config::ClientAPI& cfg, RoomserverAPI& rsAPI,
                            appservice::api::AppServiceQueryAPI* asAPI);
util::JSONResponse SendUnban(http::Request& req, userutil::AccountDatabase* accountDB, const Device& dev,
                             const std::string& roomID, const config::ClientAPI& cfg, RoomserverAPI& rsAPI,
                             appservice::api::AppServiceQueryAPI* asAPI);
util::JSONResponse SendInvite(http::Request& req, userutil::AccountDatabase* accountDB, const Device& dev,
                              const std::string& roomID, const config::ClientAPI& cfg, RoomserverAPI& rsAPI,
                              appservice::api::AppServiceQueryAPI* asAPI, threepid::IdentityClient& ids);
util::JSONResponse SendForget(http::Request& req, const Device& dev, const std::string& roomID, RoomserverAPI& rsAPI);
util::JSONResponse GetMemberships(http::Request& req, const Device& dev, const std::string& roomID, bool joinedOnly,
                                  RoomserverAPI& rsAPI);
util::JSONResponse GetJoinedRooms(http::Request& req, const Device& dev, RoomserverAPI& rsAPI);

util::JSONResponse GetProfile(http::Request& req, userutil::AccountDatabase* accountDB, const config::ClientAPI& cfg,
                              const std::string& userID, appservice::api::AppServiceQueryAPI* asAPI,
                              api::FederationClient& federation);
util::JSONResponse GetAvatarURL(http::Request& req, userutil::AccountDatabase* accountDB, const config::ClientAPI& cfg,
                                const std::string& userID, appservice::api::AppServiceQueryAPI* asAPI,
                                api::FederationClient& federation);
util::JSONResponse GetDisplayName(http::Request& req, userutil::AccountDatabase* accountDB,
                                  const config::ClientAPI& cfg, const std::string& userID,
                                  appservice::api::AppServiceQueryAPI* asAPI, api::FederationClient& federation);
util::JSONResponse SetAvatarURL(http::Request& req, userutil::AccountDatabase* accountDB, const Device& dev,
                                const std::string& userID, const config::ClientAPI& cfg, RoomserverAPI& rsAPI);
util::JSONResponse SetDisplayName(http::Request& req, userutil::AccountDatabase* accountDB, const Device& dev,
                                  const std::string& userID, const config::ClientAPI& cfg, RoomserverAPI& rsAPI);

util::JSONResponse SetReceipt(http::Request& req, EDUAPI& eduAPI, RoomserverAPI& rsAPI, const Device& dev,
                              const std::string& roomID, const std::string& receiptType, const std::string& eventID,
                              clocks::Clock& clock);
util::JSONResponse SendTyping(http::Request& req, const Device& dev, const std::string& roomID,
                              const std::string& userID, EDUAPI& eduAPI, RoomserverAPI& rsAPI);
util::JSONResponse SendToDevice(http::Request& req, const Device& dev, EDUAPI& eduAPI, transactions::Cache& txnCache,
                                const std::string& eventType, const std::optional<std::string>& txnID);

util::JSONResponse DirectoryRoom(http::Request& req, const std::string& roomAlias, api::FederationClient& federation,
                                 const config::ClientAPI& cfg, RoomserverAPI& rsAPI,
                                 federationsender::api::FederationSenderInternalAPI& fsAPI);
util::JSONResponse SetLocalAlias(http::Request& req, const Device& dev, const std::string& alias,
                                 const config::ClientAPI& cfg, RoomserverAPI& rsAPI);
util::JSONResponse RemoveLocalAlias(http::Request& req, const Device& dev, const std::string& alias,
                                    RoomserverAPI& rsAPI);
util::JSONResponse GetVisibility(http::Request& req, RoomserverAPI& rsAPI, const std::string& roomID);
util::JSONResponse SetVisibility(http::Request& req, RoomserverAPI& rsAPI, const Device& dev,
                                 const std::string& roomID);

util::JSONResponse GetPostPublicRooms(http::Request& req, RoomserverAPI& rsAPI,
                                      api::ExtraPublicRoomsProvider* extRoomsProvider,
                                      api::FederationClient& federation, const config::ClientAPI& cfg,
                                      PublicRoomCache& cache);

util::JSONResponse GetAccountData(http::Request& req, userapi::api::UserInternalAPI* userAPI, const Device& dev,
                                  const std::string& userID, const std::string& roomID, const std::string& dataType);
util::JSONResponse SaveAccountData(http::Request& req, userapi::api::UserInternalAPI* userAPI, const Device& dev,
                                   const std::string& userID, const std::string& roomID, const std::string& dataType,
                                   producers::SyncAPIProducer& syncProducer);
util::JSONResponse SaveReadMarker(http::Request& req, userapi::api::UserInternalAPI* userAPI, RoomserverAPI& rsAPI,
                                  EDUAPI& eduAPI, producers::SyncAPIProducer& syncProducer, const Device& dev,
                                  const std::string& roomID, clocks::Clock& clock);
util::JSONResponse GetTags(http::Request& req, userapi::api::UserInternalAPI* userAPI, const Device& dev,
                           const std::string& userID, const std::string& roomID);
util::JSONResponse PutTag(http::Request& req, userapi::api::UserInternalAPI* userAPI, const Device& dev,
                          const std::string& userID, const std::string& roomID, const std::string& tag,
                          producers::SyncAPIProducer& syncProducer);
util::JSONResponse DeleteTag(http::Request& req, userapi::api::UserInternalAPI* userAPI, const Device& dev,
                             const std::string& userID, const std::string& roomID, const std::string& tag,
                             producers::SyncAPIProducer& syncProducer);

util::JSONResponse UploadKeys(http::Request& req, keyserver::api::KeyInternalAPI& keyAPI, const Device& dev);
util::JSONResponse QueryKeys(http::Request& req, keyserver::api::KeyInternalAPI& keyAPI);
util::JSONResponse ClaimKeys(http::Request& req, keyserver::api::KeyInternalAPI& keyAPI);
util::JSONResponse SearchUserDirectory(Context ctx, const Device& dev, userapi::api::UserInternalAPI* userAPI,
                                       RoomserverAPI& rsAPI, const std::string& serverName,
                                       const std::string& searchString, int64_t limit);
util::JSONResponse RequestTurnServer(http::Request& req, const Device& dev, const config::ClientAPI& cfg,
                                     clocks::Clock& clock);
util::JSONResponse GetCapabilities(http::Request& req, RoomserverAPI& rsAPI);

// ---- Helpers the room handlers share ----

// The time of a new event: the valid "ts" of an application service's
// device, otherwise now; a malformed "ts" is an error for every caller.
Result<std::chrono::system_clock::time_point> EventTime(const http::Request& req, const Device& dev);

// The answer to a failed submission of events to the room server: 403
// M_FORBIDDEN with the rule's text when the room's rules refused one,
// otherwise the generic 500, after logging "<failed> failed".
util::JSONResponse SubmissionFailure(Context ctx, std::string_view failed, const Error& err);

// 400 M_EXCLUSIVE when the alias lies in an exclusive alias namespace of an
// application service whose sender is not userID; nothing otherwise. Only
// its sender may create aliases there.
std::optional<util::JSONResponse> aliasReservedByAppService(const config::ClientAPI& cfg, const std::string& userID,
                                                            const std::string& alias);

// For a guest: 403 M_GUEST_ACCESS_FORBIDDEN unless the room's current
// m.room.guest_access is "can_join" (a room this server does not hold lets
// no guest in), 500 when the room server cannot tell. Nothing for anyone
// else.
std::optional<util::JSONResponse> guestAccessRefusal(Context ctx, RoomserverAPI& rsAPI, const Device& dev,
                                                     const std::string& roomID);

// The answer for a user not joined to the room (403 "user does not belong
// to room", or 500 when the room server cannot tell); nothing when joined.
std::optional<util::JSONResponse> checkMemberInRoom(Context ctx, RoomserverAPI& rsAPI, const std::string& userID,
                                                    const std::string& roomID);

// The stored profile of a local user. When none is stored, the
// application services are asked whether the user exists (and it is read
// again); eventutil::ErrProfileNoExists when none claims it.
Result<userapi::api::Profile> RetrieveUserProfile(Context ctx, const std::string& userID,
                                                  appservice::api::AppServiceQueryAPI* asAPI,
                                                  userutil::AccountDatabase* accountDB);
// A local user's profile, an empty one for a user of another server.
Result<userapi::api::Profile> loadProfile(Context ctx, const std::string& userID, const config::ClientAPI& cfg,
                                          userutil::AccountDatabase* accountDB,
                                          appservice::api::AppServiceQueryAPI* asAPI);

// An m.room.member event of the caller for targetUserID, built on the
// room's latest state; errMissingUserID for an empty target.
Result<hollowmere::HeaderedEvent> buildMembershipEvent(
    Context ctx, const std::string& targetUserID, const std::string& reason, userutil::AccountDatabase* accountDB,
    const Device& dev, const std::string& membership, const std::string& roomID, bool isDirect,
    const config::ClientAPI& cfg, std::chrono::system_clock::time_point evTime, RoomserverAPI& rsAPI,
    appservice::api::AppServiceQueryAPI* asAPI);

}  // namespace korvalin::clientapi::routing
