/*
 * Turns one static table into the HTTP routes of the inbound server-server and key APIs. Setup
 * checks its dependencies, gathers them into one shared record, builds the subrouters with their
 * body limits, and then walks the table, skipping rows whose component or setting is absent. For
 * each remaining row handlerFor wraps the adapter in the signed-request wrapper, with a room ban
 * check where the row asks for it, or in the external one. At request time control runs from that
 * wrapper through a short-lived Call to the adapter, which picks the handler's arguments out of
 * the record, the request and the path variables.
 */
#include "federationapi/routing/routing.h"

#include <string_view>
#include <utility>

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
  // An error answer goes out as it is. Otherwise a 200 with body {"a":1} becomes [200, {"a":1}],
  // while the HTTP status stays 200. If JSON holds something other than a json::value, the second
  // element is null.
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

// ---- The table's vocabulary ----

using Resp = util::JSONResponse;

// Methods a route accepts.
enum : unsigned { kGet = 1, kPut = 2, kPost = 4, kDelete = 8, kOptions = 16 };
// The router a route hangs on: the key routes' "/v2", the federation
// routes' "/v1" and "/v2", and "/v1/send/" with the transaction body limit.
enum class Mux { kKeys, kV1, kV2, kSend };
constexpr Mux kKeys = Mux::kKeys, kV1 = Mux::kV1, kV2 = Mux::kV2, kSend = Mux::kSend;
// MakeFedAPI (a signed request; with ACL, the room's server ACL is checked
// first) or MakeExternalAPI.
enum class Wrapper { kSigned, kSignedACL, kExternal };
constexpr Wrapper kSig = Wrapper::kSigned, kACL = Wrapper::kSignedACL, kExt = Wrapper::kExternal;
// What a route needs beyond the required components; without it the route
// is left out.
enum class Needs { kNothing, kUserAPI, kKeyServer, kPeeks };
constexpr Needs kAlways = Needs::kNothing, kUsers = Needs::kUserAPI, kKeyAPI = Needs::kKeyServer,
                kPeeks = Needs::kPeeks;

// The components the handlers use, made once by Setup and held by every
// route.
struct Components {
  hollowmere::ServerName serverName;
  const config::FederationAPI* cfg;
  roomserver::api::RoomserverInternalAPI* rs;
  // May be null, as may users, keyAPI, servers and fsQueries. An adapter that dereferences users
  // or keyAPI must sit on a row whose needs column names that component; the other adapters pass
  // the pointer on as it is.
  deps::EDUServerInputAPI* edu;
  hollowmere::JSONVerifier* keys;
  std::shared_ptr<FederationClient> federation;
  // Borrowed from the federation member above: the same object seen through the interface that
  // transactions use, kept alive by that shared pointer.
  txnFederationClient* txnClient;
  userapi::api::UserInternalAPI* users;
  deps::KeyInternalAPI* keyAPI;
  ServersInRoomProvider* servers;
  deps::FederationSenderQueryAPI* fsQueries;
  std::shared_ptr<transactions::MutexByRoom> roomsMu;
  Clock::duration fetchBudget;
  json::value version;
};

// What an adapter gets: the components, the request, the verified origin
// (signed routes only) and the decoded path variables (signed routes only).
struct Call {
  const Components& c;
  http::Request& req;
  const FederationRequest* fr;
  const Vars& vars;

  // Precondition: the row is kSig or kACL. On a kExt row fr is null, so adapters of external rows
  // must not call this.
  const FederationRequest& origin() const { return *fr; }
  // A name that the path does not have yields an empty string and no error, so it must match the
  // braces in the row exactly: "txnID" for "/{txnID}".
  std::string v(const char* name) const { return var(vars, name); }
};
using Adapter = Resp (*)(const Call&);

// One route: methods, path, router, wrapper and its metrics name, the
// component it needs, and the adapter that calls the handler.
struct Row {
  unsigned methods;
  const char* path;
  Mux mux;
  Wrapper wrapper;
  const char* name;
  Needs needs;
  Adapter adapter;
};

// ---- Adapters: one per handler call ----

