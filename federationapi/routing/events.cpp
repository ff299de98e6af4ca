// Read queries of other servers about rooms and events held here: one
// event, the state and state IDs at an event, an event's auth chain,
// backfill, missing events, and the inbound side of a peek.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "federationapi/routing/handlers.h"
#include "federationapi/routing/jsonread.h"
#include "federationapi/routing/responses.h"
#include "hollowmere/canonicaljson.h"
#include "hollowmere/stateres.h"
#include "internal/goformat.h"
#include "internal/log.h"
#include "roomserver/api/wrappers.h"

namespace korvalin::federationapi::routing {

namespace api = roomserver::api;
namespace json = boost::json;

namespace {

// The body is std::monostate, so the answer is a bare status code with no error text. It serves
// the 404s for an event or room that isn't held.
util::JSONResponse nullAnswer(int code) { return util::JSONResponse{code, std::monostate{}, {}}; }

// nullopt when origin may see the event; else the answer.
std::optional<util::JSONResponse> allowedToSeeEvent(Context ctx, RoomserverInternalAPI& rsAPI,
                                                    const hollowmere::ServerName& origin, const std::string& eventID) {
  api::QueryServerAllowedToSeeEventRequest req{eventID, origin};
  api::QueryServerAllowedToSeeEventResponse res;
  // The error is tested before the flag, because after a failed query the flag says nothing about
  // visibility. A failed query becomes a 500 carrying its text, a plain "no" a 403.
  if (Error err = rsAPI.QueryServerAllowedToSeeEvent(ctx, req, res)) return MessageResponse(500, err.Message());
  if (!res.AllowedToSeeEvent) return MessageResponse(403, "server not allowed to see event");
  return std::nullopt;
}

// Yields either the event or a finished answer. Callers test for the answer first and return it as
// it stands; std::get on the wrong alternative would throw.
std::variant<hollowmere::Event, util::JSONResponse> fetchEvent(Context ctx, RoomserverInternalAPI& rsAPI,
                                                               const std::string& eventID) {
  api::QueryEventsByIDRequest req;
  req.EventIDs = {eventID};
  api::QueryEventsByIDResponse res;
  if (Error err = rsAPI.QueryEventsByID(ctx, req, res)) return MessageResponse(500, err.Message());
  // An ID that isn't held shows up as an empty list, not as an error. This check must come before
  // front(), which is undefined on an empty vector.
  if (res.Events.empty()) return nullAnswer(404);
  return res.Events.front().EventRef();
}

// Common path of GetState, GetStateIDs and GetEventAuth. The checks run in order: the event is
// held, it belongs to the room, origin may see it. Only then is the state query made.
std::variant<hollowmere::RespState, util::JSONResponse> getState(Context ctx, RoomserverInternalAPI& rsAPI,
                                                                 const hollowmere::ServerName& origin,
                                                                 const std::string& roomID,
                                                                 const std::string& eventID) {
  auto fetched = fetchEvent(ctx, rsAPI, eventID);
  if (auto* answer = std::get_if<util::JSONResponse>(&fetched)) return std::move(*answer);
  // A reference into fetched, not a copy, so fetched must stay alive and unchanged as long as
  // event is used.
  const hollowmere::Event& event = std::get<hollowmere::Event>(fetched);
  // The room ID and the event ID reach this function separately, so nothing before this line ties
  // them together. An event of !b asked for under !a ends here as not found, before the visibility
  // query is made.
  if (event.RoomID() != roomID) return NotFound("event does not belong to this room");
  if (auto answer = allowedToSeeEvent(ctx, rsAPI, origin, eventID)) return std::move(*answer);

  api::QueryStateAndAuthChainRequest req;
  req.RoomID = roomID;
  // The event itself goes in as the single prev event, and its own auth event IDs go in beside it.
  req.PrevEventIDs = {eventID};
  req.AuthEventIDs = event.AuthEventIDs();
  api::QueryStateAndAuthChainResponse res;
  if (Error err = rsAPI.QueryStateAndAuthChain(ctx, req, res)) return MessageResponse(500, err.Message());
  if (!res.RoomExists) return nullAnswer(404);
  return hollowmere::RespState{hollowmere::UnwrapEventHeaders(res.StateEvents),
                               hollowmere::UnwrapEventHeaders(res.AuthChainEvents)};
}

// The first "event_id" of the request URI's query.
std::variant<std::string, util::JSONResponse> parseEventIDParam(const FederationRequest& request) {
  const std::string& uri = request.RequestURI();
  size_t q = uri.find('?');
  // Without a '?' the query is empty, the loop is skipped and the answer is "event_id missing".
  // The views point into uri, so it must outlive them.
  std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(uri).substr(q + 1);
  std::optional<std::string> eventID;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The pair is cut off before it is looked at, so the continue below still moves forward.
    // "a=1&&event_id=$x" gives "a=1", an empty pair that is skipped, and "event_id=$x".
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = http::QueryUnescape(pair.substr(0, eq));
    // A pair without '=' is all key with an empty value: substr(0, npos) above takes the whole
    // pair. A bare "event_id" therefore ends as a missing argument.
    auto value = http::QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // The loop doesn't stop at the first event_id, so a bad escape in another parameter, even a
    // later one, fails the whole request.
    if (!key || !value) return MessageResponse(500, fmt::format("invalid URL escape in {}", GoQuote(pair)));
    // The first occurrence wins even when it is empty: "event_id=&event_id=$x" is answered as
    // missing.
    if (*key == "event_id" && !eventID) eventID = *value;
  }
  if (!eventID || eventID->empty()) return MissingArgument("event_id missing");
  return *eventID;
}

json::array eventIDsJSON(const std::vector<hollowmere::Event>& events) {
  json::array out;
  for (const auto& e : events) out.emplace_back(e.EventID());
  return out;
}

// The answer of /event and /backfill: origin, time and the events.
json::object transactionJSON(const hollowmere::ServerName& origin, const std::vector<hollowmere::Event>& events) {
  // The time is taken when the answer is built and has nothing to do with the events' own
  // timestamps.
  return json::object{
      {"origin", origin}, {"origin_server_ts", hollowmere::TimestampNow()}, {"pdus", hollowmere::EventsJSON(events)}};
}

// Keeps the order of the input and drops the headers. Backfill and GetMissingEvents pass the room
// server's events through here, so that an event of another room isn't sent out under roomID.
std::vector<hollowmere::Event> filterEvents(const std::vector<hollowmere::HeaderedEvent>& events,
                                            const std::string& roomID) {
  std::vector<hollowmere::Event> out;
  for (const auto& h : events) {
    if (h.EventRef().RoomID() == roomID) out.push_back(h.EventRef());
  }
  return out;
}

// Limits out of range are pulled in, not refused: -5 becomes 0, and anything above
// kMaxEventsPerQuery becomes that maximum.
int64_t clampEventLimit(int64_t limit) { return std::clamp<int64_t>(limit, 0, kMaxEventsPerQuery); }

}  // namespace

