/*
 * Builds the client API's HTTP surface from static tables. Each table row ties a path, its
 * methods, a router and a wrapper to a small adapter, and Setup mounts the rows that fit the
 * configuration. On a request the wrapper calls a shared lambda from mount, which applies the rate
 * limit, decodes the path variables and hands the adapter a Call; the adapter picks the arguments
 * for the real handler. Long-lived objects sit in one State that Setup fills and returns. Mounted
 * handlers refer to it without owning it, so the caller must keep the returned pointer for as long
 * as the routers serve.
 */
#include "clientapi/routing/routing.h"

#include <string_view>
#include <vector>

#include "clientapi/httputil/httputil.h"
#include "clientapi/routing/sharedsecret.h"
#include "internal/httputil/httpapi.h"
#include "internal/log.h"
#include "util/jsonerror.h"

namespace korvalin::clientapi::routing {

namespace {

using VarMap = std::map<std::string, std::string>;
namespace kh = ::korvalin::httputil;
using Resp = util::JSONResponse;

// The fallback page's request counter is process-wide, so its wrapper is
// made once; each Setup's state travels to it in the request context.
const ContextKey kFallbackStateKey{};

// Takes the body by value so that a temporary built by the adapter is moved into the response. The
// empty third member means no extra headers are supplied here.
Resp JSON200(boost::json::value v) { return Resp{200, std::move(v), {}}; }

// ---- The table's vocabulary ----

// Methods a route accepts.
enum : unsigned { kGet = 1, kPut = 2, kPost = 4, kDelete = 8, kOptions = 16 };
// The router a route hangs on: "/_matrix/client/" itself, "/r0" or
// "/unstable".
enum class Mux { kRoot, kR0, kUnstable };
// Short names keep each table row on one line. They carry the enum types, so swapping the router
// and wrapper columns of a row does not compile.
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
  // All members refer to objects owned elsewhere: s to the State, vars to a map local to the
  // lambda in mount. A Call is therefore good only while the adapter runs and must not be kept for
  // later work.
  State& s;
  http::Request& req;
  // Null on kExternal routes, where mount passes nullptr in place of a caller.
  const Device* device;
  const VarMap& vars;

