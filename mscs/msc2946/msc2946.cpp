/*
 * Answers a request for the rooms that can be reached from one room along space arrows, asked by a
 * local user or by another server. Both handlers decode the body over the defaults, build a walker
 * with a cache that lives for that one request, and turn the result into JSON. The walk takes room
 * IDs from a queue, describes each from local data or from another server's answer, and queues
 * both ends of the arrows it lists. Arrows come from a store that is filled as events are
 * persisted, so that hook has to be attached for the walk to find new links.
 */
#include "mscs/msc2946/msc2946.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <deque>

#include "hollowmere/request.h"
#include "internal/httputil/httpapi.h"
#include "internal/json/reader.h"
#include "internal/log.h"
#include "mscs/mount.h"
#include "roomserver/api/wrappers.h"
#include "util/jsonerror.h"
#include "util/request.h"

namespace korvalin::mscs::msc2946 {

namespace json = boost::json;
using hollowmere::MSC2946Room;
using hollowmere::MSC2946SpacesRequest;
using hollowmere::MSC2946SpacesResponse;
using hollowmere::MSC2946StrippedEvent;

namespace {

// Reads a body over the defaults, so absent keys keep them.
Error DecodeRequest(const json::value& v, MSC2946SpacesRequest& out) {
  // Both numbers pass through 64-bit locals, so with a 32-bit int a limit of 3000000000 reaches
  // the clamp below and becomes 2147483647 instead of wrapping in the cast.
  int64_t maxRooms = out.MaxRoomsPerSpace, limit = out.Limit;
  korvalin::json::ObjectReader rd(v, korvalin::json::Dialect::kClientBody);
  rd.StringList("exclude_rooms", &out.ExcludeRooms)
      .Int("max_rooms_per_space", &maxRooms)
      .Int("limit", &limit)
      .String("batch", &out.Batch);
  KV_TRY(rd.Err());
  out.MaxRoomsPerSpace = static_cast<int>(std::clamp<int64_t>(maxRooms, INT_MIN, INT_MAX));
  out.Limit = static_cast<int>(std::clamp<int64_t>(limit, INT_MIN, INT_MAX));
  return {};
}

// The room an arrow points to.
std::string Target(const MSC2946StrippedEvent& ev) {
  // Other event types and empty state keys give "", which Walk queues and then drops when it is
  // popped.
  if ((ev.Type == kSpaceChild || ev.Type == kSpaceParent) && !ev.StateKey.empty()) return ev.StateKey;
  return "";
}

// Room, type and state key name one piece of state, so an arrow met from both of its ends gives
// the same key and is listed once. Sender and content play no part in the comparison.
std::string EventKey(const MSC2946StrippedEvent& ev) { return ev.RoomID + "|" + ev.Type + "|" + ev.StateKey; }

// The path variables decoded, or the 500 answer.
std::variant<std::string, util::JSONResponse> RoomIDVar(const http::Request& req) {
  auto vars = httputil::URLDecodeMapValues(req.vars);
  if (!vars.ok()) return util::JSONResponse{500, util::MessageBody(vars.error().Message()), {}};
  auto it = vars->find("roomID");
  // A missing variable gives an empty ID. Walk drops an empty root at once, so the answer then
  // lists nothing.
  return it == vars->end() ? std::string() : it->second;
}

}  // namespace

// Walk applies a cap only when it is above zero. With -1 the arrows per room are not capped, while
// 2000 stops further rooms' arrows once that many are listed. A body with a limit of 0 switches
// that cap off too.
MSC2946SpacesRequest DefaultRequest() {
  MSC2946SpacesRequest r;
  r.Limit = 2000;
  r.MaxRoomsPerSpace = -1;
  return r;
}

json::value ResponseJSON(const MSC2946SpacesResponse& res) {
  json::value v = res.ToJSON();
  json::object& o = v.as_object();
  // Each list is judged by itself: if the root is excluded and its one arrow leads to a room that
  // cannot be read, "rooms" is null beside a filled "events".
  if (res.Rooms.empty()) o["rooms"] = nullptr;
  if (res.Events.empty()) o["events"] = nullptr;
  return v;
}

// Names the caller's set in the cache: user and device for a local user, the asking server
// otherwise. Two devices of one user therefore have separate sets.
std::string SpacesWalker::callerID() const {
  if (caller_) return caller_->UserID + "|" + caller_->ID;
  return serverName_;
}

bool SpacesWalker::alreadySent(const std::string& id) {
  std::lock_guard<std::mutex> g(cache_.mu);
  // find does not create a set, so a caller without one simply counts as having been sent nothing.
  // Room IDs and arrow keys share the set.
  auto it = cache_.sets.find(callerID());
  return it != cache_.sets.end() && it->second.contains(id);
}

// The caller's set is created on the first mark. Walk tests alreadySent first under a separate
// lock, so test and mark act as one step only while a single walk uses the cache, as both handlers
// arrange.
void SpacesWalker::markSent(const std::string& id) {
  std::lock_guard<std::mutex> g(cache_.mu);
  cache_.sets[callerID()].insert(id);
}

bool SpacesWalker::roomIsExcluded(const std::string& roomID) const {
  return std::find(req_.ExcludeRooms.begin(), req_.ExcludeRooms.end(), roomID) != req_.ExcludeRooms.end();
}

// Breadth-first over room IDs. The processed set lets each room be expanded once, which ends
// cycles of arrows; the sent set in the cache separately keeps rooms and arrows from being listed
// twice.
MSC2946SpacesResponse SpacesWalker::Walk() {
  MSC2946SpacesResponse res;
  std::deque<std::string> queue{rootRoomID_};
  std::set<std::string> processed;
  while (!queue.empty()) {
    std::string roomID = std::move(queue.front());
    queue.pop_front();
    // The ID is recorded before the room is looked up, so a room that fails is not tried again in
    // this walk, however many arrows lead to it.
    if (roomID.empty() || !processed.insert(roomID).second) continue;

    std::vector<MSC2946Room> rooms;
    std::vector<MSC2946StrippedEvent> events;
    // Both helpers answer false when their query fails, so a failure also takes the remote path,
    // which gives nothing for a server's request.
    if (roomExists(roomID) && authorised(roomID)) {
      auto refs = references(roomID);
      if (!refs.ok()) {
        util::GetLogger(ctx_)
            .WithError(refs.error())
            .WithField("room_id", roomID)
            .Error("failed to extract references for room");
        continue;
      }
      // A room whose entry cannot be built is passed over like one whose
      // references cannot be read.
      std::optional<hollowmere::PublicRoom> pub = publicRoomsChunk(roomID);
      if (!pub) continue;
      MSC2946Room room;
      // Assigns just the PublicRoom base of room; the fields that MSC2946Room adds are filled
      // below.
      static_cast<hollowmere::PublicRoom&>(room) = std::move(*pub);
      // Counts arrows in both directions, before caps and exclusions: with S -> R1 and R1 -> R3
      // stored, R1 has 2. It must be read before refs is moved into events.
      room.NumRefs = static_cast<int>(refs->size());
      if (auto create = stateEvent(roomID, "m.room.create", "")) {
        const json::value* type = create->EventRef().ContentObject().if_contains("type");
        if (type != nullptr && type->is_string()) room.RoomType = std::string(type->as_string());
      }
      rooms.push_back(std::move(room));
      events = std::move(*refs);
    } else {
      auto info = federatedRoomInfo(roomID);
      if (!info.ok()) {
        util::GetLogger(ctx_)
            .WithError(info.error())
            .WithField("room_id", roomID)
            .Error("failed to query federated spaces");
        continue;
      }
      // Empty when no server answered. Both lists then stay empty, and the room adds nothing to
      // the answer or the queue.
      if (*info) {
        rooms = std::move((*info)->Rooms);
        events = std::move((*info)->Events);
      }
    }

    // A remote answer can carry many rooms, and they pass the same filters as a local one. The ID
    // is marked before the entry is moved away.
    for (auto& room : rooms) {
      if (alreadySent(room.RoomID) || roomIsExcluded(room.RoomID)) continue;
      markSent(room.RoomID);
      res.Rooms.push_back(std::move(room));
    }

    std::vector<std::string> next;
    const bool root = roomID == rootRoomID_;
    int added = 0;
    for (auto& ev : events) {
      if (!root) {
        // The root's arrows are exempt, so the total can exceed the limit. The break ends this
        // room's arrows only: rooms already queued are still visited and their entries listed.
        // With limit 1 and a root with two arrows, both arrows and all three rooms come back.
        if (req_.Limit > 0 && static_cast<int64_t>(res.Events.size()) >= req_.Limit) break;
        if (req_.MaxRoomsPerSpace > 0 && added >= req_.MaxRoomsPerSpace) break;
      }
      const std::string key = EventKey(ev);
      // Exclusion looks at the room an arrow starts from. With R1 excluded, S -> R1 is still
      // listed but R1 -> R3 is not, and R3 is not reached through it. Excluding the root hides its
      // entry but not its arrows.
      if (alreadySent(key) || (!root && roomIsExcluded(ev.RoomID))) continue;
      // Queueing both ends lets the walk go up as well as down: started at R1, it reaches S
      // through S -> R1. Repeated IDs are dropped when popped.
      next.push_back(ev.RoomID);
      next.push_back(Target(ev));
      markSent(key);
      // Skipped arrows do not count towards the cap per room.
      ++added;
      res.Events.push_back(std::move(ev));
    }
    for (auto& id : next) queue.push_back(std::move(id));
  }
  return res;
}

bool SpacesWalker::roomExists(const std::string& roomID) {
  roomserver::api::QueryServerJoinedToRoomRequest q;
  q.RoomID = roomID;
  q.ServerName = deps_.ThisServer;
  roomserver::api::QueryServerJoinedToRoomResponse res;
  if (Error err = deps_.RSAPI->QueryServerJoinedToRoom(ctx_, q, res)) {
    util::GetLogger(ctx_).WithError(err).Error("failed to QueryServerJoinedToRoom");
    return false;
  }
  // Knowing the room is not enough; this server must also be in it, or the room is treated as one
  // held elsewhere.
  return res.RoomExists && res.IsInRoom;
}

bool SpacesWalker::authorised(const std::string& roomID) {
  // authorisedUser dereferences caller_, so it may run only when a device is present.
  return caller_ ? authorisedUser(roomID) : authorisedServer(roomID);
}

// Lets a user in when the current membership is "join" or the history is world readable. An invite
// or an earlier join does not count, and a missing or unreadable event just fails its own test.
bool SpacesWalker::authorisedUser(const std::string& roomID) {
  const hollowmere::StateKeyTuple hisVis{"m.room.history_visibility", ""};
  const hollowmere::StateKeyTuple member{"m.room.member", caller_->UserID};
  roomserver::api::QueryCurrentStateRequest q;
  q.RoomID = roomID;
  q.StateTuples = {hisVis, member};
  roomserver::api::QueryCurrentStateResponse res;
  if (Error err = deps_.RSAPI->QueryCurrentState(ctx_, q, res)) {
    util::GetLogger(ctx_).WithError(err).Error("failed to QueryCurrentState");
    return false;
  }
  if (auto it = res.StateEvents.find(member); it != res.StateEvents.end()) {
    auto membership = it->second.EventRef().Membership();
    if (membership.ok() && *membership == "join") return true;
  }
  if (auto it = res.StateEvents.find(hisVis); it != res.StateEvents.end()) {
    auto vis = it->second.EventRef().HistoryVisibility();
    if (vis.ok() && *vis == "world_readable") return true;
  }
  return false;
}

// World readable history lets any server in and spares the second query; otherwise the asking
// server must be among the hosts joined to the room.
bool SpacesWalker::authorisedServer(const std::string& roomID) {
  const hollowmere::StateKeyTuple hisVis{"m.room.history_visibility", ""};
  roomserver::api::QueryCurrentStateRequest q;
  q.RoomID = roomID;
  q.StateTuples = {hisVis};
  roomserver::api::QueryCurrentStateResponse res;
  if (Error err = deps_.RSAPI->QueryCurrentState(ctx_, q, res)) {
    util::GetLogger(ctx_).WithError(err).Error("failed to QueryCurrentState");
    return false;
  }
  if (auto it = res.StateEvents.find(hisVis); it != res.StateEvents.end()) {
    auto vis = it->second.EventRef().HistoryVisibility();
    if (vis.ok() && *vis == "world_readable") return true;
  }
  QueryJoinedHostServerNamesInRoomResponse hosts;
  if (Error err = deps_.FSAPI->QueryJoinedHostServerNamesInRoom(ctx_, {roomID}, hosts)) {
    util::GetLogger(ctx_).WithError(err).Error("failed to QueryJoinedHostServerNamesInRoom");
    return false;
  }
  return std::find(hosts.ServerNames.begin(), hosts.ServerNames.end(), serverName_) != hosts.ServerNames.end();
}

Result<std::vector<MSC2946StrippedEvent>> SpacesWalker::references(const std::string& roomID) {
  KV_ASSIGN_OR_RETURN(std::vector<hollowmere::HeaderedEvent> refs, deps_.DB->References(ctx_, roomID));
  std::vector<MSC2946StrippedEvent> out;
  for (const auto& h : refs) {
    const hollowmere::Event& ev = h.EventRef();
    // An arrow without "via" leads nowhere.
    if (!ev.ContentObject().contains("via") || !ev.StateKey()) continue;
    out.push_back(MSC2946StrippedEvent{ev.Type(), *ev.StateKey(), ev.Content(), ev.Sender(), ev.RoomID()});
  }
  return out;
}

std::optional<hollowmere::PublicRoom> SpacesWalker::publicRoomsChunk(const std::string& roomID) {
  auto chunk = roomserver::api::PopulatePublicRooms(ctx_, {roomID}, *deps_.RSAPI);
  if (!chunk.ok()) {
    util::GetLogger(ctx_).WithError(chunk.error()).WithField("room_id", roomID).Error("failed to PopulatePublicRooms");
    return std::nullopt;
  }
  // front() on an empty vector is undefined, so an empty chunk has to be turned away first.
  if (chunk->empty()) {
    util::GetLogger(ctx_).WithField("room_id", roomID).Warn("PopulatePublicRooms gave no entry for room");
    return std::nullopt;
  }
  return std::move(chunk->front());
}

std::optional<hollowmere::HeaderedEvent> SpacesWalker::stateEvent(const std::string& roomID, const std::string& type,
                                                                  const std::string& stateKey) {
  return roomserver::api::GetStateEvent(ctx_, *deps_.RSAPI, roomID, {type, stateKey});
}

// Asks the servers named by stored arrows one after another and returns the first answer. Only a
// failing store gives an error; with no server to ask, or none that answers, the result is an
// empty optional.
Result<std::optional<MSC2946SpacesResponse>> SpacesWalker::federatedRoomInfo(const std::string& roomID) {
  // A server's request is never passed on to a third server.
  if (!caller_) return std::optional<MSC2946SpacesResponse>{};
  auto refs = deps_.DB->References(ctx_, roomID);
  if (!refs.ok()) return Errorf("failed to get References events: {}", refs.error());
  // A set, so a server named by several arrows is asked once, in the set's order and not in that
  // of the arrows.
  std::set<hollowmere::ServerName> via;
  for (const auto& h : *refs) {
    const hollowmere::Event& ev = h.EventRef();
    // Arrows that point at the room say where it can be found; the room's own arrows name servers
    // for their targets.
    if (!ev.StateKeyEquals(roomID)) continue;
    const json::value* list = ev.ContentObject().if_contains("via");
    if (list == nullptr || list->is_null()) continue;
    if (!list->is_array()) continue;
    // Names are gathered aside because one entry that is not a string discards the arrow's whole
    // list: ["a.test", 1] adds nothing.
    std::vector<std::string> names;
    bool ok = true;
    for (const auto& name : list->as_array()) {
      if (!name.is_string()) {
        ok = false;
        break;
      }
      names.emplace_back(name.as_string());
    }
    if (ok) via.insert(names.begin(), names.end());
  }
  std::string listed;
  for (const auto& s : via) listed += (listed.empty() ? "" : " ") + s + ":true";
  util::GetLogger(ctx_).Infof("Querying federatedRoomInfo via map[{}]", listed);

  // The exclusions are not sent along; Walk applies them to whatever comes back.
  MSC2946SpacesRequest r;
  r.MaxRoomsPerSpace = req_.MaxRoomsPerSpace;
  r.Limit = req_.Limit;
  // The calls finish even when the client goes away.
  const Context remoteCtx = WithoutCancel(ctx_);
  for (const auto& server : via) {
    // Walk comes here only after the local path was refused, so this server has nothing to add.
    if (server == deps_.ThisServer) continue;
    auto res = deps_.FSAPI->MSC2946Spaces(remoteCtx, server, roomID, r);
    if (!res.ok()) {
      util::GetLogger(ctx_).WithError(res.error()).Warnf("failed to call MSC2946Spaces on server {}", server);
      continue;
    }
    return std::optional<MSC2946SpacesResponse>(std::move(*res));
  }
  return std::optional<MSC2946SpacesResponse>{};
}

Feature::Feature(SpacesWalker::Deps deps, std::shared_ptr<Database> db, hollowmere::JSONVerifier* keyRing)
    : deps_(std::move(deps)), db_(std::move(db)), keyRing_(keyRing) {
  // A plain pointer into db_, which the Feature keeps alive for its walkers. Whatever store the
  // caller put into deps is replaced.
  deps_.DB = db_.get();
}

void Feature::OnEventPersisted(const hollowmere::HeaderedEvent& ev) {
  if (Error err = db_->StoreReference(Context::Background(), ev)) {
    Log().WithError(err).WithField("event_id", ev.EventRef().EventID()).Error("failed to StoreReference");
  }
}

util::JSONResponse Feature::ClientRequest(http::Request& req, const httputil::Device& device) {
  // The walker keeps a reference to the cache, so the cache is declared first and outlives it.
  // Being local, it starts each request with nothing marked as sent.
  BatchCache cache;
  auto roomID = RoomIDVar(req);
  if (auto* answer = std::get_if<util::JSONResponse>(&roomID)) return std::move(*answer);
  MSC2946SpacesRequest body = DefaultRequest();
  if (auto answer = util::UnmarshalJSONRequest(req, [&](const json::value& v) { return DecodeRequest(v, body); })) {
    return std::move(*answer);
  }
  SpacesWalker w(req.ctx, deps_, std::move(body), std::get<std::string>(roomID), device, "", cache);
  return util::JSONResponse{200, ResponseJSON(w.Walk()), {}};
}

util::JSONResponse Feature::FederationRequest(http::Request& req) {
  hollowmere::VerifyHTTPRequestResult checked =
      hollowmere::VerifyHTTPRequest(req, std::chrono::system_clock::now(), deps_.ThisServer, *keyRing_);
  // The signature is checked before path and body are looked at, so a request that fails it gets
  // only the verifier's response.
  if (!checked.FederationRequest) return std::move(checked.Response);
  auto roomID = RoomIDVar(req);
  if (auto* answer = std::get_if<util::JSONResponse>(&roomID)) return std::move(*answer);

  BatchCache cache;
  MSC2946SpacesRequest body = DefaultRequest();
  boost::system::error_code ec;
  json::value v = json::parse(checked.FederationRequest->Content(), ec);
  Error err;
  if (ec) {
    // An empty body is an error, not a request for the defaults, and it gets a fixed message in
    // place of the parser's.
    err = NewError(checked.FederationRequest->Content().empty() ? std::string("unexpected end of JSON input")
                                                                : ec.message());
  } else {
    err = DecodeRequest(v, body);
  }
  if (err) {
    return jsonerror::Respond(400, "M_BAD_JSON",
                              "The request body could not be decoded into valid JSON. " + err.Message());
  }
  // Passing no device selects the server rules for access and keeps the walk from asking other
  // servers.
  SpacesWalker w(req.ctx, deps_, std::move(body), std::get<std::string>(roomID), std::nullopt,
                 checked.FederationRequest->Origin(), cache);
  return util::JSONResponse{200, ResponseJSON(w.Walk()), {}};
}

void Feature::AddRoutes(const std::shared_ptr<Feature>& f, http::Router& client, http::Router& federation,
                        std::shared_ptr<httputil::UserInternalAPI> tokens) {
  // Both handlers capture the shared pointer by value, so the Feature lives as long as the routers
  // hold them.
  MountAuthAPI(client, kClientSpacesPath, "spaces", std::move(tokens),
               [f](http::Request& req, const httputil::Device& device) { return f->ClientRequest(req, device); });
  MountExternalAPI(federation, kFederationSpacesPath, "msc2946_fed_spaces",
                   [f](http::Request& req) { return f->FederationRequest(req); });
}

Result<std::shared_ptr<Feature>> Setup(setup::BaseKorvalin& base, roomserver::api::RoomserverInternalAPI* rsAPI,
                                       std::shared_ptr<httputil::UserInternalAPI> tokens, FederationAPI* fsAPI,
                                       hollowmere::JSONVerifier* keyRing) {
  auto db = NewDatabase(base.Cfg.MSCs.Database);
  // The store is opened before anything is mounted, so a failure here leaves the routers
  // untouched.
  if (!db.ok()) return Errorf("Cannot enable MSC2946: {}", db.error());
  SpacesWalker::Deps deps;
  deps.RSAPI = rsAPI;
  deps.FSAPI = fsAPI;
  deps.ThisServer = base.Cfg.Global.ServerName;
  auto f = std::make_shared<Feature>(std::move(deps), std::move(*db), keyRing);
  Feature::AddRoutes(f, *base.PublicClientAPIMux, *base.PublicFederationAPIMux, std::move(tokens));
  return f;
}

Error Enable(setup::BaseKorvalin& base, roomserver::api::RoomserverInternalAPI* rsAPI,
             userapi::api::UserInternalAPI* userAPI, FederationAPI* fsAPI, hollowmere::JSONVerifier* keyRing) {
  KV_ASSIGN_OR_RETURN(std::shared_ptr<Feature> f,
                      Setup(base, rsAPI, std::make_shared<userapi::api::AccessTokenAdapter>(userAPI), fsAPI, keyRing));
  // Reached only when Setup has succeeded, so a failed start leaves no hook behind.
  AttachPersistedHook(f);
  return {};
}

}  // namespace korvalin::mscs::msc2946