// The caller gives no room ID, so the room is learned from the fetched event, and the ACL check
// can only come after the fetch. Visibility needs just the event ID and goes first: a server that
// may not see the event gets its 403 before any lookup by ID.
util::JSONResponse GetEvent(Context ctx, const FederationRequest& request, RoomserverInternalAPI& rsAPI,
                            const std::string& eventID, const hollowmere::ServerName& serverName) {
  if (auto answer = allowedToSeeEvent(ctx, rsAPI, request.Origin(), eventID)) return std::move(*answer);
  auto fetched = fetchEvent(ctx, rsAPI, eventID);
  if (auto* answer = std::get_if<util::JSONResponse>(&fetched)) return std::move(*answer);
  const hollowmere::Event& event = std::get<hollowmere::Event>(fetched);
  // The event's room's server ACL holds here as on every room route.
  if (api::IsServerBannedFromRoom(ctx, rsAPI, event.RoomID(), request.Origin())) {
    return Forbidden("Forbidden by server ACLs");
  }
  return OK(transactionJSON(serverName, {event}));
}

util::JSONResponse GetState(Context ctx, const FederationRequest& request, RoomserverInternalAPI& rsAPI,
                            const std::string& roomID) {
  auto eventID = parseEventIDParam(request);
  if (auto* answer = std::get_if<util::JSONResponse>(&eventID)) return std::move(*answer);
  auto state = getState(ctx, rsAPI, request.Origin(), roomID, std::get<std::string>(eventID));
  if (auto* answer = std::get_if<util::JSONResponse>(&state)) return std::move(*answer);
  return OK(std::get<hollowmere::RespState>(state).ToJSON());
}

