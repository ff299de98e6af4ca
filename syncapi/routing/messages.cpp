// Room history pagination: pages of a room's events in either direction
// from a topology or streaming token, backfilled through the room server
// where local history runs out, and cut to what the user may see.
//
// A page runs between two positions in the room's order (by depth, then
// by stream position): a backwards page ends just before its oldest event
// and a forwards page at its newest, so that consecutive pages give every
// event exactly once.

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "hollowmere/identifiers.h"
#include "internal/log.h"
#include "internal/sqlutil/sql.h"
#include "syncapi/internal/visibility.h"
#include "syncapi/routing/routing.h"
#include "util/jsonerror.h"

namespace korvalin::syncapi::routing {

namespace rsapi = roomserver::api;
using types::StreamEvent;
using types::TopologyToken;

namespace {

// The most events one page holds: a larger limit counts as this.
constexpr int64_t kMaxLimit = 1000;

bool topologyLess(const StreamEvent& a, const StreamEvent& b) {
  if (a.Event->Depth() != b.Event->Depth()) return a.Event->Depth() < b.Event->Depth();
  return a.StreamPosition < b.StreamPosition;
}

TopologyToken positionOf(const StreamEvent& ev) { return TopologyToken{ev.Event->Depth(), ev.StreamPosition}; }

// a comes after b in the room's order.
bool after(const TopologyToken& a, const TopologyToken& b) {
  return a.Depth > b.Depth || (a.Depth == b.Depth && a.PDUPosition > b.PDUPosition);
}

// A type pattern of a filter: "*" stands for any run of characters.
bool typeMatches(std::string_view pattern, std::string_view type) {
  size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == type;
  if (type.substr(0, star) != pattern.substr(0, star)) return false;
  std::string_view rest = pattern.substr(star + 1);
  for (size_t i = star; i <= type.size(); ++i) {
    if (typeMatches(rest, type.substr(i))) return true;
  }
  return false;
}

// Whether the filter's sender and type lists let the event through, as the
// store's range queries apply them.
bool filterAllows(const hollowmere::RoomEventFilter& f, const hollowmere::Event& ev) {
  auto has = [](const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };
  auto anyType = [&](const std::vector<std::string>& patterns) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return typeMatches(p, ev.Type()); });
  };
  if (f.Senders && !has(*f.Senders, ev.Sender())) return false;
  if (f.NotSenders && has(*f.NotSenders, ev.Sender())) return false;
  if (f.Types && !anyType(*f.Types)) return false;
  if (f.NotTypes && anyType(*f.NotTypes)) return false;
  return true;
}

struct messagesReq {
  Context ctx = Context::Background();
  storage::Database* db;
  rsapi::RoomserverInternalAPI* rsAPI;
  const config::SyncAPI* cfg;
  std::string roomID;
  TopologyToken from;
  TopologyToken to;
  std::optional<types::StreamingToken> fromStream;
  userapi::api::Device device;
  bool wasToProvided = false;
  int64_t limit = 10;
  bool backwardOrdering = false;
  // The request's sender and type lists.
  hollowmere::RoomEventFilter filter;
  rsapi::QueryMembershipForUserResponse membership;

  struct Page {
    std::vector<hollowmere::ClientEvent> events;
    TopologyToken start, end;
  };

  Result<Page> retrieveEvents();
  Result<std::vector<StreamEvent>> handleEmptyEventsSlice();
  Result<std::vector<StreamEvent>> handleNonEmptyEventsSlice(std::vector<StreamEvent> streamEvents);
  Result<std::vector<StreamEvent>> backfill(const std::map<std::string, std::vector<std::string>>& extremities,
                                            int64_t want);
  Result<TopologyToken> getEnd(const std::vector<StreamEvent>& ascending);
  // The request's filter with the page's limit, for the store.
  hollowmere::RoomEventFilter storeFilter() const {
    hollowmere::RoomEventFilter f = filter;
    f.Limit = static_cast<int>(std::clamp<int64_t>(limit, 0, kMaxLimit));
    return f;
  }
};