Resp onLocalKeys(const Call& k) { return LocalKeys(*k.c.cfg); }
// Both notary rows land here. They are external, so the Call carries no variables and the raw ones
// are decoded on the spot; a failure to decode them answers 500.
Resp onNotaryKeys(const Call& k) {
  auto vars = httputil::URLDecodeMapValues(k.req.vars);
  if (!vars.ok()) return MessageResponse(500, vars.error().Message());
  std::optional<hollowmere::PublicKeyNotaryLookupRequest> lookup;
  std::string server = var(*vars, "serverName"), keyID = var(*vars, "keyID");
  // The GET path names one server and one key: "s1" and "k1" become a lookup whose only entry is
  // ServerKeys["s1"]["k1"]. The POST row has no path variables, so lookup stays empty and
  // NotaryKeys receives no prepared lookup.
  if (!server.empty() && !keyID.empty()) {
    lookup.emplace();
    lookup->ServerKeys[server][keyID] = hollowmere::PublicKeyNotaryQueryCriteria{0};
  }
  return NotaryKeys(k.req, *k.c.cfg, k.c.fsQueries, lookup);
}
// edu, keyAPI and servers go over as pointers because they may be null. No room ban check has run
// at this point, since the path names no room; the transaction code checks the room of each PDU
// itself.
Resp onSend(const Call& k) {
  const Components& c = k.c;
  return Send(k.req, k.origin(), k.v("txnID"), c.serverName, c.rs, c.edu, c.keyAPI, c.keys, c.txnClient,
              c.roomsMu.get(), c.servers, c.fetchBudget);
}
Resp onInviteV1(const Call& k) {
  return InviteV1(k.req, k.origin(), k.v("roomID"), k.v("eventID"), *k.c.cfg, *k.c.rs, *k.c.keys);
}
Resp onInviteV2(const Call& k) {
  return InviteV2(k.req, k.origin(), k.v("roomID"), k.v("eventID"), *k.c.cfg, *k.c.rs, *k.c.keys);
}
Resp on3PIDOnBind(const Call& k) {
  return CreateInvitesFrom3PIDInvites(k.req, *k.c.rs, *k.c.cfg, *k.c.federation, *k.c.users);
}
Resp onExchangeThirdPartyInvite(const Call& k) {
  return ExchangeThirdPartyInvite(k.req, k.origin(), k.v("roomID"), *k.c.rs, *k.c.cfg, *k.c.federation, *k.c.keys);
}
Resp onGetEvent(const Call& k) { return GetEvent(k.req.ctx, k.origin(), *k.c.rs, k.v("eventID"), k.c.serverName); }
Resp onGetState(const Call& k) { return GetState(k.req.ctx, k.origin(), *k.c.rs, k.v("roomID")); }
Resp onGetStateIDs(const Call& k) { return GetStateIDs(k.req.ctx, k.origin(), *k.c.rs, k.v("roomID")); }
Resp onGetEventAuth(const Call& k) {
  return GetEventAuth(k.req.ctx, k.origin(), *k.c.rs, k.v("roomID"), k.v("eventID"));
}
Resp onRoomAliasToID(const Call& k) { return RoomAliasToID(k.req, *k.c.federation, *k.c.cfg, *k.c.rs, k.c.fsQueries); }
Resp onGetProfile(const Call& k) { return GetProfile(k.req, *k.c.users, *k.c.cfg); }
Resp onGetUserDevices(const Call& k) { return GetUserDevices(k.req, *k.c.keyAPI, k.v("userID"), k.c.serverName); }
// PUT and DELETE share this adapter, so only the request tells the handler which one was meant.
// The query "?ver=5&ver=6" reaches it as ["5", "6"].
Resp onPeek(const Call& k) {
  return Peek(k.req, k.origin(), *k.c.cfg, *k.c.rs, k.v("roomID"), k.v("peekID"), remoteVersions(k.req));
}
Resp onMakeJoin(const Call& k) {
  return MakeJoin(k.req, k.origin(), *k.c.cfg, *k.c.rs, k.v("roomID"), k.v("userID"), remoteVersions(k.req));
}
// Calls the same handler as the v2 route and changes only the shape of the answer, so an edit to
// SendJoin affects both versions.
Resp onSendJoinV1(const Call& k) {
  return wrapV1(SendJoin(k.req, k.origin(), *k.c.cfg, *k.c.rs, *k.c.keys, k.v("roomID"), k.v("eventID")));
}
Resp onSendJoinV2(const Call& k) {
  return SendJoin(k.req, k.origin(), *k.c.cfg, *k.c.rs, *k.c.keys, k.v("roomID"), k.v("eventID"));
}
Resp onMakeLeave(const Call& k) {
  return MakeLeave(k.req, k.origin(), *k.c.cfg, *k.c.rs, k.v("roomID"), k.v("eventID"));
}
Resp onSendLeaveV1(const Call& k) {
  return wrapV1(SendLeave(k.req, k.origin(), *k.c.cfg, *k.c.rs, *k.c.keys, k.v("roomID"), k.v("eventID")));
}
Resp onSendLeaveV2(const Call& k) {
  return SendLeave(k.req, k.origin(), *k.c.cfg, *k.c.rs, *k.c.keys, k.v("roomID"), k.v("eventID"));
}
Resp onVersion(const Call& k) { return OK(k.c.version); }
Resp onGetMissingEvents(const Call& k) { return GetMissingEvents(k.req, k.origin(), *k.c.rs, k.v("roomID")); }
Resp onBackfill(const Call& k) { return Backfill(k.req, k.origin(), *k.c.rs, k.v("roomID"), *k.c.cfg); }
Resp onPublicRooms(const Call& k) { return GetPostPublicRooms(k.req, *k.c.rs); }
Resp onClaimKeys(const Call& k) { return ClaimOneTimeKeys(k.req, k.origin(), *k.c.keyAPI, k.c.serverName); }
Resp onQueryKeys(const Call& k) { return QueryDeviceKeys(k.req, k.origin(), *k.c.keyAPI, k.c.serverName); }
Resp onOpenIDUserInfo(const Call& k) { return GetOpenIDUserInfo(k.req, *k.c.users, hollowmere::TimestampNow()); }