// Takes the same steps and gives the same refusals as GetState, but sends only the IDs of the two
// lists, in the order the state query gave them.
util::JSONResponse GetStateIDs(Context ctx, const FederationRequest& request, RoomserverInternalAPI& rsAPI,
                               const std::string& roomID) {
  auto eventID = parseEventIDParam(request);
  if (auto* answer = std::get_if<util::JSONResponse>(&eventID)) return std::move(*answer);
  auto state = getState(ctx, rsAPI, request.Origin(), roomID, std::get<std::string>(eventID));
  if (auto* answer = std::get_if<util::JSONResponse>(&state)) return std::move(*answer);
  const auto& st = std::get<hollowmere::RespState>(state);
  return OK(json::object{{"pdu_ids", eventIDsJSON(st.StateEvents)}, {"auth_chain_ids", eventIDsJSON(st.AuthEvents)}});
}

// Runs the full state query through getState, with its room and visibility checks, and uses only
// the auth half of the result.
util::JSONResponse GetEventAuth(Context ctx, const FederationRequest& request, RoomserverInternalAPI& rsAPI,
                                const std::string& roomID, const std::string& eventID) {
  auto state = getState(ctx, rsAPI, request.Origin(), roomID, eventID);
  if (auto* answer = std::get_if<util::JSONResponse>(&state)) return std::move(*answer);
  return OK(json::object{{"auth_chain", hollowmere::EventsJSON(std::get<hollowmere::RespState>(state).AuthEvents)}});
}

util::JSONResponse Backfill(http::Request& httpReq, const FederationRequest& request, RoomserverInternalAPI& rsAPI,
                            const std::string& roomID, const config::FederationAPI& cfg) {
  Context ctx = httpReq.ctx;
  auto split = hollowmere::SplitID('!', roomID);
  // Only the success of the split matters. Its parts aren't used, and roomID goes on whole.
  if (!split.ok()) return MissingArgument("Bad room ID: " + split.error().Message());
  std::vector<std::string> from = httpReq.QueryParams("v");
  if (from.empty()) return MissingArgument("v is missing");
  std::vector<std::string> limits = httpReq.QueryParams("limit");
  // An absent limit and an empty one ("limit=") are answered alike, so the parse below has at
  // least one character to work on.
  if (limits.empty() || limits.front().empty()) return MissingArgument("limit is missing");

  const std::string& text = limits.front();
  int64_t limit = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
  // from_chars stops at the first character it can't use and still reports success: "10x" gives 10
  // with end at the 'x'. Comparing end with the end of the text refuses such input, and ec covers
  // text with no number or one too big for int64_t. "-3" parses and is later clamped to 0.
  if (ec != std::errc() || end != text.data() + text.size()) {
    util::GetLogger(ctx)
        .WithError(NewError(fmt::format("strconv.Atoi: parsing {}: invalid syntax", GoQuote(text))))
        .Error("strconv.Atoi failed");
    return InvalidArgumentValue(fmt::format("limit {} is invalid format", GoQuote(text)));
  }

  api::PerformBackfillRequest req;
  req.RoomID = roomID;
  req.BackwardsExtremities = {{"", from}};
  req.Limit = clampEventLimit(limit);
  req.ServerName = request.Origin();
  api::PerformBackfillResponse res;
  if (Error err = rsAPI.PerformBackfill(ctx, req, res)) {
    return InternalServerError(ctx, "query.PerformBackfill failed", err);
  }

  // Filtering comes before sorting, so the ordering by prev events works on one room's events
  // only.
  std::vector<hollowmere::Event> events = filterEvents(res.Events, roomID);
  events =
      hollowmere::stateResolverV2(events).reverseTopologicalOrdering(events, hollowmere::TopologicalOrderByPrevEvents);
  // Flips the resolver's order end to end: the event it placed last leads the answer.
  std::reverse(events.begin(), events.end());
  return OK(transactionJSON(cfg.Matrix->ServerName, events));
}

