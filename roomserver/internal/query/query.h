#pragma once
// The room server's read-only queries: rooms, their state and events,
// memberships, servers and room versions. Each operation answers the query
// of the same name of RoomserverInternalAPI.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hollowmere/event.h"
#include "hollowmere/identifiers.h"
#include "internal/caching/caching.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "roomserver/acls/acls.h"
#include "roomserver/api/query.h"
#include "roomserver/storage/storage.h"
#include "roomserver/types/types.h"

namespace korvalin::roomserver::query {

// The stored events among the IDs (the database's EventsFromIDs).
using getEventsFunc =
    std::function<Result<std::vector<types::Event>>(Context ctx, const std::vector<std::string>& eventIDs)>;

// The events of the auth chain of the given events, the events themselves
// included, in no particular order. IDs that are not stored drop out. One
// fetch per round of the breadth-first walk.
Result<std::vector<hollowmere::Event>> GetAuthChain(Context ctx, const getEventsFunc& fn,
                                                    const std::vector<std::string>& authEventIDs);

// Holds no mutable state of its own: any number of queries run at once.
// The database, caches and ACL tracker are borrowed and must outlive it.
class Queryer {
 public:
  storage::Database* DB = nullptr;
  // Only the room-version entries are used.
  std::shared_ptr<caching::RoomServerCaches> Cache;
  hollowmere::ServerName ServerName;
  // May be absent.
  acls::ServerACLs* ServerACLs = nullptr;

  // Room state and events.
  Error QueryLatestEventsAndState(Context ctx, const api::QueryLatestEventsAndStateRequest& request,
                                  api::QueryLatestEventsAndStateResponse& response);
  Error QueryStateAfterEvents(Context ctx, const api::QueryStateAfterEventsRequest& request,
                              api::QueryStateAfterEventsResponse& response);
  Error QueryMissingAuthPrevEvents(Context ctx, const api::QueryMissingAuthPrevEventsRequest& request,
                                   api::QueryMissingAuthPrevEventsResponse& response);
  Error QueryEventsByID(Context ctx, const api::QueryEventsByIDRequest& request,
                        api::QueryEventsByIDResponse& response);
  Error QueryMissingEvents(Context ctx, const api::QueryMissingEventsRequest& request,
                           api::QueryMissingEventsResponse& response);
  Error QueryStateAndAuthChain(Context ctx, const api::QueryStateAndAuthChainRequest& request,
                               api::QueryStateAndAuthChainResponse& response);
  Error QueryCurrentState(Context ctx, const api::QueryCurrentStateRequest& request,
                          api::QueryCurrentStateResponse& response);
  Error QueryBulkStateContent(Context ctx, const api::QueryBulkStateContentRequest& request,
                              api::QueryBulkStateContentResponse& response);
  Error QueryAuthChain(Context ctx, const api::QueryAuthChainRequest& request, api::QueryAuthChainResponse& response);
  Error QueryRoomVersionForRoom(Context ctx, const api::QueryRoomVersionForRoomRequest& request,
                                api::QueryRoomVersionForRoomResponse& response);

  // Memberships, servers and room versions.
  Error QueryMembershipForUser(Context ctx, const api::QueryMembershipForUserRequest& request,
                               api::QueryMembershipForUserResponse& response);
  Error QueryMembershipsForRoom(Context ctx, const api::QueryMembershipsForRoomRequest& request,
                                api::QueryMembershipsForRoomResponse& response);
  Error QueryServerJoinedToRoom(Context ctx, const api::QueryServerJoinedToRoomRequest& request,
                                api::QueryServerJoinedToRoomResponse& response);
  Error QueryServerAllowedToSeeEvent(Context ctx, const api::QueryServerAllowedToSeeEventRequest& request,
                                     api::QueryServerAllowedToSeeEventResponse& response);
  Error QueryRoomVersionCapabilities(Context ctx, const api::QueryRoomVersionCapabilitiesRequest& request,
                                     api::QueryRoomVersionCapabilitiesResponse& response);
  Error QueryPublishedRooms(Context ctx, const api::QueryPublishedRoomsRequest& request,
                            api::QueryPublishedRoomsResponse& response);
  Error QueryRoomsForUser(Context ctx, const api::QueryRoomsForUserRequest& request,
                          api::QueryRoomsForUserResponse& response);
  Error QueryKnownUsers(Context ctx, const api::QueryKnownUsersRequest& request,
                        api::QueryKnownUsersResponse& response);
  Error QuerySharedUsers(Context ctx, const api::QuerySharedUsersRequest& request,
                         api::QuerySharedUsersResponse& response);
  Error QueryServerBannedFromRoom(Context ctx, const api::QueryServerBannedFromRoomRequest& request,
                                  api::QueryServerBannedFromRoomResponse& response);

 private:
  // The room's version, through the cache, on a context of its own.
  Result<hollowmere::RoomVersion> roomVersion(const std::string& roomID);
  // The state events after the events; empty when one of them is missing.
  Result<std::vector<hollowmere::Event>> loadStateAtEventIDs(Context ctx, const types::RoomInfo& info,
                                                             const std::vector<std::string>& eventIDs);
  getEventsFunc eventsFromIDs();
};

}  // namespace korvalin::roomserver::query
