#include "federationapi/routing/routing.h"

#include "federationapi/routing/handlers.h"
#include "federationapi/routing/responses.h"
#include "internal/httputil/httpapi.h"
#include "internal/log.h"
#include "internal/transactions/mutexbyroom.h"
#include "internal/version.h"
#include "roomserver/api/wrappers.h"

namespace korvalin::federationapi::routing {

namespace json = boost::json;
using Vars = std::map<std::string, std::string>;

namespace {

// Every value of "ver", in order; ["1"] when there is none.
std::vector<hollowmere::RoomVersion> remoteVersions(const http::Request& req) {
  std::vector<hollowmere::RoomVersion> out;
  for (auto& v : req.QueryParams("ver")) out.emplace_back(std::move(v));
  if (out.empty()) out.emplace_back("1");
  return out;
}

// The "/v1" send_join and send_leave answer: [code, body] unless the body
// is an error body.
util::JSONResponse wrapV1(util::JSONResponse res) {
  if (IsMatrixError(res)) return res;
  json::value body;
  if (auto* v = std::get_if<json::value>(&res.JSON)) body = std::move(*v);
  res.JSON = json::array{res.Code, std::move(body)};
  return res;
}

std::string var(const Vars& vars, const char* name) {
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

}  // namespace

void Setup(http::Router& fedMux, http::Router& keyMux, const config::FederationAPI& cfg,
           roomserver::api::RoomserverInternalAPI* rsAPI, deps::EDUServerInputAPI* eduAPI,
           federationsender::api::FederationSenderInternalAPI* fsAPI, hollowmere::JSONVerifier* keys,
           std::shared_ptr<FederationClient> federation, userapi::api::UserInternalAPI* userAPI,
           deps::KeyInternalAPI* keyAPI, const config::MSCs& mscCfg, ServersInRoomProvider* servers,
           deps::FederationSenderQueryAPI* fsQueries) {
  if (!rsAPI || !fsAPI || !keys || !federation || !cfg.Matrix) {
    Log().Fatal("federationapi.Setup: a required component is missing");
  }
  (void)Metrics();
  const hollowmere::ServerName serverName = cfg.Matrix->ServerName;
  auto wakeups = std::make_shared<httputil::FederationWakeups>(fsAPI);
  auto roomsMu = std::make_shared<transactions::MutexByRoom>();
  const config::FederationAPI* c = &cfg;
  roomserver::api::RoomserverInternalAPI* rs = rsAPI;
  hollowmere::JSONVerifier* kr = keys;
  userapi::api::UserInternalAPI* users = userAPI;

  http::Router& v2keys = keyMux.PathPrefix("/v2").Subrouter();
  http::Router& v1fed = fedMux.PathPrefix("/v1").Subrouter();
  http::Router& v2fed = fedMux.PathPrefix("/v2").Subrouter();
  // Bodies over a route's limit are refused while they are read.
  http::Handler tooLarge = util::MakeJSONAPI([](http::Request&) { return BodyTooLarge(); });
  for (http::Router* r : {&v2keys, &v1fed, &v2fed}) r->SetBodyLimit(kMaxRequestBodyBytes, tooLarge);
  // A transaction holds up to 50 events and 100 EDUs.
  http::Router& sendMux = v1fed.PathPrefix("/send/").Subrouter();
  sendMux.SetBodyLimit(kMaxTransactionBodyBytes, tooLarge);

  // A signed route; with acl, the room's server ACL is checked first.
  using FedFn = std::function<util::JSONResponse(http::Request&, const FederationRequest&, const Vars&)>;
  auto fed = [&](const char* name, bool acl, FedFn fn) {
    return httputil::MakeFedAPI(
        name, serverName, keys, wakeups,
        [rs, acl, fn = std::move(fn)](http::Request& req, const FederationRequest& fr, const Vars& vars) {
          if (acl && roomserver::api::IsServerBannedFromRoom(req.ctx, *rs, var(vars, "roomID"), fr.Origin())) {
            return Forbidden("Forbidden by server ACLs");
          }
          return fn(req, fr, vars);
        });
  };

  // Key routes (served by no listener of this entry point).
  http::Handler localKeysHandler =
      httputil::MakeExternalAPI("localkeys", [c](http::Request&) { return LocalKeys(*c); });
  for (const char* path : {"/server/{keyID}", "/server/", "/server"}) {
    v2keys.Handle(path, localKeysHandler).Methods("GET");
  }
  http::Handler notaryKeysHandler = httputil::MakeExternalAPI("notarykeys", [c, fsQueries](http::Request& req) {
    auto vars = httputil::URLDecodeMapValues(req.vars);
    if (!vars.ok()) return MessageResponse(500, vars.error().Message());
    std::optional<hollowmere::PublicKeyNotaryLookupRequest> lookup;
    std::string server = var(*vars, "serverName"), keyID = var(*vars, "keyID");
    if (!server.empty() && !keyID.empty()) {
      lookup.emplace();
      lookup->ServerKeys[server][keyID] = hollowmere::PublicKeyNotaryQueryCriteria{0};
    }
    return NotaryKeys(req, *c, fsQueries, lookup);
  });
  v2keys.Handle("/query", notaryKeysHandler).Methods("POST");
  v2keys.Handle("/query/{serverName}/{keyID}", notaryKeysHandler).Methods("GET");

  // Federation routes.
  txnFederationClient* txnClient = federation.get();
  const Clock::duration fetchBudget = cfg.FetchBudget;
  sendMux
      .Handle("/{txnID}", fed("federation_send", false,
                              [serverName, rsAPI, eduAPI, keyAPI, keys, txnClient, roomsMu, servers, federation,
                               fetchBudget](http::Request& req, const FederationRequest& fr, const Vars& vars) {
                                return Send(req, fr, var(vars, "txnID"), serverName, rsAPI, eduAPI, keyAPI, keys,
                                            txnClient, roomsMu.get(), servers, fetchBudget);
                              }))
      .Methods("PUT", "OPTIONS");
  v1fed
      .Handle("/invite/{roomID}/{eventID}",
              fed("federation_invite", true,
                  [c, rs, kr](http::Request& req, const FederationRequest& fr, const Vars& vars) {
                    return InviteV1(req, fr, var(vars, "roomID"), var(vars, "eventID"), *c, *rs, *kr);
                  }))
      .Methods("PUT", "OPTIONS");
  v2fed
      .Handle("/invite/{roomID}/{eventID}",
              fed("federation_invite", true,
                  [c, rs, kr](http::Request& req, const FederationRequest& fr, const Vars& vars) {
                    return InviteV2(req, fr, var(vars, "roomID"), var(vars, "eventID"), *c, *rs, *kr);
                  }))
      .Methods("PUT", "OPTIONS");
  if (users) {
    v1fed
        .Handle("/3pid/onbind", httputil::MakeExternalAPI("3pid_onbind",
                                                          [c, rs, federation, users](http::Request& req) {
                                                            return CreateInvitesFrom3PIDInvites(req, *rs, *c,
                                                                                                *federation, *users);
                                                          }))
        .Methods("POST", "OPTIONS");
  }
  // The room ID names a room as on every other room route: its ACL holds.
  v1fed
      .Handle("/exchange_third_party_invite/{roomID}",
              fed("exchange_third_party_invite", true,
                  [c, rs, federation, kr](http::Request& req, const FederationRequest& fr, const Vars& vars) {
                    return ExchangeThirdPartyInvite(req, fr, var(vars, "roomID"), *rs, *c, *federation, *kr);
                  }))
      .Methods("PUT", "OPTIONS");
  v1fed
      .Handle("/event/{eventID}",
              fed("federation_get_event", false,
                  [rs, serverName](http::Request& req, const FederationRequest& fr, const Vars& vars) {
                    return GetEvent(req.ctx, fr, *rs, var(vars, "eventID"), serverName);
                  }))
      .Methods("GET");
  v1fed
      .Handle("/state/{roomID}", fed("federation_get_state", true,
                                     [rs](http::Request& req, const FederationRequest& fr, const Vars& vars) {
                                       return GetState(req.ctx, fr, *rs, var(vars, "roomID"));
                                     }))
      .Methods("GET");
  v1fed
      .Handle("/state_ids/{roomID}", fed("federation_get_state_ids", true,
                                         [rs](http::Request& req, const FederationRequest& fr, const Vars& vars) {
                                           return GetStateIDs(req.ctx, fr, *rs, var(vars, "roomID"));
                                         }))
      .Methods("GET");
  v1fed
      .Handle("/event_auth/{roomID}/{eventID}",
              fed("federation_get_event_auth", true,
                  [rs](http::Request& req, const FederationRequest& fr, const Vars& vars) {
                    return GetEventAuth(req.ctx, fr, *rs, var(vars, "roomID"), var(vars, "eventID"));
                  }))
      .Methods("GET");
  v1fed
      .Handle("/query/directory",
              fed("federation_query_room_alias", false,
                  [federation, c, rs, fsQueries](http::Request& req, const FederationRequest&, const Vars&) {
                    return RoomAliasToID(req, *federation, *c, *rs, fsQueries);
                  }))
      .Methods("GET");
  if (users) {
    v1fed
        .Handle("/query/profile", fed("federation_query_profile", false,
                                      [users, c](http::Request& req, const FederationRequest&, const Vars&) {
                                        return GetProfile(req, *users, *c);
                                      }))
        .Methods("GET");
  }
  if (keyAPI) {
    v1fed
        .Handle("/user/devices/{userID}",
                fed("federation_user_devices", false,
                    [keyAPI, serverName](http::Request& req, const FederationRequest&, const Vars& vars) {
                      return GetUserDevices(req, *keyAPI, var(vars, "userID"), serverName);
                    }))
        .Methods("GET");
  }
  if (mscCfg.Enabled("msc2444")) {
    v1fed
        .Handle("/peek/{roomID}/{peekID}",
                fed("federation_peek", true,
                    [c, rs](http::Request& req, const FederationRequest& fr, const Vars& vars) {
                      return Peek(req, fr, *c, *rs, var(vars, "roomID"), var(vars, "peekID"), remoteVersions(req));
                    }))
        .Methods("PUT", "DELETE");
  }
  v1fed
      .Handle("/make_join/{roomID}/{userID}",
              fed("federation_make_join", true,
                  [c, rs](http::Request& req, const FederationRequest& fr, const Vars& vars) {
                    return MakeJoin(req, fr, *c, *rs, var(vars, "roomID"), var(vars, "userID"), remoteVersions(req));
                  }))
      .Methods("GET");
  v1fed
      .Handle("/send_join/{roomID}/{eventID}",
              fed("federation_send_join", true,
                  [c, rs, kr](http::Request& req, const FederationRequest& fr, const Vars& vars) {
                    return wrapV1(SendJoin(req, fr, *c, *rs, *kr, var(vars, "roomID"), var(vars, "eventID")));
                  }))
      .Methods("PUT");
  v2fed
      .Handle("/send_join/{roomID}/{eventID}",
              fed("federation_send_join", true,
                  [c, rs, kr](http::Request& req, const FederationRequest& fr, const Vars& vars) {
                    return SendJoin(req, fr, *c, *rs, *kr, var(vars, "roomID"), var(vars, "eventID"));
                  }))
      .Methods("PUT");
  v1fed
      .Handle("/make_leave/{roomID}/{eventID}",
              fed("federation_make_leave", true,
                  [c, rs](http::Request& req, const FederationRequest& fr, const Vars& vars) {
                    return MakeLeave(req, fr, *c, *rs, var(vars, "roomID"), var(vars, "eventID"));
                  }))
      .Methods("GET");
  v1fed
      .Handle("/send_leave/{roomID}/{eventID}",
              fed("federation_send_leave", true,
                  [c, rs, kr](http::Request& req, const FederationRequest& fr, const Vars& vars) {
                    return wrapV1(SendLeave(req, fr, *c, *rs, *kr, var(vars, "roomID"), var(vars, "eventID")));
                  }))
      .Methods("PUT");
  v2fed
      .Handle("/send_leave/{roomID}/{eventID}",
              fed("federation_send_leave", true,
                  [c, rs, kr](http::Request& req, const FederationRequest& fr, const Vars& vars) {
                    return SendLeave(req, fr, *c, *rs, *kr, var(vars, "roomID"), var(vars, "eventID"));
                  }))
      .Methods("PUT");
  const json::value version =
      json::object{{"server", json::object{{"version", std::string(kVersion)}, {"name", "Korvalin"}}}};
  v1fed
      .Handle("/version",
              httputil::MakeExternalAPI("federation_version", [version](http::Request&) { return OK(version); }))
      .Methods("GET");
  v1fed
      .Handle("/get_missing_events/{roomID}",
              fed("federation_get_missing_events", true,
                  [rs](http::Request& req, const FederationRequest& fr, const Vars& vars) {
                    return GetMissingEvents(req, fr, *rs, var(vars, "roomID"));
                  }))
      .Methods("POST");
  v1fed
      .Handle("/backfill/{roomID}", fed("federation_backfill", true,
                                        [rs, c](http::Request& req, const FederationRequest& fr, const Vars& vars) {
                                          return Backfill(req, fr, *rs, var(vars, "roomID"), *c);
                                        }))
      .Methods("GET");
  v1fed
      .Handle("/publicRooms",
              httputil::MakeExternalAPI("federation_public_rooms",
                                        [rs](http::Request& req) { return GetPostPublicRooms(req, *rs); }))
      .Methods("GET");
  if (keyAPI) {
    v1fed
        .Handle("/user/keys/claim",
                fed("federation_keys_claim", false,
                    [keyAPI, serverName](http::Request& req, const FederationRequest& fr, const Vars&) {
                      return ClaimOneTimeKeys(req, fr, *keyAPI, serverName);
                    }))
        .Methods("POST");
    v1fed
        .Handle("/user/keys/query",
                fed("federation_keys_query", false,
                    [keyAPI, serverName](http::Request& req, const FederationRequest& fr, const Vars&) {
                      return QueryDeviceKeys(req, fr, *keyAPI, serverName);
                    }))
        .Methods("POST");
  }
  if (users) {
    v1fed
        .Handle("/openid/userinfo",
                httputil::MakeExternalAPI(
                    "federation_openid_userinfo",
                    [users](http::Request& req) { return GetOpenIDUserInfo(req, *users, hollowmere::TimestampNow()); }))
        .Methods("GET");
  }
}

}  // namespace korvalin::federationapi::routing