Result<messagesReq::Page> messagesReq::retrieveEvents() {
  Result<std::vector<StreamEvent>> found = std::vector<StreamEvent>{};
  if (fromStream && !backwardOrdering) {
    types::StreamingToken toStream;
    toStream.PDUPosition = to.PDUPosition;
    found = db->GetEventsInStreamingRange(ctx, *fromStream, toStream, roomID, storeFilter(), false);
  } else {
    // Backwards from a streaming token pages by the room's order as well:
    // from the top of the room, bounded by the token's stream position.
    TopologyToken start = from;
    if (fromStream) {
      auto top = db->MaxTopologicalPosition(ctx, roomID);
      start = top.ok() ? TopologyToken{top->Depth, fromStream->PDUPosition} : TopologyToken{};
    }
    found = db->GetEventsInTopologicalRange(ctx, start, to, roomID, storeFilter(), backwardOrdering);
  }
  if (!found.ok()) return Errorf("GetEventsInRange: {}", found.error());
  LoggerFromContext(ctx).Infof("Fetched {} events locally", found->size());

  KV_ASSIGN_OR_RETURN(std::vector<StreamEvent> events,
                      found->empty() ? handleEmptyEventsSlice() : handleNonEmptyEventsSlice(std::move(*found)));
  Page page{{}, from, to};
  if (events.empty()) return page;
  std::sort(events.begin(), events.end(), topologyLess);
  KV_ASSIGN_OR_RETURN(TopologyToken end, getEnd(events));
  if (backwardOrdering) std::reverse(events.begin(), events.end());
  // Backfilled history comes unfiltered. Nothing of it let through is no
  // end of the history: the next page goes on behind it.
  std::erase_if(events, [&](const StreamEvent& se) { return !filterAllows(filter, se.Event.EventRef()); });
  if (events.empty()) {
    page.end = end;
    return page;
  }
  KV_ASSIGN_OR_RETURN(events,
                      internal::FilterHistoryVisible(ctx, *rsAPI, device.UserID, std::move(events), &membership));
  if (events.empty()) {
    LoggerFromContext(ctx).Warnf("{} may see none of these events, omitting them", device.UserID);
    // Someone never in the room sees nothing more of it; anyone else may
    // see more further on (a former member, behind their leave).
    if (!membership.EventID.empty()) page.end = end;
    return page;
  }
  page.end = end;
  page.events = hollowmere::HeaderedToClientEvents(db->StreamEventsToEvents(nullptr, events), hollowmere::FormatAll);
  return page;
}

Result<TopologyToken> messagesReq::getEnd(const std::vector<StreamEvent>& ascending) {
  if (backwardOrdering) {
    const StreamEvent& oldest = ascending.front();
    // The start of the room.
    if (oldest.Event->Type() == "m.room.create" && oldest.Event->StateKeyEquals("")) return TopologyToken{};
    TopologyToken end = positionOf(oldest);
    end.Decrement();
    // Backfilled history gets stream positions as it arrives, so an event
    // fetched now may stand above the page's start within its depth: the
    // end never moves back up over what earlier pages gave.
    if (!fromStream && after(end, from)) return from;
    return end;
  }
  return positionOf(ascending.back());
}

Result<std::vector<StreamEvent>> messagesReq::handleEmptyEventsSlice() {
  auto extremities = db->BackwardExtremitiesForRoom(ctx, roomID);
  if (!extremities.ok()) return extremities.error();
  if (extremities->empty()) return std::vector<StreamEvent>{};
  KV_ASSIGN_OR_RETURN(std::vector<StreamEvent> fetched, backfill(*extremities, limit));
  if (backwardOrdering) return fetched;
  // Forwards the fetched history lies behind the page (it is older than
  // the events known so far): stored for backwards pages, not given here,
  // where it would come out of order and lead the next page back over what
  // this pass gave already.
  std::vector<StreamEvent> inRange;
  for (auto& se : fetched) {
    if (after(positionOf(se), from) && !after(positionOf(se), to)) inRange.push_back(std::move(se));
  }
  return inRange;
}

