// Memberships, servers, room versions and the room directory.

#include <algorithm>
#include <set>

#include "hollowmere/clientevent.h"
#include "hollowmere/roomversion.h"
#include "internal/log.h"
#include "internal/sqlutil/sql.h"
#include "roomserver/internal/helpers/helpers.h"
#include "roomserver/internal/query/query.h"
#include "roomserver/state/state.h"

namespace korvalin::roomserver::query {

namespace {

// The default room version offered for new rooms.
const hollowmere::RoomVersion kDefaultRoomVersion = "6";

// Appends without clearing out first, so events already in the list stay there.
// QueryMembershipsForRoom clears JoinEvents itself where it needs a fresh list.
void AppendClientEvents(const std::vector<types::Event>& events, std::vector<hollowmere::ClientEvent>& out) {
  for (const auto& ev : events) out.push_back(hollowmere::ToClientEvent(ev, hollowmere::FormatAll));
}

// The membership events of the room now: the joins from the membership
// table, or else every membership (invites, leaves and bans too) from the
// current state, since the table keeps no event for an invite.
Result<std::vector<types::Event>> currentMemberships(Context ctx, storage::Database& db, const types::RoomInfo& info,
                                                     bool joinedOnly) {
  // Two lookups are needed on this path: the membership table yields event NIDs, and Events then
  // turns these into the events themselves.
  if (joinedOnly) {
    auto eventNIDs = db.GetMembershipEventNIDsForRoom(ctx, info.RoomNID, true, false);
    if (!eventNIDs.ok()) return Errorf("r.DB.GetMembershipEventNIDsForRoom: {}", eventNIDs.error());
    auto events = db.Events(ctx, *eventNIDs);
    if (!events.ok()) return Errorf("r.DB.Events: {}", events.error());
    return events;
  }
  // A snapshot NID of zero means no current state has been recorded for the room. That is answered
  // with an empty list rather than an error, and before any attempt to load a snapshot.
  if (info.StateSnapshotNID == types::StateSnapshotNID{0}) return std::vector<types::Event>{};
  auto roomState = state::NewStateResolution(db, info);
  auto stateEntries = roomState.LoadStateAtSnapshot(ctx, info.StateSnapshotNID);
  if (!stateEntries.ok()) return Errorf("roomState.LoadStateAtSnapshot: {}", stateEntries.error());
  // The last argument is the same joined-only switch that QueryMembershipsForRoom passes for a
  // member who has left. It is false here because joinedOnly requests have already returned above.
  return helpers::GetMembershipsAtState(ctx, db, *stateEntries, false);
}

}  // namespace

// Looks the user up in the membership table, then loads the event that row points to for its ID
// and membership value. An unknown room is an error here, whereas QueryMembershipsForRoom answers
// it with an empty success.
Error Queryer::QueryMembershipForUser(Context ctx, const api::QueryMembershipForUserRequest& request,
                                      api::QueryMembershipForUserResponse& response) {
  auto info = DB->RoomInfo(ctx, request.RoomID);
  if (!info.ok() && !Is(info.error(), sqlutil::ErrNoRows)) return info.error();
  if (!info.ok()) return Errorf("QueryMembershipForUser: unknown room {}", request.RoomID);

  KV_ASSIGN_OR_RETURN(auto membership, DB->GetMembership(ctx, info->RoomNID, request.UserID));
  // Set before the early return below, so the forgotten flag is reported even when there is no
  // membership event.
  response.IsRoomForgotten = membership.Forgotten;
  // A zero event NID means that no membership event is known for the user. That is a valid answer,
  // not a failure, so EventID and Membership are left untouched.
  if (membership.EventNID == types::EventNID{0}) {
    response.HasBeenInRoom = false;
    return {};
  }
  // The two flags differ for someone who has left: after a join and a leave, HasBeenInRoom is true
  // while IsInRoom is false.
  response.IsInRoom = membership.StillInRoom;
  response.HasBeenInRoom = true;

  KV_ASSIGN_OR_RETURN(auto events, DB->Events(ctx, {membership.EventNID}));
  // Guards the events[0] accesses below: the table named an event, so a result of any size but one
  // is reported as an error.
  if (events.size() != 1) {
    return Errorf("failed to load membership event for event NID {}", static_cast<int64_t>(membership.EventNID));
  }
  response.EventID = events[0].EventID();
  // The value comes from the event itself, so an event whose membership can't be read makes the
  // whole query fail, with the earlier response fields already filled in.
  KV_ASSIGN_OR_RETURN(response.Membership, events[0].Membership());
  return {};
}

// Chooses which view of the member list to return. With no Sender it is the current list; a Sender
// still in the room gets the same list, one who has left gets the list from the time of leaving,
// and one with no membership event gets nothing.
Error Queryer::QueryMembershipsForRoom(Context ctx, const api::QueryMembershipsForRoomRequest& request,
                                       api::QueryMembershipsForRoomResponse& response) {
  auto info = DB->RoomInfo(ctx, request.RoomID);
  if (!info.ok() && !Is(info.error(), sqlutil::ErrNoRows)) return info.error();
  if (!info.ok()) return {};

  // Without a Sender there is no one whose membership could be checked, so HasBeenInRoom and
  // IsRoomForgotten are not written on this path.
  if (request.Sender.empty()) {
    KV_ASSIGN_OR_RETURN(auto events, currentMemberships(ctx, *DB, *info, request.JoinedOnly));
    AppendClientEvents(events, response.JoinEvents);
    return {};
  }

  KV_ASSIGN_OR_RETURN(auto membership, DB->GetMembership(ctx, info->RoomNID, request.Sender));
  response.IsRoomForgotten = membership.Forgotten;
  if (membership.EventNID == types::EventNID{0}) {
    response.HasBeenInRoom = false;
    response.JoinEvents.clear();
    return {};
  }
  response.HasBeenInRoom = true;
  // AppendClientEvents adds to the end of the list, so whatever a reused response still holds has
  // to go first.
  response.JoinEvents.clear();

  std::vector<types::Event> events;
  if (membership.StillInRoom) {
    KV_ASSIGN_OR_RETURN(events, currentMemberships(ctx, *DB, *info, request.JoinedOnly));
  } else {
    // Someone who left sees the members as they were when they left.
    auto stateEntries = helpers::StateBeforeEvent(ctx, *DB, *info, membership.EventNID);
    if (!stateEntries.ok()) {
      LoggerFromContext(ctx)
          .WithField("membership_event_nid", static_cast<int64_t>(membership.EventNID))
          .WithError(stateEntries.error())
          .Error("failed to load state before event");
      return stateEntries.error();
    }
    // JoinedOnly is applied to the historical state too: people who joined after the sender left
    // do not appear, and with the flag set the sender's own leave is dropped as well.
    KV_ASSIGN_OR_RETURN(events, helpers::GetMembershipsAtState(ctx, *DB, *stateEntries, request.JoinedOnly));
  }
  AppendClientEvents(events, response.JoinEvents);
  return {};
}

// Answers for this server with one database check, and for another server by going through the
// joined members' user IDs. ServerNames is filled on the second path alone, so a caller asking
// about the local server must not read it as a list of participants.
Error Queryer::QueryServerJoinedToRoom(Context ctx, const api::QueryServerJoinedToRoomRequest& request,
                                       api::QueryServerJoinedToRoomResponse& response) {
  auto info = DB->RoomInfo(ctx, request.RoomID);
  if (!info.ok() && !Is(info.error(), sqlutil::ErrNoRows)) return Errorf("r.DB.RoomInfo: {}", info.error());
  // A stub counts as not existing. IsInRoom and ServerNames are not written in that case.
  if (!info.ok() || info->IsStub) {
    response.RoomExists = false;
    return {};
  }
  response.RoomExists = true;

  // An empty server name stands for this server.
  if (request.ServerName.empty() || request.ServerName == ServerName) {
    auto inRoom = DB->GetLocalServerInRoom(ctx, info->RoomNID);
    if (!inRoom.ok()) return Errorf("r.DB.GetLocalServerInRoom: {}", inRoom.error());
    response.IsInRoom = *inRoom;
    return {};
  }

  auto eventNIDs = DB->GetMembershipEventNIDsForRoom(ctx, info->RoomNID, true, false);
  if (!eventNIDs.ok()) return Errorf("r.DB.GetMembershipEventNIDsForRoom: {}", eventNIDs.error());
  if (eventNIDs->empty()) return {};
  auto events = DB->Events(ctx, *eventNIDs);
  if (!events.ok()) return Errorf("r.DB.Events: {}", events.error());

  // The set folds many users of one server into a single name and keeps the names in order: @a:x,
  // @b:x and @c:w give w, x.
  std::set<hollowmere::ServerName> servers;
  for (const auto& ev : *events) {
    // StateKey must be tested before it is dereferenced, since an event need not have one.
    if (ev.Type() != "m.room.member" || !ev.StateKey()) continue;
    auto split = hollowmere::SplitID('@', *ev.StateKey());
    // A state key that can't be split into user and server is skipped, so one malformed ID doesn't
    // fail the query for the whole room.
    if (!split.ok()) continue;
    servers.insert(split->server);
    if (split->server == request.ServerName) response.IsInRoom = true;
  }
  response.ServerNames.assign(servers.begin(), servers.end());
  return {};
}

// Finds the room through the event, asks QueryServerJoinedToRoom whether the server is in it now,
// and hands both facts to CheckServerAllowedToSeeEvent for the decision.
Error Queryer::QueryServerAllowedToSeeEvent(Context ctx, const api::QueryServerAllowedToSeeEventRequest& request,
                                            api::QueryServerAllowedToSeeEventResponse& response) {
  KV_ASSIGN_OR_RETURN(auto events, DB->EventsFromIDs(ctx, {request.EventID}));
  // An unknown event is refused without an error. False is written explicitly, so a value left in
  // a reused response can't pass for permission.
  if (events.empty()) {
    response.AllowedToSeeEvent = false;
    return {};
  }
  const std::string roomID = events[0].RoomID();

  api::QueryServerJoinedToRoomResponse inRoom;
  // The request is built by position: server name first, then room ID. Both are strings, so the
  // compiler would not notice a swap.
  if (Error err = QueryServerJoinedToRoom(ctx, {request.ServerName, roomID}, inRoom)) {
    return Errorf("r.Queryer.QueryServerJoinedToRoom: {}", err);
  }
  auto info = DB->RoomInfo(ctx, roomID);
  if (!info.ok() && !Is(info.error(), sqlutil::ErrNoRows)) return info.error();
  if (!info.ok()) return Errorf("QueryServerAllowedToSeeEvent: no room info for room {}", roomID);

  // Present membership is passed as an input, not used as the answer: a server that is in the room
  // now may still be refused an event sent before it joined, depending on the history visibility.
  KV_ASSIGN_OR_RETURN(
      response.AllowedToSeeEvent,
      helpers::CheckServerAllowedToSeeEvent(ctx, *DB, *info, request.EventID, request.ServerName, inRoom.IsInRoom));
  return {};
}

Error Queryer::QueryRoomVersionCapabilities(Context ctx, const api::QueryRoomVersionCapabilitiesRequest& request,
                                            api::QueryRoomVersionCapabilitiesResponse& response) {
  response.DefaultRoomVersion = kDefaultRoomVersion;
  // Cleared so that versions left in a reused response don't survive beside the supported ones.
  response.AvailableRoomVersions.clear();
  for (const auto& [version, desc] : hollowmere::SupportedRoomVersions()) {
    response.AvailableRoomVersions[version] = desc.Stable ? "stable" : "unstable";
  }
  return {};
}

Error Queryer::QueryPublishedRooms(Context ctx, const api::QueryPublishedRoomsRequest& request,
                                   api::QueryPublishedRoomsResponse& response) {
  KV_ASSIGN_OR_RETURN(response.RoomIDs, DB->GetPublishedRooms(ctx));
  return {};
}

Error Queryer::QueryRoomsForUser(Context ctx, const api::QueryRoomsForUserRequest& request,
                                 api::QueryRoomsForUserResponse& response) {
  KV_ASSIGN_OR_RETURN(response.RoomIDs, DB->GetRoomsByMembership(ctx, request.UserID, request.WantMembership));
  return {};
}

Error Queryer::QueryKnownUsers(Context ctx, const api::QueryKnownUsersRequest& request,
                               api::QueryKnownUsersResponse& response) {
  auto users = DB->GetKnownUsers(ctx, request.UserID, request.SearchString, request.Limit);
  // A user never seen in a room knows nobody.
  if (!users.ok() && Is(users.error(), sqlutil::ErrNoRows)) return {};
  if (!users.ok()) return users.error();
  // UserID is the one field filled in; display name and avatar URL are handed back empty.
  for (auto& user : *users) response.Users.push_back(api::FullyQualifiedProfile{std::move(user), "", ""});
  return {};
}

// Collects the rooms the user is joined to, adds IncludeRoomIDs, removes ExcludeRoomIDs and counts
// the joined users of what remains.
Error Queryer::QuerySharedUsers(Context ctx, const api::QuerySharedUsersRequest& request,
                                api::QuerySharedUsersResponse& response) {
  KV_ASSIGN_OR_RETURN(auto roomIDs, DB->GetRoomsByMembership(ctx, request.UserID, "join"));
  roomIDs.insert(roomIDs.end(), request.IncludeRoomIDs.begin(), request.IncludeRoomIDs.end());
  std::set<std::string> exclude(request.ExcludeRoomIDs.begin(), request.ExcludeRoomIDs.end());
  // Exclusion runs after the additions, so it wins over inclusion. Rooms a and b, with c and a
  // included and a excluded, go from a, b, c, a to b, c: both copies of a are removed.
  std::erase_if(roomIDs, [&](const std::string& id) { return exclude.contains(id); });

  KV_ASSIGN_OR_RETURN(response.UserIDsToCount, DB->JoinedUsersSetInRooms(ctx, roomIDs));
  return {};
}

Error Queryer::QueryServerBannedFromRoom(Context ctx, const api::QueryServerBannedFromRoomRequest& request,
                                         api::QueryServerBannedFromRoomResponse& response) {
  // ServerACLs may be null. That gives an error rather than Banned = false, so a caller can tell
  // "not banned" from "can't know".
  if (ServerACLs == nullptr) return NewError("no server ACL tracking");
  response.Banned = ServerACLs->IsServerBannedFromRoom(request.ServerName, request.RoomID);
  return {};
}

}  // namespace korvalin::roomserver::query
