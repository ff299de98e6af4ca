/*
 * Gives the operations of the internal API their HTTP paths as compile-time constants, one per
 * operation. A path is a contract between two processes, so a change must reach caller and room
 * server together, or requests go to a route that is not registered. The expected strings are
 * repeated in inthttp_test.cpp and have to be changed with these.
 */
#pragma once
// The room server's internal API routes, appended to its connect address;
// the call puts "/api/" in front of the path.

namespace korvalin::roomserver::inthttp {

// Being inline, these constants can sit in a header included by several source files and still be
// one object each. The literals they point to last for the whole program.
inline constexpr const char* kSetRoomAliasPath = "/roomserver/setRoomAlias";
// This path and the next two begin with a capital "G", unlike the others. URL paths are
// case-sensitive, so evening out the spelling would make a different route.
inline constexpr const char* kGetRoomIDForAliasPath = "/roomserver/GetRoomIDForAlias";
inline constexpr const char* kGetAliasesForRoomIDPath = "/roomserver/GetAliasesForRoomID";
inline constexpr const char* kGetCreatorIDForAliasPath = "/roomserver/GetCreatorIDForAlias";
inline constexpr const char* kRemoveRoomAliasPath = "/roomserver/removeRoomAlias";
inline constexpr const char* kInputRoomEventsPath = "/roomserver/inputRoomEvents";
inline constexpr const char* kPerformInvitePath = "/roomserver/performInvite";
inline constexpr const char* kPerformJoinPath = "/roomserver/performJoin";
inline constexpr const char* kPerformPeekPath = "/roomserver/performPeek";
inline constexpr const char* kPerformInboundPeekPath = "/roomserver/performInboundPeek";
inline constexpr const char* kPerformUnpeekPath = "/roomserver/performUnpeek";
inline constexpr const char* kPerformLeavePath = "/roomserver/performLeave";
inline constexpr const char* kPerformPublishPath = "/roomserver/performPublish";
inline constexpr const char* kQueryLatestEventsAndStatePath = "/roomserver/queryLatestEventsAndState";
inline constexpr const char* kQueryStateAfterEventsPath = "/roomserver/queryStateAfterEvents";
inline constexpr const char* kQueryMissingAuthPrevEventsPath = "/roomserver/queryMissingAuthPrevEvents";
// As an example, the request target for this one is the connect address followed by
// /api/roomserver/queryEventsByID.
inline constexpr const char* kQueryEventsByIDPath = "/roomserver/queryEventsByID";
inline constexpr const char* kQueryPublishedRoomsPath = "/roomserver/queryPublishedRooms";
inline constexpr const char* kQueryMembershipForUserPath = "/roomserver/queryMembershipForUser";
inline constexpr const char* kQueryMembershipsForRoomPath = "/roomserver/queryMembershipsForRoom";
// The trailing "Path" is part of the string that travels, not a slip to tidy on one side alone.
inline constexpr const char* kQueryServerJoinedToRoomPath = "/roomserver/queryServerJoinedToRoomPath";
inline constexpr const char* kQueryServerAllowedToSeeEventPath = "/roomserver/queryServerAllowedToSeeEvent";
inline constexpr const char* kQueryMissingEventsPath = "/roomserver/queryMissingEvents";
inline constexpr const char* kQueryStateAndAuthChainPath = "/roomserver/queryStateAndAuthChain";
inline constexpr const char* kPerformBackfillPath = "/roomserver/performBackfill";
inline constexpr const char* kQueryRoomVersionCapabilitiesPath = "/roomserver/queryRoomVersionCapabilities";
inline constexpr const char* kQueryRoomVersionForRoomPath = "/roomserver/queryRoomVersionForRoom";
inline constexpr const char* kQueryCurrentStatePath = "/roomserver/queryCurrentState";
inline constexpr const char* kQueryRoomsForUserPath = "/roomserver/queryRoomsForUser";
inline constexpr const char* kQueryBulkStateContentPath = "/roomserver/queryBulkStateContent";
inline constexpr const char* kQuerySharedUsersPath = "/roomserver/querySharedUsers";
inline constexpr const char* kQueryKnownUsersPath = "/roomserver/queryKnownUsers";
inline constexpr const char* kQueryAuthChainPath = "/roomserver/queryAuthChain";
inline constexpr const char* kQueryServerBannedFromRoomPath = "/roomserver/queryServerBannedFromRoom";
inline constexpr const char* kPerformForgetPath = "/roomserver/performForget";

}  // namespace korvalin::roomserver::inthttp
