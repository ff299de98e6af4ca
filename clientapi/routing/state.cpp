// Reading a room's state, one state event, and one event by ID, as far as
// the caller may see them: the current state for a member or anyone when
// the room is world-readable, the state at the leave for a former member.

#include <boost/json.hpp>

#include "clientapi/routing/routing.h"
#include "hollowmere/clientevent.h"
#include "internal/goformat.h"
#include "util/jsonerror.h"

namespace korvalin::clientapi::routing {

namespace rsapi = roomserver::api;
using Resp = util::JSONResponse;

namespace {

// worldReadable matches by the type alone; OnIncomingStateTypeRequest compares the whole pair.
const hollowmere::StateKeyTuple kHistoryVisibility{"m.room.history_visibility", ""};

// Whether the first history-visibility event with a value says
// "world_readable"; an error when such content cannot be read.
Result<bool> worldReadable(const std::vector<hollowmere::HeaderedEvent>& state) {
  for (const auto& h : state) {
    const hollowmere::Event& ev = h.EventRef();
    if (!ev || ev.Type() != kHistoryVisibility.EventType) continue;
    boost::system::error_code ec;
    boost::json::value content = boost::json::parse(ev.Content(), ec);
    if (ec || !content.is_object()) return NewError("history visibility content is not an object");
    const auto* value = content.as_object().if_contains("history_visibility");
    // Content without the key does not settle the question, so the search goes on; if no event
    // settles it, the room counts as not world-readable.
    if (value == nullptr) continue;
    if (!value->is_string()) return NewError("history_visibility is not a string");
    return value->as_string() == "world_readable";
  }
  return false;
}

boost::json::value clientEvent(const hollowmere::HeaderedEvent& ev) {
  return hollowmere::HeaderedToClientEvent(ev, hollowmere::FormatAll).ToJSON();
}

// Where the caller reads the state: now, or after their last membership
// event when they have left; the 403 or 500 answer when they may not.
struct stateView {
  bool atEvent = false;
  // Meaningful only when atEvent is true: the caller's membership event, after which the state is
  // read.
  std::string membershipEventID;
};

// Decides from the visibility first and the membership second. latest must have been queried so
// that it includes the history-visibility event; without it a world-readable room would be judged
// by membership alone. Callers return a Resp alternative unchanged.
std::variant<stateView, Resp> viewFor(Context ctx, const Device& dev, RoomserverAPI& rsAPI, const std::string& roomID,
                                      const rsapi::QueryLatestEventsAndStateResponse& latest) {
  auto readable = worldReadable(latest.StateEvents);
  if (!readable.ok()) {
    util::GetLogger(ctx).WithError(readable.error()).Error("json.Unmarshal for history visibility failed");
    return jsonerror::InternalServerError();
  }
  // Comes before the membership query, so in a world-readable room even a caller who has left gets
  // the current state, not the state at the leave.
  if (*readable) return stateView{};
  auto never = [&] {
    return jsonerror::Respond(
        403, "M_FORBIDDEN",
        fmt::format("Unknown room {} or user {} has never joined this room", GoQuote(roomID), GoQuote(dev.UserID)));
  };
  // The room server knows no membership of a room it does not know.
  if (!latest.RoomExists) return never();
  rsapi::QueryMembershipForUserResponse membership;
  if (Error err = rsAPI.QueryMembershipForUser(ctx, {roomID, dev.UserID}, membership)) {
    util::GetLogger(ctx).WithError(err).Error("Failed to QueryMembershipForUser");
    return jsonerror::InternalServerError();
  }
  if (!membership.HasBeenInRoom) return never();
  if (membership.IsInRoom) return stateView{};
  return stateView{true, membership.EventID};
}

}  // namespace

// Fetches the latest state once, both to decide on access and as the answer for a current view. A
// former member needs a second query, for the state after their membership event.
Resp OnIncomingStateRequest(Context ctx, const Device& dev, RoomserverAPI& rsAPI, const std::string& roomID) {
  rsapi::QueryLatestEventsAndStateResponse latest;
  // The empty tuple list asks for the whole state, which also brings the visibility event that
  // viewFor looks for.
  if (Error err = rsAPI.QueryLatestEventsAndState(ctx, {roomID, {}}, latest)) {
    util::GetLogger(ctx).WithError(err).Error("queryAPI.QueryLatestEventsAndState failed");
    return jsonerror::InternalServerError();
  }
  auto view = viewFor(ctx, dev, rsAPI, roomID, latest);
  if (auto* r = std::get_if<Resp>(&view)) return *r;
  const auto& v = std::get<stateView>(view);
  util::GetLogger(ctx).WithField("roomID", roomID).WithField("state_at_event", v.atEvent).Info("Fetching all state");

  const std::vector<hollowmere::HeaderedEvent>* events = &latest.StateEvents;
  // Declared outside the if because events may point into it until the loop below is done.
  rsapi::QueryStateAfterEventsResponse past;
  if (v.atEvent) {
    if (Error err = rsAPI.QueryStateAfterEvents(ctx, {roomID, {v.membershipEventID}, {}}, past)) {
      util::GetLogger(ctx).WithError(err).Error("Failed to QueryStateAfterEvents");
      return jsonerror::InternalServerError();
    }
    events = &past.StateEvents;
  }
  boost::json::array out;
  for (const auto& ev : *events) out.push_back(clientEvent(ev));
  return Resp{200, std::move(out), {}};
}

// Answers a single state event, found by type and state key, under the same access rule as the
// full state. eventFormat chooses between the whole client event and its bare content.
Resp OnIncomingStateTypeRequest(Context ctx, const Device& dev, RoomserverAPI& rsAPI, const std::string& roomID,
                                const std::string& evType, const std::string& stateKey, bool eventFormat) {
  hollowmere::StateKeyTuple wanted{evType, stateKey};
  std::vector<hollowmere::StateKeyTuple> tuples{wanted};
  // viewFor needs the visibility event next to the wanted one. Asking for "m.room.name" thus sends
  // two tuples; asking for the visibility itself sends one, with no duplicate.
  if (wanted != kHistoryVisibility) tuples.push_back(kHistoryVisibility);
  rsapi::QueryLatestEventsAndStateResponse latest;
  if (Error err = rsAPI.QueryLatestEventsAndState(ctx, {roomID, tuples}, latest)) {
    util::GetLogger(ctx).WithError(err).Error("queryAPI.QueryLatestEventsAndState failed");
    return jsonerror::InternalServerError();
  }
  auto view = viewFor(ctx, dev, rsAPI, roomID, latest);
  if (auto* r = std::get_if<Resp>(&view)) return *r;
  const auto& v = std::get<stateView>(view);
  util::GetLogger(ctx)
      .WithField("roomID", roomID)
      .WithField("evType", evType)
      .WithField("stateKey", stateKey)
      .WithField("state_at_event", v.atEvent)
      .Info("Fetching state");

  std::optional<hollowmere::HeaderedEvent> found;
  if (!v.atEvent) {
    // The reply may hold the visibility event as well, so taking the first event could answer with
    // the wrong one; type and state key must both match.
    for (const auto& ev : latest.StateEvents) {
      if (ev.EventRef() && ev.EventRef().Type() == evType && ev.EventRef().StateKeyEquals(stateKey)) {
        found = ev;
        break;
      }
    }
  } else {
    rsapi::QueryStateAfterEventsResponse past;
    if (Error err = rsAPI.QueryStateAfterEvents(ctx, {roomID, {v.membershipEventID}, {wanted}}, past)) {
      util::GetLogger(ctx).WithError(err).Error("Failed to QueryStateAfterEvents");
      return jsonerror::InternalServerError();
    }
    // This query asked for the wanted tuple alone, so the first event is the one; an empty reply
    // leaves found unset and leads to the 404.
    if (!past.StateEvents.empty()) found = past.StateEvents.front();
  }
  if (!found) {
    return jsonerror::Respond(404, "M_NOT_FOUND", fmt::format("Cannot find state event for {}", GoQuote(evType)));
  }
  if (eventFormat) return Resp{200, clientEvent(*found), {}};
  return Resp{200, json::RawJSON(found->EventRef().Content()), {}};
}

// Shows the event only if the caller was joined to the room just before it. It loads the event,
// then the caller's member event from the state after the event's predecessors, and looks for
// "join" there.
Resp GetEvent(http::Request& req, const Device& dev, const std::string& roomID, const std::string& eventID,
              const config::ClientAPI& cfg, RoomserverAPI& rsAPI) {
  // One answer serves both an unknown event and a forbidden one, so that the caller cannot learn
  // from it that an event exists.
  const Resp notFound = jsonerror::Respond(404, "M_NOT_FOUND",
                                           "The event was not found or you do not have permission to read this event");
  rsapi::QueryEventsByIDResponse events;
  // A rejected event is no event of the room to a client.
  if (Error err = rsAPI.QueryEventsByID(req.ctx, {{eventID}, true}, events)) {
    util::GetLogger(req.ctx).WithError(err).Error("queryAPI.QueryEventsByID failed");
    return jsonerror::InternalServerError();
  }
  if (events.Events.empty()) return notFound;
  const hollowmere::HeaderedEvent& requested = events.Events.front();
  const hollowmere::Event& ev = requested.EventRef();

  // The caller's membership just before the event.
  rsapi::QueryStateAfterEventsRequest stateReq;
  stateReq.RoomID = ev.RoomID();
  // The state after the predecessors leaves out the event itself. A caller's own first join is
  // therefore not yet covered by a membership, and asking for it gives the 404.
  stateReq.PrevEventIDs = ev.PrevEventIDs();
  stateReq.StateToFetch = {{"m.room.member", dev.UserID}};
  rsapi::QueryStateAfterEventsResponse state;
  if (Error err = rsAPI.QueryStateAfterEvents(req.ctx, stateReq, state)) {
    util::GetLogger(req.ctx).WithError(err).Error("queryAPI.QueryStateAfterEvents failed");
    return jsonerror::InternalServerError();
  }
  if (!state.RoomExists) {
    util::GetLogger(req.ctx).Errorf("Expected to find room for event {} but failed", eventID);
    return jsonerror::InternalServerError();
  }
  // Without the predecessors the membership at that point cannot be established, so access is
  // refused. A room that is unknown although its event was just loaded is an internal error
  // instead.
  if (!state.PrevEventsExist) return notFound;

  // Stays null for an ordinary device and for an ID that no configured service has; the state key
  // must then equal the caller's user ID.
  const config::ApplicationService* appService = nullptr;
  if (!dev.AppserviceID.empty() && cfg.Derived) {
    for (const auto& as : cfg.Derived->ApplicationServices) {
      if (as.ID == dev.AppserviceID) appService = &as;
    }
  }
  for (const auto& h : state.StateEvents) {
    const hollowmere::Event& member = h.EventRef();
    if (!member || !member.StateKey()) continue;
    bool match = appService ? appService->IsInterestedInUserID(*member.StateKey()) : *member.StateKey() == dev.UserID;
    if (!match) continue;
    auto membership = member.Membership();
    if (!membership.ok()) {
      util::GetLogger(req.ctx).WithError(membership.error()).Error("stateEvent.Membership failed");
      return jsonerror::InternalServerError();
    }
    // Other memberships, such as "invite" or "leave", grant nothing and fall through to the 404.
    if (*membership == "join") return Resp{200, clientEvent(requested), {}};
  }
  return notFound;
}

}  // namespace korvalin::clientapi::routing