  // Dereferences without a check, so an adapter may use it only if each row naming that adapter
  // has kAuth. Changing a row from kAuth to kExt means looking through its adapter for dev()
  // first.
  const Device& dev() const { return *device; }
  // The name must match the variable in the row's path exactly, case included, because at() throws
  // std::out_of_range for a missing key. The tag and receipt paths use "userId" and "roomId" where
  // the others use "userID" and "roomID", so var("roomID") would throw there. Rename a path
  // variable and its adapter's lookup together.
  const std::string& var(const std::string& name) const { return vars.at(name); }
};
using Adapter = Resp (*)(const Call&);

// One route: methods, path, router, wrapper and its span name, rate limit,
// and the adapter that calls the handler.
struct Row {
  // An OR of the method bits: kPost | kOptions is 4 + 16 = 20. setMethods turns it back into
  // method names.
  unsigned methods;
  const char* path;
  // Looked up by muxOf in Setup. The admin table is the exception: its rows go straight to the
  // admin router and this field is not read.
  Mux mux;
  Wrapper wrapper;
  // Need not be unique. The leave, ban, invite, kick and unban rows share "membership", for
  // example.
  const char* name;
  bool rateLimited;
  // A plain function pointer, so an adapter can capture nothing; whatever it needs must come
  // through the Call.
  Adapter adapter;
};

// ---- Adapters: one per handler call ----

boost::json::value versionsBody(const State& s) {
  // Reads unstableFeatures, so Setup has to fill that map before it calls this. Features enabled
  // later would not show up in the stored body.
  boost::json::object unstable;
  for (const auto& [k, v] : s.unstableFeatures) unstable[k] = v;
  return boost::json::object{
      {"versions", boost::json::array{"r0.0.1", "r0.1.0", "r0.2.0", "r0.3.0", "r0.4.0", "r0.5.0", "r0.6.1"}},
      {"unstable_features", std::move(unstable)}};
}

// Answers with the body that Setup prepared once, rather than building the JSON for each request.
Resp onVersions(const Call& c) { return Resp{200, c.s.versions, {}}; }
// The sessions object given here also goes to Password and to the fallback page, so the three work
// on the same set of sessions. Giving one of them its own object would cut it off from the others.
Resp onRegister(const Call& c) { return Register(c.req, c.s.userAPI, *c.s.cfg, *c.s.sessions, c.s.httpClient); }
Resp onRegisterAvailable(const Call& c) { return RegisterAvailable(c.req, *c.s.cfg, c.s.accountDB); }
Resp onLogout(const Call& c) { return Logout(c.req, c.s.userAPI, c.dev()); }
Resp onLogoutAll(const Call& c) { return LogoutAll(c.req, c.s.userAPI, c.dev()); }
Resp onWhoami(const Call& c) { return JSON200(boost::json::object{{"user_id", c.dev().UserID}}); }
Resp onPassword(const Call& c) { return Password(c.req, c.s.userAPI, c.s.accountDB, c.dev(), *c.s.cfg, *c.s.sessions); }
// Deactivation and the two device deletion adapters take the shared userInteractiveAuth, which
// checks passwords through the callback installed in Setup.
Resp onDeactivate(const Call& c) { return Deactivate(c.req, *c.s.userInteractiveAuth, c.s.userAPI, c.dev()); }
Resp onLogin(const Call& c) { return Login(c.req, c.s.accountDB, c.s.userAPI, *c.s.cfg); }
Resp onGetAssociated3PIDs(const Call& c) { return GetAssociated3PIDs(c.req, c.s.accountDB, c.dev()); }
Resp onCheckAndSave3PIDAssociation(const Call& c) {
  return CheckAndSave3PIDAssociation(c.req, c.s.accountDB, c.dev(), *c.s.identityServers);
}
Resp onForget3PID(const Call& c) { return Forget3PID(c.req, c.dev(), c.s.accountDB); }
Resp onRequestEmailToken(const Call& c) { return RequestEmailToken(c.req, c.s.accountDB, *c.s.identityServers); }
// A fixed answer: five rule kinds under "global", each holding a copy of the same empty array.
// Nothing is read from the request or the account.
Resp onPushRules(const Call&) {
  boost::json::array none;
  return JSON200(boost::json::object{
      {"global", boost::json::object{
                     {"content", none}, {"override", none}, {"room", none}, {"sender", none}, {"underride", none}}}});
}
Resp onEmptyObject(const Call&) { return JSON200(boost::json::object{}); }
// Refuses each request that reaches it with 403, whatever the room.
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
// A fixed reply with an empty chunk; no events are looked up.
Resp onEvents(const Call&) {
  return JSON200(boost::json::object{{"chunk", boost::json::array{}}, {"start", ""}, {"end", ""}});
}
Resp onInitialSync(const Call&) { return JSON200(boost::json::object{{"end", ""}}); }
Resp onSharedSecretRegistration(const Call& c) {
  // The nonce comes from the same SharedSecretRegistration object that the POST branch passes on,
  // so the registration handler works with the object that issued it. The object exists because
  // Setup creates it before mounting this route.
  if (c.req.method == "GET") return JSON200(boost::json::object{{"nonce", c.s.sharedSecret->GenerateNonce()}});
  if (c.req.method == "POST") return handleSharedSecretRegistration(c.s.userAPI, *c.s.sharedSecret, c.req);
  // Reached by a method that gets past the route and the wrapper but is neither GET nor POST.
  return jsonerror::Respond(405, "M_NOT_FOUND", "unknown method");
}

// Rooms, directory and profiles.
RoomserverAPI& rs(const Call& c) { return *c.s.rooms.rsAPI; }
// Unlike the room server, asAPI is passed on as it is held instead of being dereferenced, and
// Setup's startup check does not ask for it. The handlers that take it may thus be given an unset
// one.
Resp onCreateRoom(const Call& c) { return CreateRoom(c.req, c.dev(), *c.s.cfg, c.s.accountDB, rs(c), c.s.rooms.asAPI); }
Resp onJoinRoomByIDOrAlias(const Call& c) {
  return JoinRoomByIDOrAlias(c.req, c.dev(), rs(c), c.s.accountDB, c.var("roomIDOrAlias"), c.s.rooms.joinTimeout);
}
// Uses the same handler as /join/{roomIDOrAlias}; only the path variable's name differs, hence a
// separate adapter. Both pass the shared joinTimeout.
Resp onJoinRoomByID(const Call& c) {
  return JoinRoomByIDOrAlias(c.req, c.dev(), rs(c), c.s.accountDB, c.var("roomID"), c.s.rooms.joinTimeout);
}
Resp onGetJoinedRooms(const Call& c) { return GetJoinedRooms(c.req, c.dev(), rs(c)); }
Resp onPeekRoomByIDOrAlias(const Call& c) { return PeekRoomByIDOrAlias(c.req, c.dev(), rs(c), c.var("roomIDOrAlias")); }
Resp onLeaveRoomByID(const Call& c) { return LeaveRoomByID(c.req, c.dev(), rs(c), c.var("roomID")); }
Resp onUnpeekRoomByID(const Call& c) { return UnpeekRoomByID(c.req, c.dev(), rs(c), c.var("roomID")); }
Resp onSendBan(const Call& c) {
  return SendBan(c.req, c.s.accountDB, c.dev(), c.var("roomID"), *c.s.cfg, rs(c), c.s.rooms.asAPI);
}
Resp onSendInvite(const Call& c) {
  return SendInvite(c.req, c.s.accountDB, c.dev(), c.var("roomID"), *c.s.cfg, rs(c), c.s.rooms.asAPI,
                    *c.s.identityServers);
}
Resp onSendKick(const Call& c) {
  return SendKick(c.req, c.s.accountDB, c.dev(), c.var("roomID"), *c.s.cfg, rs(c), c.s.rooms.asAPI);
}
Resp onSendUnban(const Call& c) {
  return SendUnban(c.req, c.s.accountDB, c.dev(), c.var("roomID"), *c.s.cfg, rs(c), c.s.rooms.asAPI);
}
Resp onSendMessage(const Call& c) {
  // SendEvent serves messages and state alike, told apart by its two optional arguments:
  // transaction ID, then state key. This route has neither, and passes a null transaction cache to
  // go with the absent ID.
  return SendEvent(c.req, c.dev(), c.var("roomID"), c.var("eventType"), std::nullopt, std::nullopt, *c.s.cfg, rs(c),
                   nullptr, c.s.sendLocks);
}
Resp onSendMessageTxn(const Call& c) {
  // The only SendEvent adapter with a transaction ID, and so the only one to pass the transaction
  // cache. The state key stays std::nullopt, as this is a message. The sendLocks object is shared
  // by all the SendEvent adapters, so they coordinate on one set of locks.
  return SendEvent(c.req, c.dev(), c.var("roomID"), c.var("eventType"), c.var("txnID"), std::nullopt, *c.s.cfg, rs(c),
                   c.s.rooms.transactionsCache, c.s.sendLocks);
}
// The state routes whose type may end in one "/" take it off.
std::string typeWithoutSlash(std::string type) {
  // The pattern [^/]+/? lets the slash into the captured variable, so "m.room.topic/" arrives
  // whole and leaves as "m.room.topic". At most one slash goes, and the empty test comes first
  // because back() on an empty string is undefined. The parameter is a copy, so the decoded map is
  // not changed.
  if (!type.empty() && type.back() == '/') type.pop_back();
  return type;
}
Resp onSendStateEmptyKey(const Call& c) {
  // Passes a state key, even though the path has none, where the message adapters pass
  // std::nullopt. Replacing it with std::nullopt would make the call look like a message send.
  return SendEvent(c.req, c.dev(), c.var("roomID"), typeWithoutSlash(c.var("eventType")), std::nullopt, "", *c.s.cfg,
                   rs(c), nullptr, c.s.sendLocks);
}
Resp onSendState(const Call& c) {
  // The type is used as it stands: this path needs a further segment for the key, so the slash
  // after the type is a separator and not part of the variable.
  return SendEvent(c.req, c.dev(), c.var("roomID"), c.var("eventType"), std::nullopt, c.var("stateKey"), *c.s.cfg,
                   rs(c), nullptr, c.s.sendLocks);
}
Resp onGetEvent(const Call& c) { return GetEvent(c.req, c.dev(), c.var("roomID"), c.var("eventID"), *c.s.cfg, rs(c)); }
Resp onRoomState(const Call& c) { return OnIncomingStateRequest(c.req.ctx, c.dev(), rs(c), c.var("roomID")); }
bool eventFormat(const http::Request& req) {
  // Only the first value counts: format=event&format=content gives true and the reverse order
  // gives false. A missing parameter gives false, and the empty test must precede front(), which
  // is undefined on an empty container.
  auto formats = req.QueryParams("format");
  return !formats.empty() && formats.front() == "event";
}
Resp onRoomStateTypeEmptyKey(const Call& c) {
  // Read counterpart of onSendStateEmptyKey: the same trimming applies, so a type written with or
  // without the final slash reaches the handler in the same form.
  return OnIncomingStateTypeRequest(c.req.ctx, c.dev(), rs(c), c.var("roomID"), typeWithoutSlash(c.var("type")), "",
                                    eventFormat(c.req));
}
Resp onRoomStateType(const Call& c) {
  return OnIncomingStateTypeRequest(c.req.ctx, c.dev(), rs(c), c.var("roomID"), c.var("type"), c.var("stateKey"),
                                    eventFormat(c.req));
}
Resp onDirectoryRoom(const Call& c) {
  return DirectoryRoom(c.req, c.var("roomAlias"), *c.s.rooms.federation, *c.s.cfg, rs(c), *c.s.rooms.fsAPI);
}
Resp onSetLocalAlias(const Call& c) { return SetLocalAlias(c.req, c.dev(), c.var("roomAlias"), *c.s.cfg, rs(c)); }
Resp onRemoveLocalAlias(const Call& c) { return RemoveLocalAlias(c.req, c.dev(), c.var("roomAlias"), rs(c)); }
Resp onGetVisibility(const Call& c) { return GetVisibility(c.req, rs(c), c.var("roomID")); }
Resp onSetVisibility(const Call& c) { return SetVisibility(c.req, rs(c), c.dev(), c.var("roomID")); }
Resp onPublicRooms(const Call& c) {
  // Serves both GET and POST. The publicRooms member of State is passed in, so requests share it
  // rather than each starting with its own.
  return GetPostPublicRooms(c.req, rs(c), c.s.rooms.extRoomsProvider, *c.s.rooms.federation, *c.s.cfg, c.s.publicRooms);
}
Resp onSendTyping(const Call& c) {
  return SendTyping(c.req, c.dev(), c.var("roomID"), c.var("userID"), *c.s.rooms.eduAPI, rs(c));
}
Resp onSendRedaction(const Call& c) {
  return SendRedaction(c.req, c.dev(), c.var("roomID"), c.var("eventID"), *c.s.cfg, rs(c));
}
Resp onSendToDevice(const Call& c) {
  // Mounted under both /r0 and /unstable with the same path, so one adapter and one transaction
  // cache serve both prefixes.
  return SendToDevice(c.req, c.dev(), *c.s.rooms.eduAPI, *c.s.rooms.transactionsCache, c.var("eventType"),
                      c.var("txnID"));
}
Resp onGetProfile(const Call& c) {
  return GetProfile(c.req, c.s.accountDB, *c.s.cfg, c.var("userID"), c.s.rooms.asAPI, *c.s.rooms.federation);
}
Resp onGetAvatarURL(const Call& c) {
  return GetAvatarURL(c.req, c.s.accountDB, *c.s.cfg, c.var("userID"), c.s.rooms.asAPI, *c.s.rooms.federation);
}
Resp onSetAvatarURL(const Call& c) {
  // c.dev() is the caller from the access token and userID the user named in the path. Both are
  // handed on because they can differ, and this layer does not compare them.
  return SetAvatarURL(c.req, c.s.accountDB, c.dev(), c.var("userID"), *c.s.cfg, rs(c));
}
Resp onGetDisplayName(const Call& c) {
  return GetDisplayName(c.req, c.s.accountDB, *c.s.cfg, c.var("userID"), c.s.rooms.asAPI, *c.s.rooms.federation);
}
Resp onSetDisplayName(const Call& c) {
  return SetDisplayName(c.req, c.s.accountDB, c.dev(), c.var("userID"), *c.s.cfg, rs(c));
}
Resp onRequestTurnServer(const Call& c) { return RequestTurnServer(c.req, c.dev(), *c.s.cfg, *c.s.rooms.clock); }
Resp onSaveGlobalAccountData(const Call& c) {
  // Global and per-room account data share one handler. The two save adapters differ only in the
  // room argument, which is taken from the path on the room route alone; the two read adapters
  // follow the same pattern.
  return SaveAccountData(c.req, c.s.userAPI, c.dev(), c.var("userID"), "", c.var("type"), *c.s.syncProducer);
}
Resp onSaveRoomAccountData(const Call& c) {
  return SaveAccountData(c.req, c.s.userAPI, c.dev(), c.var("userID"), c.var("roomID"), c.var("type"),
                         *c.s.syncProducer);
}
Resp onGetGlobalAccountData(const Call& c) {
  return GetAccountData(c.req, c.s.userAPI, c.dev(), c.var("userID"), "", c.var("type"));
}
Resp onGetRoomAccountData(const Call& c) {
  return GetAccountData(c.req, c.s.userAPI, c.dev(), c.var("userID"), c.var("roomID"), c.var("type"));
}
Resp onSearchUserDirectory(const Call& c) {
  // These starting values are what the search receives for a field that the reader leaves
  // unwritten, so both must be initialised.
  std::string searchTerm;
  int64_t limit = 0;
  // The lambda fills the two locals and returns the reader's error, if there is one. A bad body
  // yields a ready response, which is returned before any search starts.
  if (auto bad = httputil::UnmarshalJSONRequest(c.req, [&](const boost::json::value& v) {
        return httputil::ObjectReader(v).String("search_term", &searchTerm).Int("limit", &limit).Err();
      })) {
    return *bad;
  }
  return SearchUserDirectory(c.req.ctx, c.dev(), c.s.userAPI, rs(c), c.s.cfg->Matrix->ServerName, searchTerm, limit);
}
// The boolean is the only difference from onJoinedMembers: false here, true for the joined_members
// route.
Resp onMembers(const Call& c) { return GetMemberships(c.req, c.dev(), c.var("roomID"), false, rs(c)); }
Resp onJoinedMembers(const Call& c) { return GetMemberships(c.req, c.dev(), c.var("roomID"), true, rs(c)); }
Resp onSaveReadMarker(const Call& c) {
  return SaveReadMarker(c.req, c.s.userAPI, rs(c), *c.s.rooms.eduAPI, *c.s.syncProducer, c.dev(), c.var("roomID"),
                        *c.s.rooms.clock);
}
Resp onSendForget(const Call& c) { return SendForget(c.req, c.dev(), c.var("roomID"), rs(c)); }
// The tag paths spell their variables userId and roomId, so these lookups must do so too.
Resp onGetTags(const Call& c) { return GetTags(c.req, c.s.userAPI, c.dev(), c.var("userId"), c.var("roomId")); }
Resp onPutTag(const Call& c) {
  return PutTag(c.req, c.s.userAPI, c.dev(), c.var("userId"), c.var("roomId"), c.var("tag"), *c.s.syncProducer);
}
Resp onDeleteTag(const Call& c) {
  return DeleteTag(c.req, c.s.userAPI, c.dev(), c.var("userId"), c.var("roomId"), c.var("tag"), *c.s.syncProducer);
}
// Needs the room server, which is why /capabilities sits in the room table although its path names
// no room.
Resp onGetCapabilities(const Call& c) { return GetCapabilities(c.req, rs(c)); }
Resp onUploadKeys(const Call& c) { return UploadKeys(c.req, *c.s.rooms.keyAPI, c.dev()); }
// The route requires an access token, but the handler is not given the caller; the same holds for
// onClaimKeys.
Resp onQueryKeys(const Call& c) { return QueryKeys(c.req, *c.s.rooms.keyAPI); }
Resp onClaimKeys(const Call& c) { return ClaimKeys(c.req, *c.s.rooms.keyAPI); }
Resp onSetReceipt(const Call& c) {
  return SetReceipt(c.req, *c.s.rooms.eduAPI, rs(c), c.dev(), c.var("roomId"), c.var("receiptType"), c.var("eventId"),
                    *c.s.rooms.clock);
}

// ---- The tables ----

// One route a line: methods, path, router, wrapper, span name, rate limit,
// adapter.
// clang-format off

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
    {kPost | kOptions, "/{path:(?:account/3pid|register)}/email/requestToken", kR0, kExt, "account_3pid_request_token", kRL, onRequestEmailToken},
    {kPut | kOptions, "/presence/{userID}/status", kR0, kExt, "presence", kRL, onEmptyObject},
    {kGet | kOptions, "/thirdparty/protocols", kR0, kExt, "thirdparty_protocols", kNoRL, onEmptyObject},
    {kGet | kOptions, "/rooms/{roomID}/initialSync", kR0, kExt, "rooms_initial_sync", kNoRL, onRoomInitialSync},
    {kGet, "/admin/whois/{userID}", kR0, kAuth, "admin_whois", kNoRL, onGetAdminWhois},
    {kPost | kOptions, "/user/{userID}/openid/request_token", kR0, kAuth, "openid_request_token", kRL, onCreateOpenIDToken},
    {kGet | kOptions, "/devices", kR0, kAuth, "get_devices", kNoRL, onGetDevicesByLocalpart},
    {kGet | kOptions, "/devices/{deviceID}", kR0, kAuth, "get_device", kNoRL, onGetDeviceByID},
    {kPut | kOptions, "/devices/{deviceID}", kR0, kAuth, "device_data", kNoRL, onUpdateDeviceByID},
    {kDelete | kOptions, "/devices/{deviceID}", kR0, kAuth, "delete_device", kNoRL, onDeleteDeviceById},
    {kPost | kOptions, "/delete_devices", kR0, kAuth, "delete_devices", kNoRL, onDeleteDevices},
    {kGet | kOptions, "/events", kR0, kExt, "events", kNoRL, onEvents},
    {kGet | kOptions, "/initialSync", kR0, kExt, "initial_sync", kNoRL, onInitialSync},
};