util::JSONResponse GetMissingEvents(http::Request& httpReq, const FederationRequest& request,
                                    RoomserverInternalAPI& rsAPI, const std::string& roomID) {
  Context ctx = httpReq.ctx;
  auto body = parseJSON(request.Content());
  // A body that won't parse and JSON that doesn't fit MissingEvents end in the same Result, so one
  // check below answers both. *body is read only when the parse succeeded.
  Result<hollowmere::MissingEvents> gme =
      body.ok() ? hollowmere::MissingEvents::FromJSON(*body) : Result<hollowmere::MissingEvents>(body.error());
  if (!gme.ok()) return NotJSON("The request body could not be decoded into valid JSON. " + gme.error().Message());

  api::QueryMissingEventsRequest req;
  req.EarliestEvents = gme->EarliestEvents;
  req.LatestEvents = gme->LatestEvents;
  req.Limit = clampEventLimit(gme->Limit);
  req.ServerName = request.Origin();
  api::QueryMissingEventsResponse res;
  if (Error err = rsAPI.QueryMissingEvents(ctx, req, res)) {
    return InternalServerError(ctx, "query.QueryMissingEvents failed", err);
  }
  // The room server answers by event IDs, whatever their room.
  return OK(json::object{{"events", hollowmere::EventsJSON(filterEvents(res.Events, roomID))}});
}

util::JSONResponse Peek(http::Request& httpReq, const FederationRequest& request, const config::FederationAPI& cfg,
                        RoomserverInternalAPI& rsAPI, const std::string& roomID, const std::string& peekID,
                        const std::vector<hollowmere::RoomVersion>& remoteVersions) {
  Context ctx = httpReq.ctx;
  // An unpeek: no peek is made or renewed, and the one there lapses at
  // the end of its renewal interval.
  if (httpReq.method == "DELETE") return OK(json::object{});

  api::QueryRoomVersionForRoomRequest verReq{roomID};
  api::QueryRoomVersionForRoomResponse verRes;
  if (rsAPI.QueryRoomVersionForRoom(ctx, verReq, verRes)) return InternalServerError();
  // This comes before PerformInboundPeek, so a server that can't handle the room's version leaves
  // no peek behind. With room version "6" and remoteVersions {"1", "5"} the request is refused,
  // and an empty list refuses every room.
  if (std::find(remoteVersions.begin(), remoteVersions.end(), verRes.RoomVersion) == remoteVersions.end()) {
    return IncompatibleRoomVersion(verRes.RoomVersion);
  }

  api::PerformInboundPeekRequest req;
  req.RoomID = roomID;
  req.PeekID = peekID;
  req.ServerName = request.Origin();
  req.RenewalInterval = kPeekRenewalIntervalMS;
  api::PerformInboundPeekResponse res;
  if (Error err = rsAPI.PerformInboundPeek(ctx, req, res)) return MessageResponse(500, err.Message());
  if (!res.RoomExists) return nullAnswer(404);

  hollowmere::RespPeek answer;
  // The same constant went into the request above. The two must stay equal, or the other server
  // would be told a different interval from the one the room server was given.
  answer.RenewalInterval = kPeekRenewalIntervalMS;
  answer.StateEvents = hollowmere::UnwrapEventHeaders(res.StateEvents);
  answer.AuthEvents = hollowmere::UnwrapEventHeaders(res.AuthChainEvents);
  answer.RoomVersion = res.RoomVersion;
  // Without a latest event from the room server, the answer's field keeps its default.
  if (res.LatestEvent) answer.LatestEvent = res.LatestEvent->EventRef();
  (void)cfg;
  return OK(answer.ToJSON());
}

}  // namespace korvalin::federationapi::routing