Result<std::vector<StreamEvent>> messagesReq::handleNonEmptyEventsSlice(std::vector<StreamEvent> streamEvents) {
  // In the page's own order: oldest first forwards, newest first backwards.
  std::sort(streamEvents.begin(), streamEvents.end(), topologyLess);
  if (backwardOrdering) std::reverse(streamEvents.begin(), streamEvents.end());
  const int64_t n = static_cast<int64_t>(streamEvents.size());
  bool largeEnough = n >= limit;
  if (!largeEnough && !backwardOrdering) {
    largeEnough = from.PDUPosition - 1 == streamEvents.front().StreamPosition;
  } else if (!largeEnough && wasToProvided) {
    largeEnough = to.PDUPosition - 1 == streamEvents.back().StreamPosition;
  }
  KV_ASSIGN_OR_RETURN(auto extremities, db->BackwardExtremitiesForRoom(ctx, roomID));
  std::vector<StreamEvent> events;
  if (backwardOrdering && !extremities.empty() && !largeEnough) {
    KV_ASSIGN_OR_RETURN(events, backfill(extremities, limit - n));
  }
  for (auto& se : streamEvents) events.push_back(std::move(se));
  return events;
}

Result<std::vector<StreamEvent>> messagesReq::backfill(
    const std::map<std::string, std::vector<std::string>>& extremities, int64_t want) {
  if (want <= 0) return std::vector<StreamEvent>{};
  rsapi::PerformBackfillRequest req;
  req.RoomID = roomID;
  req.BackwardsExtremities = extremities;
  req.Limit = want;
  req.ServerName = cfg->Matrix->ServerName;
  rsapi::PerformBackfillResponse res;
  // Not cut short when the client goes away.
  const Context background = WithoutCancel(ctx);
  if (Error err = rsAPI->PerformBackfill(background, req, res)) return Errorf("PerformBackfill failed: {}", err);
  LoggerFromContext(ctx).WithField("new_events", res.Events.size()).Info("Storing new events from backfill");

  std::vector<hollowmere::HeaderedEvent> fetched = std::move(res.Events);
  std::sort(fetched.begin(), fetched.end(), [](const auto& a, const auto& b) {
    if (a->Depth() != b->Depth()) return a->Depth() < b->Depth();
    return a->EventID() < b->EventID();
  });
  // An event the store holds already is history the local pages give.
  std::vector<std::string> ids;
  for (const auto& ev : fetched) ids.push_back(ev->EventID());
  KV_ASSIGN_OR_RETURN(std::vector<hollowmere::HeaderedEvent> known, db->Events(background, ids));
  std::set<std::string> have;
  for (const auto& ev : known) have.insert(ev->EventID());

  std::vector<StreamEvent> stored;
  for (const auto& ev : fetched) {
    if (have.contains(ev->EventID()) || ev->RoomID() != roomID) continue;
    have.insert(ev->EventID());
    KV_ASSIGN_OR_RETURN(types::StreamPosition pos, db->WriteEvent(background, ev, {}, {}, {}, std::nullopt, true));
    StreamEvent se;
    se.Event = ev;
    se.StreamPosition = pos;
    se.ExcludeFromSync = true;
    stored.push_back(std::move(se));
  }
  std::sort(stored.begin(), stored.end(), topologyLess);
  // The newest of them make this page; the rest, stored, make later ones.
  // Those that got positions above the page's start (within its depth)
  // are no later page's: they all come now.
  size_t above = 0;
  if (backwardOrdering && !fromStream) {
    above = static_cast<size_t>(std::count_if(stored.begin(), stored.end(),
                                              [&](const StreamEvent& se) { return after(positionOf(se), from); }));
  }
  const size_t keep = std::max(static_cast<size_t>(want), above);
  if (stored.size() > keep) stored.erase(stored.begin(), stored.end() - static_cast<std::ptrdiff_t>(keep));
  return stored;
}

Result<int64_t> parseLimit(const std::string& s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return Errorf("strconv.Atoi: parsing {}: value out of range", GoQuote(s));
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return Errorf("strconv.Atoi: parsing {}: invalid syntax", GoQuote(s));
  }
  return v;
}

}  // namespace