// Rooms, membership, events and state, the directory, profiles, account
// data, ephemeral data and keys: registered when there is a room server.
const Row kRoomRoutes[] = {
    {kPost | kOptions, "/createRoom", kR0, kAuth, "createRoom", kNoRL, onCreateRoom},
    {kPost | kOptions, "/join/{roomIDOrAlias}", kR0, kAuth, "join", kRL, onJoinRoomByIDOrAlias},
    {kGet | kOptions, "/joined_rooms", kR0, kAuth, "joined_rooms", kNoRL, onGetJoinedRooms},
    {kPost | kOptions, "/rooms/{roomID}/join", kR0, kAuth, "join", kRL, onJoinRoomByID},
    {kPost | kOptions, "/rooms/{roomID}/leave", kR0, kAuth, "membership", kRL, onLeaveRoomByID},
    {kPost | kOptions, "/rooms/{roomID}/unpeek", kR0, kAuth, "unpeek", kNoRL, onUnpeekRoomByID},
    {kPost | kOptions, "/rooms/{roomID}/ban", kR0, kAuth, "membership", kNoRL, onSendBan},
    {kPost | kOptions, "/rooms/{roomID}/invite", kR0, kAuth, "membership", kRL, onSendInvite},
    {kPost | kOptions, "/rooms/{roomID}/kick", kR0, kAuth, "membership", kNoRL, onSendKick},
    {kPost | kOptions, "/rooms/{roomID}/unban", kR0, kAuth, "membership", kNoRL, onSendUnban},
    {kPost | kOptions, "/rooms/{roomID}/send/{eventType}", kR0, kAuth, "send_message", kNoRL, onSendMessage},
    {kPut | kOptions, "/rooms/{roomID}/send/{eventType}/{txnID}", kR0, kAuth, "send_message", kNoRL, onSendMessageTxn},
    {kGet | kOptions, "/rooms/{roomID}/event/{eventID}", kR0, kAuth, "rooms_get_event", kNoRL, onGetEvent},
    {kGet | kOptions, "/rooms/{roomID}/state", kR0, kAuth, "room_state", kNoRL, onRoomState},
    {kGet | kOptions, "/rooms/{roomID}/state/{type:[^/]+/?}", kR0, kAuth, "room_state", kNoRL, onRoomStateTypeEmptyKey},
    {kGet | kOptions, "/rooms/{roomID}/state/{type}/{stateKey}", kR0, kAuth, "room_state", kNoRL, onRoomStateType},
    {kPut | kOptions, "/rooms/{roomID}/state/{eventType:[^/]+/?}", kR0, kAuth, "send_message", kNoRL, onSendStateEmptyKey},
    {kPut | kOptions, "/rooms/{roomID}/state/{eventType}/{stateKey}", kR0, kAuth, "send_message", kNoRL, onSendState},
    {kGet | kOptions, "/directory/room/{roomAlias}", kR0, kExt, "directory_room", kNoRL, onDirectoryRoom},
    {kPut | kOptions, "/directory/room/{roomAlias}", kR0, kAuth, "directory_room", kNoRL, onSetLocalAlias},
    {kDelete | kOptions, "/directory/room/{roomAlias}", kR0, kAuth, "directory_room", kNoRL, onRemoveLocalAlias},
    {kGet | kOptions, "/directory/list/room/{roomID}", kR0, kExt, "directory_list", kNoRL, onGetVisibility},
    {kPut | kOptions, "/directory/list/room/{roomID}", kR0, kAuth, "directory_list", kNoRL, onSetVisibility},
    {kGet | kPost | kOptions, "/publicRooms", kR0, kExt, "public_rooms", kNoRL, onPublicRooms},
    {kPut | kOptions, "/rooms/{roomID}/typing/{userID}", kR0, kAuth, "rooms_typing", kRL, onSendTyping},
    {kPost | kOptions, "/rooms/{roomID}/redact/{eventID}", kR0, kAuth, "rooms_redact", kNoRL, onSendRedaction},
    {kPut | kOptions, "/rooms/{roomID}/redact/{eventID}/{txnId}", kR0, kAuth, "rooms_redact", kNoRL, onSendRedaction},
    {kPut | kOptions, "/sendToDevice/{eventType}/{txnID}", kR0, kAuth, "send_to_device", kNoRL, onSendToDevice},
    {kPut | kOptions, "/sendToDevice/{eventType}/{txnID}", kUnst, kAuth, "send_to_device", kNoRL, onSendToDevice},
    {kGet | kOptions, "/profile/{userID}", kR0, kExt, "profile", kNoRL, onGetProfile},
    {kGet | kOptions, "/profile/{userID}/avatar_url", kR0, kExt, "profile_avatar_url", kNoRL, onGetAvatarURL},
    {kPut | kOptions, "/profile/{userID}/avatar_url", kR0, kAuth, "profile_avatar_url", kRL, onSetAvatarURL},
    {kGet | kOptions, "/profile/{userID}/displayname", kR0, kExt, "profile_displayname", kNoRL, onGetDisplayName},
    {kPut | kOptions, "/profile/{userID}/displayname", kR0, kAuth, "profile_displayname", kRL, onSetDisplayName},
    {kGet | kOptions, "/voip/turnServer", kR0, kAuth, "turn_server", kRL, onRequestTurnServer},
    {kPut | kOptions, "/user/{userID}/account_data/{type}", kR0, kAuth, "user_account_data", kNoRL, onSaveGlobalAccountData},
    {kPut | kOptions, "/user/{userID}/rooms/{roomID}/account_data/{type}", kR0, kAuth, "user_account_data", kNoRL, onSaveRoomAccountData},
    {kGet, "/user/{userID}/account_data/{type}", kR0, kAuth, "user_account_data", kNoRL, onGetGlobalAccountData},
    {kGet, "/user/{userID}/rooms/{roomID}/account_data/{type}", kR0, kAuth, "user_account_data", kNoRL, onGetRoomAccountData},
    {kPost | kOptions, "/user_directory/search", kR0, kAuth, "userdirectory_search", kRL, onSearchUserDirectory},
    {kGet | kOptions, "/rooms/{roomID}/members", kR0, kAuth, "rooms_members", kNoRL, onMembers},
    {kGet | kOptions, "/rooms/{roomID}/joined_members", kR0, kAuth, "rooms_members", kNoRL, onJoinedMembers},
    {kPost | kOptions, "/rooms/{roomID}/read_markers", kR0, kAuth, "rooms_read_markers", kRL, onSaveReadMarker},
    {kPost | kOptions, "/rooms/{roomID}/forget", kR0, kAuth, "rooms_forget", kRL, onSendForget},
    {kGet | kOptions, "/user/{userId}/rooms/{roomId}/tags", kR0, kAuth, "get_tags", kNoRL, onGetTags},
    {kPut | kOptions, "/user/{userId}/rooms/{roomId}/tags/{tag}", kR0, kAuth, "put_tag", kNoRL, onPutTag},
    {kDelete | kOptions, "/user/{userId}/rooms/{roomId}/tags/{tag}", kR0, kAuth, "delete_tag", kNoRL, onDeleteTag},
    {kGet | kOptions, "/capabilities", kR0, kAuth, "capabilities", kRL, onGetCapabilities},
    {kPost | kOptions, "/keys/upload/{deviceID}", kR0, kAuth, "keys_upload", kNoRL, onUploadKeys},
    {kPost | kOptions, "/keys/upload", kR0, kAuth, "keys_upload", kNoRL, onUploadKeys},
    {kPost | kOptions, "/keys/query", kR0, kAuth, "keys_query", kNoRL, onQueryKeys},
    {kPost | kOptions, "/keys/claim", kR0, kAuth, "keys_claim", kNoRL, onClaimKeys},
    {kPost | kOptions, "/rooms/{roomId}/receipt/{receiptType}/{eventId}", kR0, kAuth, "rooms_receipt", kRL, onSetReceipt},
};