// ---- The table ----

// One route a line, in the order they are registered: methods, path,
// router, wrapper, metrics name, what it needs, adapter.
// clang-format off
const Row kRoutes[] = {
    // Key routes (served by no listener of this entry point).
    {kGet, "/server/{keyID}", kKeys, kExt, "localkeys", kAlways, onLocalKeys},
    {kGet, "/server/", kKeys, kExt, "localkeys", kAlways, onLocalKeys},
    {kGet, "/server", kKeys, kExt, "localkeys", kAlways, onLocalKeys},
    {kPost, "/query", kKeys, kExt, "notarykeys", kAlways, onNotaryKeys},
    {kGet, "/query/{serverName}/{keyID}", kKeys, kExt, "notarykeys", kAlways, onNotaryKeys},
    // Federation routes.
    {kPut | kOptions, "/{txnID}", kSend, kSig, "federation_send", kAlways, onSend},
    {kPut | kOptions, "/invite/{roomID}/{eventID}", kV1, kACL, "federation_invite", kAlways, onInviteV1},
    {kPut | kOptions, "/invite/{roomID}/{eventID}", kV2, kACL, "federation_invite", kAlways, onInviteV2},
    {kPost | kOptions, "/3pid/onbind", kV1, kExt, "3pid_onbind", kUsers, on3PIDOnBind},
    // The room ID names a room as on every other room route: its ACL holds.
    {kPut | kOptions, "/exchange_third_party_invite/{roomID}", kV1, kACL, "exchange_third_party_invite", kAlways, onExchangeThirdPartyInvite},
    {kGet, "/event/{eventID}", kV1, kSig, "federation_get_event", kAlways, onGetEvent},
    {kGet, "/state/{roomID}", kV1, kACL, "federation_get_state", kAlways, onGetState},
    {kGet, "/state_ids/{roomID}", kV1, kACL, "federation_get_state_ids", kAlways, onGetStateIDs},
    {kGet, "/event_auth/{roomID}/{eventID}", kV1, kACL, "federation_get_event_auth", kAlways, onGetEventAuth},
    {kGet, "/query/directory", kV1, kSig, "federation_query_room_alias", kAlways, onRoomAliasToID},
    {kGet, "/query/profile", kV1, kSig, "federation_query_profile", kUsers, onGetProfile},
    {kGet, "/user/devices/{userID}", kV1, kSig, "federation_user_devices", kKeyAPI, onGetUserDevices},
    {kPut | kDelete, "/peek/{roomID}/{peekID}", kV1, kACL, "federation_peek", kPeeks, onPeek},
    {kGet, "/make_join/{roomID}/{userID}", kV1, kACL, "federation_make_join", kAlways, onMakeJoin},
    {kPut, "/send_join/{roomID}/{eventID}", kV1, kACL, "federation_send_join", kAlways, onSendJoinV1},
    {kPut, "/send_join/{roomID}/{eventID}", kV2, kACL, "federation_send_join", kAlways, onSendJoinV2},
    {kGet, "/make_leave/{roomID}/{eventID}", kV1, kACL, "federation_make_leave", kAlways, onMakeLeave},
    {kPut, "/send_leave/{roomID}/{eventID}", kV1, kACL, "federation_send_leave", kAlways, onSendLeaveV1},
    {kPut, "/send_leave/{roomID}/{eventID}", kV2, kACL, "federation_send_leave", kAlways, onSendLeaveV2},
    {kGet, "/version", kV1, kExt, "federation_version", kAlways, onVersion},
    {kPost, "/get_missing_events/{roomID}", kV1, kACL, "federation_get_missing_events", kAlways, onGetMissingEvents},
    {kGet, "/backfill/{roomID}", kV1, kACL, "federation_backfill", kAlways, onBackfill},
    {kGet, "/publicRooms", kV1, kExt, "federation_public_rooms", kAlways, onPublicRooms},
    {kPost, "/user/keys/claim", kV1, kSig, "federation_keys_claim", kKeyAPI, onClaimKeys},
    {kPost, "/user/keys/query", kV1, kSig, "federation_keys_query", kKeyAPI, onQueryKeys},
    {kGet, "/openid/userinfo", kV1, kExt, "federation_openid_userinfo", kUsers, onOpenIDUserInfo},
};
// clang-format on

