/*
 * Registers one route on the router for each path constant of the room server's internal API and
 * ties it to the interface method that answers it. The function is a plain table with no branches
 * and no state of its own: each row names a path, the shared api object and a pointer to the
 * method. How a request becomes a call to that method is left to httputil::AddInternalAPIRoute.
 * AddRoutes gives a method a route only through a row here.
 */
#include "roomserver/inthttp/server.h"

#include "internal/httputil/internalapi.h"
#include "roomserver/inthttp/routes.h"

namespace korvalin::roomserver::inthttp {

// Path and method are matched by name: kSetRoomAliasPath goes with SetRoomAlias,
// kPerformForgetPath with PerformForget, and so on down the table. Keep that pattern when adding a
// row, since nothing in this function checks the pairing. Every row passes the same api by
// reference, so all these routes answer from one room server.
void AddRoutes(http::Router& router, api::RoomserverInternalAPI& api) {
  using API = api::RoomserverInternalAPI;
  // A pointer to a virtual member function still dispatches on the object, so naming the
  // interface's method here reaches the override of whatever implementation api refers to.
  httputil::AddInternalAPIRoute(router, kSetRoomAliasPath, api, &API::SetRoomAlias);
  httputil::AddInternalAPIRoute(router, kGetRoomIDForAliasPath, api, &API::GetRoomIDForAlias);
  httputil::AddInternalAPIRoute(router, kGetAliasesForRoomIDPath, api, &API::GetAliasesForRoomID);
  httputil::AddInternalAPIRoute(router, kGetCreatorIDForAliasPath, api, &API::GetCreatorIDForAlias);
  httputil::AddInternalAPIRoute(router, kRemoveRoomAliasPath, api, &API::RemoveRoomAlias);
  httputil::AddInternalAPIRoute(router, kInputRoomEventsPath, api, &API::InputRoomEvents);
  httputil::AddInternalAPIRoute(router, kPerformInvitePath, api, &API::PerformInvite);
  httputil::AddInternalAPIRoute(router, kPerformJoinPath, api, &API::PerformJoin);
  httputil::AddInternalAPIRoute(router, kPerformPeekPath, api, &API::PerformPeek);
  httputil::AddInternalAPIRoute(router, kPerformInboundPeekPath, api, &API::PerformInboundPeek);
  httputil::AddInternalAPIRoute(router, kPerformUnpeekPath, api, &API::PerformUnpeek);
  httputil::AddInternalAPIRoute(router, kPerformLeavePath, api, &API::PerformLeave);
  httputil::AddInternalAPIRoute(router, kPerformPublishPath, api, &API::PerformPublish);
  httputil::AddInternalAPIRoute(router, kQueryLatestEventsAndStatePath, api, &API::QueryLatestEventsAndState);
  httputil::AddInternalAPIRoute(router, kQueryStateAfterEventsPath, api, &API::QueryStateAfterEvents);
  httputil::AddInternalAPIRoute(router, kQueryMissingAuthPrevEventsPath, api, &API::QueryMissingAuthPrevEvents);
  httputil::AddInternalAPIRoute(router, kQueryEventsByIDPath, api, &API::QueryEventsByID);
  httputil::AddInternalAPIRoute(router, kQueryPublishedRoomsPath, api, &API::QueryPublishedRooms);
  httputil::AddInternalAPIRoute(router, kQueryMembershipForUserPath, api, &API::QueryMembershipForUser);
  httputil::AddInternalAPIRoute(router, kQueryMembershipsForRoomPath, api, &API::QueryMembershipsForRoom);
  httputil::AddInternalAPIRoute(router, kQueryServerJoinedToRoomPath, api, &API::QueryServerJoinedToRoom);
  httputil::AddInternalAPIRoute(router, kQueryServerAllowedToSeeEventPath, api, &API::QueryServerAllowedToSeeEvent);
  httputil::AddInternalAPIRoute(router, kQueryMissingEventsPath, api, &API::QueryMissingEvents);
  httputil::AddInternalAPIRoute(router, kQueryStateAndAuthChainPath, api, &API::QueryStateAndAuthChain);
  // This row stands among the Query ones, so look for a route by its name rather than by its place
  // in the table.
  httputil::AddInternalAPIRoute(router, kPerformBackfillPath, api, &API::PerformBackfill);
  httputil::AddInternalAPIRoute(router, kQueryRoomVersionCapabilitiesPath, api, &API::QueryRoomVersionCapabilities);
  httputil::AddInternalAPIRoute(router, kQueryRoomVersionForRoomPath, api, &API::QueryRoomVersionForRoom);
  httputil::AddInternalAPIRoute(router, kQueryCurrentStatePath, api, &API::QueryCurrentState);
  httputil::AddInternalAPIRoute(router, kQueryRoomsForUserPath, api, &API::QueryRoomsForUser);
  httputil::AddInternalAPIRoute(router, kQueryBulkStateContentPath, api, &API::QueryBulkStateContent);
  httputil::AddInternalAPIRoute(router, kQuerySharedUsersPath, api, &API::QuerySharedUsers);
  httputil::AddInternalAPIRoute(router, kQueryKnownUsersPath, api, &API::QueryKnownUsers);
  httputil::AddInternalAPIRoute(router, kQueryAuthChainPath, api, &API::QueryAuthChain);
  httputil::AddInternalAPIRoute(router, kQueryServerBannedFromRoomPath, api, &API::QueryServerBannedFromRoom);
  httputil::AddInternalAPIRoute(router, kPerformForgetPath, api, &API::PerformForget);
}

}  // namespace korvalin::roomserver::inthttp