// Only with the experimental feature "msc2753".
const Row kPeekRoutes[] = {
    {kPost | kOptions, "/peek/{roomIDOrAlias}", kR0, kAuth, "peek", kRL, onPeekRoomByIDOrAlias},
};

// On the admin router, when a shared secret is configured.
const Row kAdminRoutes[] = {
    {kGet | kPost | kOptions, "/admin/v1/register", kRoot, kExt, "shared_secret_registration", kNoRL, onSharedSecretRegistration},
};
// clang-format on

// ---- Mounting ----

void setMethods(http::Route& route, unsigned methods) {
  // A method bit without an entry here would be dropped silently, so a new enum value needs a new
  // pair as well.
  static constexpr std::pair<unsigned, std::string_view> kNames[] = {
      {kGet, "GET"}, {kPut, "PUT"}, {kPost, "POST"}, {kDelete, "DELETE"}, {kOptions, "OPTIONS"}};
  // Tests each bit in turn and calls Methods once per match. For kGet | kPost | kOptions, 1 + 4 +
  // 16 = 21, the names GET, POST and OPTIONS are added and the bits 2 and 8 are skipped.
  for (const auto& [bit, name] : kNames) {
    if (methods & bit) route.Methods(name);
  }
}

// The router's path variables, decoded; a bad escape is logged and
// answered 500 with the generic message.
Result<VarMap> decodeVars(const http::Request& req) {
  // Logs the failure but still returns it, leaving the caller to choose the response. That keeps
  // the details of the error in the log and out of the answer.
  auto vars = kh::URLDecodeMapValues(req.vars);
  if (!vars.ok()) util::GetLogger(req.ctx).WithError(vars.error()).Error("httputil.URLDecodeMapValues failed");
  return vars;
}

