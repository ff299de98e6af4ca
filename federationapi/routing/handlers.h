#pragma once
// The handlers of the inbound server-server routes other than /send. Each
// answers one route of the table in routing.cpp; the route has already
// checked the request's X-Matrix signature (and, for routes naming a room,
// the room's server ACL) and decoded the path variables.

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "federationapi/deps.h"
#include "federationapi/routing/federationclient.h"
#include "hollowmere/event.h"
#include "hollowmere/keys.h"
#include "hollowmere/request.h"
#include "hollowmere/signing.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "internal/http/message.h"
#include "roomserver/api/internal_api.h"
#include "setup/config/config.h"
#include "userapi/api/api.h"
#include "util/json.h"

namespace korvalin::federationapi::routing {

using hollowmere::FederationRequest;
using roomserver::api::RoomserverInternalAPI;

// "the user is not from this server" and "the server isn't currently in
// the room" (compare by identity).
extern const Error& errNotLocalUser;
extern const Error& errNotInRoom;

// The renewal interval of an inbound peek, in milliseconds.
inline constexpr int64_t kPeekRenewalIntervalMS = 3600000000;
// /backfill and /get_missing_events answer at most this many events.
inline constexpr int64_t kMaxEventsPerQuery = 100;
// Public rooms: the page size when none is asked, and the largest page.
inline constexpr int64_t kDefaultPublicRoomsLimit = 50;
inline constexpr int64_t kMaxPublicRoomsLimit = 1000;

// The join handshake.
util::JSONResponse MakeJoin(http::Request& httpReq, const FederationRequest& request, const config::FederationAPI& cfg,
                            RoomserverInternalAPI& rsAPI, const std::string& roomID, const std::string& userID,
                            const std::vector<hollowmere::RoomVersion>& remoteVersions);
util::JSONResponse SendJoin(http::Request& httpReq, const FederationRequest& request, const config::FederationAPI& cfg,
                            RoomserverInternalAPI& rsAPI, hollowmere::JSONVerifier& keys, const std::string& roomID,
                            const std::string& eventID);

// The leave handshake.
util::JSONResponse MakeLeave(http::Request& httpReq, const FederationRequest& request, const config::FederationAPI& cfg,
                             RoomserverInternalAPI& rsAPI, const std::string& roomID, const std::string& userID);
util::JSONResponse SendLeave(http::Request& httpReq, const FederationRequest& request, const config::FederationAPI& cfg,
                             RoomserverInternalAPI& rsAPI, hollowmere::JSONVerifier& keys, const std::string& roomID,
                             const std::string& eventID);

// Invites of this server's users.
util::JSONResponse InviteV1(http::Request& httpReq, const FederationRequest& request, const std::string& roomID,
                            const std::string& eventID, const config::FederationAPI& cfg, RoomserverInternalAPI& rsAPI,
                            hollowmere::JSONVerifier& keys);
util::JSONResponse InviteV2(http::Request& httpReq, const FederationRequest& request, const std::string& roomID,
                            const std::string& eventID, const config::FederationAPI& cfg, RoomserverInternalAPI& rsAPI,
                            hollowmere::JSONVerifier& keys);

// Third-party invites.
util::JSONResponse CreateInvitesFrom3PIDInvites(http::Request& httpReq, RoomserverInternalAPI& rsAPI,
                                                const config::FederationAPI& cfg, FederationClient& federation,
                                                userapi::api::UserInternalAPI& userAPI);
util::JSONResponse ExchangeThirdPartyInvite(http::Request& httpReq, const FederationRequest& request,
                                            const std::string& roomID, RoomserverInternalAPI& rsAPI,
                                            const config::FederationAPI& cfg, FederationClient& federation,
                                            hollowmere::JSONVerifier& keys);

// Events, state, backfill, missing events and peeks.
util::JSONResponse GetEvent(Context ctx, const FederationRequest& request, RoomserverInternalAPI& rsAPI,
                            const std::string& eventID, const hollowmere::ServerName& serverName);
util::JSONResponse GetState(Context ctx, const FederationRequest& request, RoomserverInternalAPI& rsAPI,
                            const std::string& roomID);
util::JSONResponse GetStateIDs(Context ctx, const FederationRequest& request, RoomserverInternalAPI& rsAPI,
                               const std::string& roomID);
util::JSONResponse GetEventAuth(Context ctx, const FederationRequest& request, RoomserverInternalAPI& rsAPI,
                                const std::string& roomID, const std::string& eventID);
util::JSONResponse Backfill(http::Request& httpReq, const FederationRequest& request, RoomserverInternalAPI& rsAPI,
                            const std::string& roomID, const config::FederationAPI& cfg);
util::JSONResponse GetMissingEvents(http::Request& httpReq, const FederationRequest& request,
                                    RoomserverInternalAPI& rsAPI, const std::string& roomID);
util::JSONResponse Peek(http::Request& httpReq, const FederationRequest& request, const config::FederationAPI& cfg,
                        RoomserverInternalAPI& rsAPI, const std::string& roomID, const std::string& peekID,
                        const std::vector<hollowmere::RoomVersion>& remoteVersions);

// Directory, profile and public rooms. fsQueries may be null: a local
// alias then names this server alone.
util::JSONResponse RoomAliasToID(http::Request& httpReq, FederationClient& federation, const config::FederationAPI& cfg,
                                 RoomserverInternalAPI& rsAPI, deps::FederationSenderQueryAPI* fsQueries);
util::JSONResponse GetProfile(http::Request& httpReq, userapi::api::UserInternalAPI& userAPI,
                              const config::FederationAPI& cfg);
util::JSONResponse GetPostPublicRooms(http::Request& httpReq, RoomserverInternalAPI& rsAPI);

// Devices, keys and OpenID.
util::JSONResponse GetUserDevices(http::Request& httpReq, deps::KeyInternalAPI& keyAPI, const std::string& userID,
                                  const hollowmere::ServerName& serverName);
util::JSONResponse QueryDeviceKeys(http::Request& httpReq, const FederationRequest& request,
                                   deps::KeyInternalAPI& keyAPI, const hollowmere::ServerName& serverName);
util::JSONResponse ClaimOneTimeKeys(http::Request& httpReq, const FederationRequest& request,
                                    deps::KeyInternalAPI& keyAPI, const hollowmere::ServerName& serverName);
// now: the current time in milliseconds.
util::JSONResponse GetOpenIDUserInfo(http::Request& httpReq, userapi::api::UserInternalAPI& userAPI,
                                     hollowmere::Timestamp now);

// This server's key document, valid until validUntil.
Result<std::string> localKeys(const config::FederationAPI& cfg, hollowmere::Timestamp validUntil);
util::JSONResponse LocalKeys(const config::FederationAPI& cfg);
// fsQueries may be null: only this server's own document is then known.
util::JSONResponse NotaryKeys(http::Request& httpReq, const config::FederationAPI& cfg,
                              deps::FederationSenderQueryAPI* fsQueries,
                              const std::optional<hollowmere::PublicKeyNotaryLookupRequest>& lookup);

// Shared by the handlers.

// The request body as JSON, or the answer to send: 400 M_NOT_JSON "Body
// contains invalid UTF-8", or 400 M_BAD_JSON "The request body could not be
// decoded into valid JSON. " with the parser's text.
std::variant<boost::json::value, util::JSONResponse> unmarshalJSONRequest(const std::string& body);
// None when the server signed the event (its redacted form) with a key
// valid at the event's time; otherwise the answer: 500 when the key ring
// failed (logged "keys.VerifyJSONs failed"), else 403 M_FORBIDDEN with the
// text refusal gives for the verification's error.
std::optional<util::JSONResponse> checkEventSignature(Context ctx, hollowmere::JSONVerifier& keys,
                                                      const hollowmere::Event& event,
                                                      const hollowmere::ServerName& server,
                                                      const std::function<std::string(const Error&)>& refusal);
// The server of a user ID, or none when it is not a user ID.
std::optional<hollowmere::ServerName> userServer(const std::string& userID);

}  // namespace korvalin::federationapi::routing