// ---- Mounting ----

void setMethods(http::Route& route, unsigned methods) {
  // Each bit is tested on its own: kPut | kOptions is 2 | 16 = 18, which adds PUT and OPTIONS. A
  // new method needs a free bit in the enum and an entry here, or its routes would be registered
  // without it.
  static constexpr std::pair<unsigned, std::string_view> kNames[] = {
      {kGet, "GET"}, {kPut, "PUT"}, {kPost, "POST"}, {kDelete, "DELETE"}, {kOptions, "OPTIONS"}};
  for (const auto& [bit, name] : kNames) {
    if (methods & bit) route.Methods(name);
  }
}

// Picks the wrapper for one row. The closures copy the shared pointer and the adapter, so they
// depend on neither the row nor any local of Setup once it has returned.
http::Handler handlerFor(const Row& row, std::shared_ptr<const Components> c,
                         std::shared_ptr<httputil::FederationWakeups> wakeups) {
  Adapter adapter = row.adapter;
  if (row.wrapper == kExt) {
    return httputil::MakeExternalAPI(row.name, [c, adapter](http::Request& req) {
      // Call needs a map to refer to, and external routes get no decoded variables, so they share
      // this empty one and v() gives "" on them.
      static const Vars kNone;
      return adapter(Call{*c, req, nullptr, kNone});
    });
  }
  // A kACL row must have {roomID} in its path: the ban check looks that variable up, and without
  // it would ask about an empty room ID.
  const bool acl = row.wrapper == kACL;
  return httputil::MakeFedAPI(
      row.name, c->serverName, c->keys, std::move(wakeups),
      [c, acl, adapter](http::Request& req, const FederationRequest& fr, const Vars& vars) {
        // Needs the verified origin, so it can only run inside the signed wrapper. It comes before
        // the adapter, so a banned server's request never reaches the handler or changes anything
        // there.
        if (acl && roomserver::api::IsServerBannedFromRoom(req.ctx, *c->rs, var(vars, "roomID"), fr.Origin())) {
          return Forbidden("Forbidden by server ACLs");
        }
        return adapter(Call{*c, req, &fr, vars});
      });
}

}  // namespace