// The adapter steps of every route: the rate limit (when asked), the
// path-variable decoding, then the handler.
void mount(State& s, http::Router& mux, const Row& row) {
  // Null stands for "not limited", so the lambda needs a single pointer and no separate flag. The
  // limiter belongs to State, and one instance serves all the limited routes; Setup must create it
  // before the first mount, or rows marked kRL would run without a limit.
  rateLimits* rl = row.rateLimited ? s.limits.get() : nullptr;
  Adapter adapter = row.adapter;
  // Captures the State by reference, and copies the limiter pointer and the adapter. The handler
  // thus depends on State staying alive but not on the Row.
  auto run = [&s, rl, adapter](http::Request& req, const Device* dev) -> Resp {
    if (rl) {
      // Runs before decoding and before the adapter, so a refused request costs neither. On kAuth
      // routes the wrapper has already supplied the device by this point.
      if (auto limited = rl->rateLimit(req)) return *limited;
    }
    auto vars = decodeVars(req);
    if (!vars.ok()) return util::InternalServerError();
    // vars stays in this frame until the adapter returns, which is what makes the reference held
    // by Call valid.
    return adapter(Call{s, req, dev, *vars});
  };
  // The two wrappers call back with different signatures, so each gets a thin lambda around the
  // same run: one passes the caller's address, the other nullptr. The token API is handed over as
  // a raw pointer into State, a further reason why State must outlive the routes.
  http::Handler h = row.wrapper == kAuth
                        ? kh::MakeAuthAPI(row.name, s.tokenAPI.get(),
                                          [run](http::Request& req, const Device& dev) { return run(req, &dev); })
                        : kh::MakeExternalAPI(row.name, [run](http::Request& req) { return run(req, nullptr); });
  // The handler is moved into the router, while the methods are set on the route that Handle
  // returns.
  setMethods(mux.Handle(row.path, std::move(h)), row.methods);
}