util::JSONResponse OnIncomingMessagesRequest(http::Request& req, storage::Database& db, const std::string& roomID,
                                             const userapi::api::Device& device, rsapi::RoomserverInternalAPI& rsAPI,
                                             const config::SyncAPI& cfg, sync::RequestPool& pool) {
  messagesReq m;
  m.ctx = req.ctx;
  m.db = &db;
  m.rsAPI = &rsAPI;
  m.cfg = &cfg;
  m.roomID = roomID;
  m.device = device;

  rsapi::QueryMembershipForUserRequest mq;
  mq.RoomID = roomID;
  mq.UserID = device.UserID;
  if (Error err = rsAPI.QueryMembershipForUser(req.ctx, mq, m.membership)) {
    util::GetLogger(req.ctx).WithError(err).Error("rsAPI.QueryMembershipForUser failed");
    return jsonerror::Respond(500, "M_UNKNOWN", "Internal Server Error");
  }
  if (m.membership.IsRoomForgotten)
    return jsonerror::Respond(403, "M_FORBIDDEN", "user already forgot about this room");

  const std::string fromParam = req.QueryParam("from").value_or("");
  const std::string fromText = fromParam.empty() ? pool.Notifier().CurrentPosition().String() : fromParam;
  if (auto topo = types::NewTopologyTokenFromString(fromText); topo.ok()) {
    m.from = *topo;
  } else {
    auto stream = types::NewStreamTokenFromString(fromText);
    if (!stream.ok()) {
      return jsonerror::Respond(400, "M_INVALID_ARGUMENT_VALUE", "Invalid from parameter: " + stream.error().Message());
    }
    m.fromStream = *stream;
  }

  const std::string dir = req.QueryParam("dir").value_or("");
  if (dir != "b" && dir != "f") {
    return jsonerror::Respond(400, "M_MISSING_ARGUMENT",
                              "Bad or missing dir query parameter (should be either 'b' or 'f')");
  }
  m.backwardOrdering = dir == "b";

  const std::string toText = req.QueryParam("to").value_or("");
  if (!toText.empty()) {
    auto to = types::NewTopologyTokenFromString(toText);
    if (!to.ok())
      return jsonerror::Respond(400, "M_INVALID_ARGUMENT_VALUE", "Invalid to parameter: " + to.error().Message());
    m.to = *to;
    m.wasToProvided = true;
  } else if (!m.backwardOrdering) {
    auto top = db.MaxTopologicalPosition(req.ctx, roomID);
    // A room without stored events has no top: the zero position.
    if (!top.ok() && !Is(top.error(), sqlutil::ErrNoRows)) {
      util::GetLogger(req.ctx).WithError(top.error()).Error("setToDefault failed");
      return jsonerror::Respond(500, "M_UNKNOWN", "Internal Server Error");
    }
    m.to = top.ok() ? *top : TopologyToken{};
  }

  const std::string limitText = req.QueryParam("limit").value_or("");
  if (!limitText.empty()) {
    auto limit = parseLimit(limitText);
    if (!limit.ok()) {
      return jsonerror::Respond(400, "M_INVALID_ARGUMENT_VALUE",
                                "limit could not be parsed into an integer: " + limit.error().Message());
    }
    m.limit = std::min(*limit, kMaxLimit);
  }

  if (const std::string filterText = req.QueryParam("filter").value_or(""); !filterText.empty()) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(filterText, ec);
    Error err = ec ? NewError(ec.message()) : m.filter.UpdateFromJSON(v);
    if (err) return jsonerror::Respond(400, "M_INVALID_ARGUMENT_VALUE", "Invalid filter parameter: " + err.Message());
  }

  if (auto split = hollowmere::SplitID('!', roomID); !split.ok()) {
    return jsonerror::Respond(400, "M_MISSING_ARGUMENT", "Bad room ID: " + split.error().Message());
  }

  auto page = m.retrieveEvents();
  if (!page.ok()) {
    util::GetLogger(req.ctx).WithError(page.error()).Error("mreq.retrieveEvents failed");
    return jsonerror::Respond(500, "M_UNKNOWN", "Internal Server Error");
  }
  util::GetLogger(req.ctx)
      .WithField("from", m.from.String())
      .WithField("to", m.to.String())
      .WithField("return_start", page->start.String())
      .WithField("return_end", page->end.String())
      .WithField("limit", m.limit)
      .WithField("backwards", m.backwardOrdering)
      .Info("Responding");
  boost::json::object body{{"start", page->start.String()},
                           {"end", page->end.String()},
                           {"chunk", hollowmere::ClientEventsToJSON(page->events)}};
  if (fromParam.empty() && m.fromStream) body["start_stream"] = m.fromStream->String();
  return util::JSONResponse{200, std::move(body), {}};
}

}  // namespace korvalin::syncapi::routing