void Setup(http::Router& fedMux, http::Router& keyMux, const config::FederationAPI& cfg,
           roomserver::api::RoomserverInternalAPI* rsAPI, deps::EDUServerInputAPI* eduAPI,
           federationsender::api::FederationSenderInternalAPI* fsAPI, hollowmere::JSONVerifier* keys,
           std::shared_ptr<FederationClient> federation, userapi::api::UserInternalAPI* userAPI,
           deps::KeyInternalAPI* keyAPI, const config::MSCs& mscCfg, ServersInRoomProvider* servers,
           deps::FederationSenderQueryAPI* fsQueries) {
  // cfg.Matrix is dereferenced just below, and adapters dereference rs and keys with no test of
  // their own, so a gap has to end start-up here rather than surface in a request.
  if (!rsAPI || !fsAPI || !keys || !federation || !cfg.Matrix) {
    Log().Fatal("federationapi.Setup: a required component is missing");
  }
  (void)Metrics();
  auto c = std::make_shared<Components>();
  c->serverName = cfg.Matrix->ServerName;
  c->cfg = &cfg;
  c->rs = rsAPI;
  c->edu = eduAPI;
  c->keys = keys;
  // Must come before the move on the next line, which leaves federation empty; after it get()
  // would give null.
  c->txnClient = federation.get();
  c->federation = std::move(federation);
  c->users = userAPI;
  c->keyAPI = keyAPI;
  c->servers = servers;
  c->fsQueries = fsQueries;
  // A single instance handed to every transaction, so that transactions arriving at the same time
  // share it rather than each having one of its own.
  c->roomsMu = std::make_shared<transactions::MutexByRoom>();
  c->fetchBudget = cfg.FetchBudget;
  c->version = json::object{{"server", json::object{{"version", std::string(kVersion)}, {"name", "Korvalin"}}}};
  auto wakeups = std::make_shared<httputil::FederationWakeups>(fsAPI);

  http::Router& v2keys = keyMux.PathPrefix("/v2").Subrouter();
  http::Router& v1fed = fedMux.PathPrefix("/v1").Subrouter();
  http::Router& v2fed = fedMux.PathPrefix("/v2").Subrouter();
  // Bodies over a route's limit are refused while they are read.
  http::Handler tooLarge = util::MakeJSONAPI([](http::Request&) { return BodyTooLarge(); });
  for (http::Router* r : {&v2keys, &v1fed, &v2fed}) r->SetBodyLimit(kMaxRequestBodyBytes, tooLarge);
  // A transaction holds up to 50 events and 100 EDUs.
  http::Router& sendMux = v1fed.PathPrefix("/send/").Subrouter();
  // Gives transactions 16 << 20 = 16,777,216 bytes, sixteen times the limit set on the three
  // routers above. A route added to this subrouter later comes under the larger limit too.
  sendMux.SetBodyLimit(kMaxTransactionBodyBytes, tooLarge);
  // The switch has no default, so a compiler can warn when a new Mux value is not handled; a row
  // with such a value would land on v1fed.
  auto muxOf = [&](Mux m) -> http::Router& {
    switch (m) {
      case kKeys:
        return v2keys;
      case kV2:
        return v2fed;
      case kSend:
        return sendMux;
      case kV1:
        break;
    }
    return v1fed;
  };
  // Evaluated at start-up only, so a later change of the configuration does not add or remove
  // routes. kPeeks is the one need that asks a setting and not a pointer.
  auto present = [&](Needs n) {
    switch (n) {
      case kUsers:
        return userAPI != nullptr;
      case kKeyAPI:
        return keyAPI != nullptr;
      case kPeeks:
        return mscCfg.Enabled("msc2444");
      case kAlways:
        break;
    }
    return true;
  };
  // From here on the record is read through a const pointer. Requests may read it at the same time
  // without a lock, which holds only as long as nothing writes its fields after this point.
  std::shared_ptr<const Components> shared = std::move(c);
  for (const Row& row : kRoutes) {
    // A skipped row leaves no route behind. With a null userAPI the onbind, profile and openid
    // rows are left out, so none of the adapters that dereference it can run.
    if (!present(row.needs)) continue;
    setMethods(muxOf(row.mux).Handle(row.path, handlerFor(row, shared, wakeups)), row.methods);
  }
}

}  // namespace korvalin::federationapi::routing