http::Handler SharedFallbackHandler() {
  // A function-local static is initialised once, even with concurrent first calls, so a second
  // Setup in the same process gets the same wrapper. The inner lambda captures nothing for that
  // reason: a captured State would tie later Setups to the first one.
  static const http::Handler handler =
      kh::MakeHTMLAPI("auth_fallback", [](http::Response& w, http::Request& req) -> std::optional<util::JSONResponse> {
        // Two separate cases end in an internal error: the key is absent from the context, or it
        // holds an empty pointer because the State had already been destroyed when the route
        // looked it up.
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

// Order matters throughout. State is filled first, the versions body is built after the feature
// flags, and routes are mounted last, since mount reads the limiter and token adapter straight
// away. o.cfg, o.userAPI and o.publicAPIMux are used without a null check.
std::shared_ptr<State> Setup(const SetupOptions& o) {
  auto st = std::make_shared<State>();
  st->cfg = o.cfg;
  st->accountDB = o.accountDB;
  st->userAPI = o.userAPI;
  st->syncProducer = o.syncProducer;
  st->tokenAPI = std::make_unique<userapi::api::AccessTokenAdapter>(o.userAPI);
  // The HTTP client is optional; callers that leave it unset get the default one.
  st->httpClient = o.httpClient ? o.httpClient : DefaultHTTPClient();
  st->limits = std::make_unique<rateLimits>(o.cfg->RateLimiting);
  st->sessions = std::make_unique<sessionsDict>();
  st->identityServers = std::make_unique<threepid::IdentityClient>(o.cfg, o.identityClient);
  // A local copy of the pointer is captured below, not the options object, which is only a
  // reference and may be gone by the time a password is checked. The database itself has to
  // outlive State.
  userutil::AccountDatabase* accountDB = o.accountDB;
  st->userInteractiveAuth = std::make_unique<auth::UserInteractive>(
      [accountDB](Context ctx, const std::string& localpart, const std::string& password) {
        return accountDB->GetAccountByPassword(ctx, localpart, password);
      },
      o.cfg);
  if (o.mscCfg) {
    // Each configured name gets a prefix: "msc2753" becomes "org.matrix.msc2753": true in the
    // versions reply. A duplicate name just sets the same key again.
    for (const auto& msc : o.mscCfg->MSCs) st->unstableFeatures["org.matrix." + msc] = true;
  }
  // Must follow the loop above, because the body is a snapshot of unstableFeatures.
  st->versions = json::RawJSON::FromValue(versionsBody(*st));
  State& s = *st;

  // Every client route takes JSON bodies: larger ones are refused while
  // they are read, before they take memory.
  o.publicAPIMux->SetBodyLimit(httputil::kMaxJSONBodyBytes,
                               util::MakeJSONAPI([](http::Request&) { return httputil::BodyTooLarge(); }));

  // Table paths are relative to these routers: a kR0 row with "/login" is served at "/r0/login"
  // below the public mux, while the kRoot row "/versions" has no such prefix.
  http::Router& r0 = o.publicAPIMux->PathPrefix("/r0").Subrouter();
  http::Router& unstableMux = o.publicAPIMux->PathPrefix("/unstable").Subrouter();
  // Captures by reference, including o, so it may be used only within Setup. A value other than
  // kR0 or kUnst falls through to the public mux.
  auto muxOf = [&](Mux m) -> http::Router& { return m == kR0 ? r0 : m == kUnst ? unstableMux : *o.publicAPIMux; };

  // Both conditions are needed: a secret to check against and an admin router to mount on. Without
  // either, the route does not exist and sharedSecret stays null.
  if (!o.cfg->RegistrationSharedSecret.empty() && o.quarnelAdminRouter) {
    Log().Info("Enabling shared secret registration at /_quarnel/admin/v1/register");
    // Has to be in place before the route can be served, as its adapter dereferences sharedSecret
    // without a test.
    st->sharedSecret = std::make_unique<SharedSecretRegistration>(o.cfg->RegistrationSharedSecret);
    for (const Row& row : kAdminRoutes) mount(s, *o.quarnelAdminRouter, row);
  }

  // These rows are mounted unconditionally, so their adapters must get by without s.rooms and
  // without the sync producer, which is checked only for the room routes.
  for (const Row& row : kAccountRoutes) mount(s, muxOf(row.mux), row);
  if (o.rooms.rsAPI) {
    const RoomComponents& r = o.rooms;
    // The room adapters dereference these pointers without testing them, so an incomplete set is
    // reported at startup instead of surfacing in a request. An adapter that starts dereferencing
    // another component should have it added to this condition and to the message.
    if (!r.eduAPI || !r.keyAPI || !r.fsAPI || !r.federation || !r.transactionsCache || !o.syncProducer) {
      Log().Fatal(
          "clientapi: the room routes need the EDU server, the key server, the federation sender and client, "
          "the transaction cache and the client-data producer");
    }
    // Copies the whole set first and then settles the clock; in the opposite order the copy would
    // overwrite the chosen clock. The turn server, read marker and receipt adapters dereference
    // it.
    s.rooms = r;
    s.rooms.clock = clocks::OrSystem(r.clock);
    for (const Row& row : kRoomRoutes) mount(s, muxOf(row.mux), row);
    // Looks for the exact name, without the prefix used in the versions reply. Being inside the
    // rsAPI branch, peeking also needs a room server.
    const bool peeks = o.mscCfg && std::count(o.mscCfg->MSCs.begin(), o.mscCfg->MSCs.end(), "msc2753") > 0;
    if (peeks) {
      for (const Row& row : kPeekRoutes) mount(s, muxOf(row.mux), row);
    }
  }
  {
    // A weak pointer keeps the router from holding State alive through this handler, and lets the
    // handler notice that State is gone.
    std::weak_ptr<State> weak = st;
    http::Handler fallback = SharedFallbackHandler();
    r0.Handle("/auth/{authType}/fallback/web", [weak, fallback](http::Request& req) {
        // Holds State for the length of this request. If it has already been destroyed, locked is
        // empty and is still put in the context, where the shared handler answers with an internal
        // error.
        std::shared_ptr<State> locked = weak.lock();
        // The context is swapped for the call and put back afterwards, so code that uses the
        // request later sees the original one, and the request no longer carries the reference to
        // State.
        Context saved = req.ctx;
        req.ctx = WithValue(req.ctx, kFallbackStateKey, locked);
        http::Response res = fallback(req);
        req.ctx = std::move(saved);
        return res;
      }).Methods("GET", "POST", "OPTIONS");
  }
  // The routes hold only plain or weak references, so the returned pointer is the owning one.
  // Dropping it while requests can still arrive would leave the table routes with a dangling
  // State.
  return st;
}

}  // namespace korvalin::clientapi::routing
