/*
 * Builds a request on the stack for each call, hands it with an empty response to the
 * RoomserverInternalAPI passed in, and reduces the outcome to an Error, an optional, a bool or a
 * Result. Both wrappers that send events assemble a list of InputRoomEvent entries and finish
 * through SendInputRoomEvents, so list order is submission order. GetEvent, GetStateEvent and the
 * ban check log a failed query themselves because their return types cannot carry the error;
 * PopulatePublicRooms logs it and returns it as well.
 */
#include "roomserver/api/wrappers.h"

#include <utility>

#include "util/json.h"

namespace korvalin::roomserver::api {

// Keeps the order of the given events and leaves the state fields of the inputs at their defaults.
// An empty list still results in one call with no inputs.
Error SendEvents(Context ctx, RoomserverInternalAPI& rsAPI, api::Kind kind,
                 const std::vector<hollowmere::HeaderedEvent>& events, const hollowmere::ServerName& sendAsServer,
                 const std::optional<api::TransactionID>& txnID) {
  std::vector<InputRoomEvent> ires;
  ires.reserve(events.size());
  for (const hollowmere::HeaderedEvent& ev : events) {
    InputRoomEvent in;
    in.Kind = kind;
    in.Event = ev;
    // An unset event reference yields an empty auth list instead of being read.
    in.AuthEventIDs = ev.EventRef() ? ev.EventRef().AuthEventIDs() : std::vector<std::string>{};
    in.SendAsServer = sendAsServer;
    in.TransactionID = txnID;
    ires.push_back(std::move(in));
  }
  return SendInputRoomEvents(ctx, rsAPI, std::move(ires));
}

Error SendEventWithState(Context ctx, RoomserverInternalAPI& rsAPI, api::Kind kind, const hollowmere::RespState& state,
                         const hollowmere::HeaderedEvent& event, const std::set<std::string>& haveEventIDs) {
  // The list covers state and auth events, with an event placed after those that authorise it. An
  // error returns here, before any input exists.
  KV_ASSIGN_OR_RETURN(std::vector<hollowmere::Event> outliers, state.Events());

  std::vector<InputRoomEvent> ires;
  for (const hollowmere::Event& outlier : outliers) {
    // Skips only the resubmission: a held event keeps its place in StateEventIDs below. With
    // $create and $member held out of four state events, two outliers are sent but four state IDs
    // are listed.
    if (haveEventIDs.count(outlier.EventID())) continue;
    InputRoomEvent in;
    in.Kind = KindOutlier;
    // Outliers carry no room version of their own here, so they take that of the event they
    // support.
    in.Event = outlier.Headered(event.RoomVersion);
    in.AuthEventIDs = outlier.AuthEventIDs();
    ires.push_back(std::move(in));
  }

  InputRoomEvent in;
  in.Kind = kind;
  in.Event = event;
  in.AuthEventIDs = event.EventRef() ? event.EventRef().AuthEventIDs() : std::vector<std::string>{};
  in.HasState = true;
  in.StateEventIDs.reserve(state.StateEvents.size());
  // Only StateEvents make up the state before the event; events found solely in the auth chain are
  // sent as outliers but not listed here.
  for (const hollowmere::Event& ev : state.StateEvents) in.StateEventIDs.push_back(ev.EventID());
  // Goes last so that the outliers it refers to precede it in the same request.
  ires.push_back(std::move(in));

  return SendInputRoomEvents(ctx, rsAPI, std::move(ires));
}

Error SendInputRoomEvents(Context ctx, RoomserverInternalAPI& rsAPI, std::vector<InputRoomEvent> ires) {
  InputRoomEventsRequest req;
  req.InputRoomEvents = std::move(ires);
  InputRoomEventsResponse res;
  // The call returns nothing, so a failure can be seen only through the response.
  rsAPI.InputRoomEvents(ctx, req, res);
  return res.Err();
}

Error SendInvite(Context ctx, RoomserverInternalAPI& rsAPI, const hollowmere::HeaderedEvent& inviteEvent,
                 std::vector<hollowmere::InviteV2StrippedState> inviteRoomState,
                 const hollowmere::ServerName& sendAsServer, const std::optional<api::TransactionID>& txnID) {
  PerformInviteRequest req;
  req.Event = inviteEvent;
  req.InviteRoomState = std::move(inviteRoomState);
  req.RoomVersion = inviteEvent.RoomVersion;
  req.SendAsServer = sendAsServer;
  req.TransactionID = txnID;
  PerformInviteResponse res;
  // Two kinds of failure are kept apart: a failed call is wrapped with a prefix, while a refusal
  // inside the response is returned without one. The response is read only once the call has
  // succeeded.
  if (Error err = rsAPI.PerformInvite(ctx, req, res)) return Errorf("rsAPI.PerformInvite: {}", err);
  if (res.Error) return res.Error->ToError();
  return {};
}

std::optional<hollowmere::HeaderedEvent> GetEvent(Context ctx, RoomserverInternalAPI& rsAPI,
                                                  const std::string& eventID) {
  QueryEventsByIDRequest req;
  req.EventIDs = {eventID};
  QueryEventsByIDResponse res;
  if (Error err = rsAPI.QueryEventsByID(ctx, req, res)) {
    util::GetLogger(ctx).WithError(err).Error("Failed to QueryEventsByID");
    return std::nullopt;
  }
  // An unknown ID gives zero events. More than one for a single ID is treated as absent too.
  if (res.Events.size() != 1) return std::nullopt;
  return std::move(res.Events.front());
}

std::optional<hollowmere::HeaderedEvent> GetStateEvent(Context ctx, RoomserverInternalAPI& rsAPI,
                                                       const std::string& roomID,
                                                       const hollowmere::StateKeyTuple& tuple) {
  QueryCurrentStateRequest req;
  req.RoomID = roomID;
  req.StateTuples = {tuple};
  QueryCurrentStateResponse res;
  if (Error err = rsAPI.QueryCurrentState(ctx, req, res)) {
    util::GetLogger(ctx).WithError(err).Error("Failed to QueryCurrentState");
    return std::nullopt;
  }
  auto it = res.StateEvents.find(tuple);
  // A successful query without this exact type and state key means there is no such state, so
  // nothing is logged.
  if (it == res.StateEvents.end()) return std::nullopt;
  return std::move(it->second);
}

bool IsServerBannedFromRoom(Context ctx, RoomserverInternalAPI& rsAPI, const std::string& roomID,
                            const hollowmere::ServerName& serverName) {
  QueryServerBannedFromRoomRequest req;
  req.ServerName = serverName;
  req.RoomID = roomID;
  QueryServerBannedFromRoomResponse res;
  if (Error err = rsAPI.QueryServerBannedFromRoom(ctx, req, res)) {
    util::GetLogger(ctx).WithError(err).Error("Failed to QueryServerBannedFromRoom");
    // Fails closed: when the ban cannot be checked, the caller is told the server is banned.
    return true;
  }
  return res.Banned;
}

Result<std::vector<hollowmere::PublicRoom>> PopulatePublicRooms(Context ctx, const std::vector<std::string>& roomIDs,
                                                                RoomserverInternalAPI& rsAPI) {
  QueryBulkStateContentRequest req;
  req.RoomIDs = roomIDs;
  // Needed for the "*" state key of m.room.member below, which asks for the memberships of all
  // users.
  req.AllowWildcards = true;
  req.StateTuples = {
      {"m.room.name", ""},
      {"m.room.canonical_alias", ""},
      {"m.room.topic", ""},
      {"m.room.guest_access", ""},
      {"m.room.history_visibility", ""},
      {"m.room.join_rules", ""},
      {"m.room.avatar", ""},
      {"m.room.member", "*"},
  };
  QueryBulkStateContentResponse res;
  if (Error err = rsAPI.QueryBulkStateContent(ctx, req, res)) {
    util::GetLogger(ctx).WithError(err).Error("QueryBulkStateContent failed");
    return err;
  }

  std::vector<hollowmere::PublicRoom> chunk;
  chunk.reserve(res.Rooms.size());
  // Walks the rooms in the answer, not roomIDs, so the result follows the answer's order and may
  // be shorter than the request.
  for (const auto& [roomID, data] : res.Rooms) {
    hollowmere::PublicRoom pub;
    pub.RoomID = roomID;
    int64_t joinCount = 0;
    std::string joinRule, guestAccess;
    for (const auto& [tuple, contentVal] : data) {
      // Must come before the state key check, since member events are keyed by user ID and would
      // be dropped there.
      if (tuple.EventType == "m.room.member") {
        if (contentVal == "join") ++joinCount;
        continue;
      }
      if (!tuple.StateKey.empty()) continue;
      if (tuple.EventType == "m.room.avatar") {
        pub.AvatarURL = contentVal;
      } else if (tuple.EventType == "m.room.name") {
        pub.Name = contentVal;
      } else if (tuple.EventType == "m.room.topic") {
        pub.Topic = contentVal;
      } else if (tuple.EventType == "m.room.canonical_alias") {
        pub.CanonicalAlias = contentVal;
      } else if (tuple.EventType == "m.room.history_visibility") {
        pub.WorldReadable = contentVal == "world_readable";
      } else if (tuple.EventType == "m.room.join_rules") {
        joinRule = contentVal;
      } else if (tuple.EventType == "m.room.guest_access") {
        guestAccess = contentVal;
      }
    }
    pub.JoinedMembersCount = joinCount;
    // Decided after the loop because the two values may arrive in either order. "public" with
    // "can_join" gives true; "invite" with "can_join", or either value missing, gives false.
    pub.GuestCanJoin = joinRule == "public" && guestAccess == "can_join";
    chunk.push_back(std::move(pub));
  }
  return chunk;
}

}  // namespace korvalin::roomserver::api
