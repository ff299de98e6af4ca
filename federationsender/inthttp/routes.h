/*
 * Names the path of each federation sender call as a string constant, which AddRoutes pairs with
 * its handler. The text is what a request is matched against, so a caller has to use exactly the
 * same path.
 */
#pragma once
// The federation sender's internal API routes, appended to its connect
// address.

namespace korvalin::federationsender::inthttp {

// Declared inline constexpr, the constants can be included in many source files and still have one
// definition.
inline constexpr const char* kPerformLeavePath = "/federationsender/performLeaveRequest";
inline constexpr const char* kPerformInvitePath = "/federationsender/performInviteRequest";
inline constexpr const char* kPerformOutboundPeekPath = "/federationsender/performOutboundPeekRequest";
inline constexpr const char* kPerformServersAlivePath = "/federationsender/performServersAlive";
inline constexpr const char* kQueryJoinedHostServerNamesInRoomPath =
    "/federationsender/queryJoinedHostServerNamesInRoom";
inline constexpr const char* kPerformJoinPath = "/federationsender/performJoinRequest";
inline constexpr const char* kPerformDirectoryLookupPath = "/federationsender/performDirectoryLookup";
inline constexpr const char* kPerformBroadcastEDUPath = "/federationsender/performBroadcastEDU";
// Paths with a client segment are served through addProxy, whose answer envelope can carry a
// failure in Err. The others, kQueryServerKeysPath further down among them, go to
// AddInternalAPIRoute, so moving a call between the two groups changes more than its path.
inline constexpr const char* kGetUserDevicesPath = "/federationsender/client/getUserDevices";
inline constexpr const char* kClaimKeysPath = "/federationsender/client/claimKeys";
inline constexpr const char* kQueryKeysPath = "/federationsender/client/queryKeys";
inline constexpr const char* kBackfillPath = "/federationsender/client/backfill";
inline constexpr const char* kLookupStatePath = "/federationsender/client/lookupState";
inline constexpr const char* kLookupStateIDsPath = "/federationsender/client/lookupStateIDs";
inline constexpr const char* kGetEventPath = "/federationsender/client/getEvent";
inline constexpr const char* kQueryServerKeysPath = "/federationsender/queryServerKeys";
inline constexpr const char* kLookupServerKeysPath = "/federationsender/client/lookupServerKeys";
inline constexpr const char* kMSC2836EventRelationshipsPath = "/federationsender/client/msc2836eventRelationships";
inline constexpr const char* kMSC2946SpacesPath = "/federationsender/client/msc2946spacesSummary";

}  // namespace korvalin::federationsender::inthttp
