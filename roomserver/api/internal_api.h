/*
 * Declares the calls as pure virtual methods, grouped into wiring, aliases, input, perform and
 * query. After the wiring, each call takes a Context, a read-only request and a response record
 * that the caller owns and the implementation fills. Failure comes back in one of two ways, as the
 * returned Error or, for the void methods, inside the response, so a caller has to know which form
 * it is using. The federation sender must be set before the first Perform call.
 */
#pragma once
// RoomserverInternalAPI: the one interface through which every other
// component reaches the room server. Calls are made in-process on the
// records; the records' JSON form is how the same calls travel over HTTP.

#include "appservice/api/api.h"
#include "federationsender/api/api.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "roomserver/api/alias.h"
#include "roomserver/api/input.h"
#include "roomserver/api/perform.h"
#include "roomserver/api/query.h"

namespace korvalin::roomserver::api {

// Holds no state and no default behaviour, so a new operation has to be added to each concrete
// implementation, the fake for tests included, before that can be instantiated. Requests and
// responses are passed by reference and must stay alive until the call returns.
class RoomserverInternalAPI {
 public:
  // Lets an implementation be deleted through a pointer to this interface; without a virtual
  // destructor that would be undefined behaviour.
  virtual ~RoomserverInternalAPI() = default;

  // Wiring, once at start after both components exist. The interfaces
  // must outlive the room server. The Perform operations are built when the
  // federation sender arrives and are usable only after that.
  virtual void SetFederationSenderAPI(federationsender::api::FederationSenderInternalAPI* fsAPI) = 0;
  // The pointer carries no ownership. Setting it does not make the Perform operations usable; that
  // depends on the federation sender alone.
  virtual void SetAppserviceAPI(appservice::api::AppServiceQueryAPI* asAPI) = 0;

  // Aliases.
  virtual Error GetAliasesForRoomID(Context ctx, const GetAliasesForRoomIDRequest& req,
                                    GetAliasesForRoomIDResponse& res) = 0;
  // Check the returned Error before reading res. An implementation may fail without touching the
  // record, as the fake for tests does, and its defaults then look like an answer.
  virtual Error GetCreatorIDForAlias(Context ctx, const GetCreatorIDForAliasRequest& req,
                                     GetCreatorIDForAliasResponse& res) = 0;
  virtual Error GetRoomIDForAlias(Context ctx, const GetRoomIDForAliasRequest& req, GetRoomIDForAliasResponse& res) = 0;
  virtual Error RemoveRoomAlias(Context ctx, const RemoveRoomAliasRequest& req, RemoveRoomAliasResponse& res) = 0;
  virtual Error SetRoomAlias(Context ctx, const SetRoomAliasRequest& req, SetRoomAliasResponse& res) = 0;

  // Input: returns when every event is processed; the failure is in res
  // (res.Err()).
  virtual void InputRoomEvents(Context ctx, const InputRoomEventsRequest& req, InputRoomEventsResponse& res) = 0;

  // Perform. Those without an error result report failure in res.Error.
  virtual Error PerformBackfill(Context ctx, const PerformBackfillRequest& req, PerformBackfillResponse& res) = 0;
  virtual Error PerformForget(Context ctx, const PerformForgetRequest& req, PerformForgetResponse& res) = 0;
  virtual Error PerformInboundPeek(Context ctx, const PerformInboundPeekRequest& req,
                                   PerformInboundPeekResponse& res) = 0;
  virtual Error PerformInvite(Context ctx, const PerformInviteRequest& req, PerformInviteResponse& res) = 0;
  // Returns void although PerformInvite before it and PerformLeave after it return an Error. With
  // no return value to test, a forgotten look at res.Error goes unnoticed by the compiler.
  virtual void PerformJoin(Context ctx, const PerformJoinRequest& req, PerformJoinResponse& res) = 0;
  virtual Error PerformLeave(Context ctx, const PerformLeaveRequest& req, PerformLeaveResponse& res) = 0;
  // Peek, publish and unpeek report failure the way PerformJoin does, while PerformInboundPeek
  // returns an Error: the form follows the single operation, not the group.
  virtual void PerformPeek(Context ctx, const PerformPeekRequest& req, PerformPeekResponse& res) = 0;
  virtual void PerformPublish(Context ctx, const PerformPublishRequest& req, PerformPublishResponse& res) = 0;
  virtual void PerformUnpeek(Context ctx, const PerformUnpeekRequest& req, PerformUnpeekResponse& res) = 0;

  // Query.
  virtual Error QueryAuthChain(Context ctx, const QueryAuthChainRequest& req, QueryAuthChainResponse& res) = 0;
  // As in the whole query group, failure is the returned Error, so res has to be read for the
  // answer only.
  virtual Error QueryBulkStateContent(Context ctx, const QueryBulkStateContentRequest& req,
                                      QueryBulkStateContentResponse& res) = 0;
  virtual Error QueryCurrentState(Context ctx, const QueryCurrentStateRequest& req, QueryCurrentStateResponse& res) = 0;
  virtual Error QueryEventsByID(Context ctx, const QueryEventsByIDRequest& req, QueryEventsByIDResponse& res) = 0;
  virtual Error QueryKnownUsers(Context ctx, const QueryKnownUsersRequest& req, QueryKnownUsersResponse& res) = 0;
  virtual Error QueryLatestEventsAndState(Context ctx, const QueryLatestEventsAndStateRequest& req,
                                          QueryLatestEventsAndStateResponse& res) = 0;
  virtual Error QueryMembershipForUser(Context ctx, const QueryMembershipForUserRequest& req,
                                       QueryMembershipForUserResponse& res) = 0;
  virtual Error QueryMembershipsForRoom(Context ctx, const QueryMembershipsForRoomRequest& req,
                                        QueryMembershipsForRoomResponse& res) = 0;
  // Each query has its own request and response pair, so a field added for one leaves the
  // signatures and records of the others alone.
  virtual Error QueryMissingAuthPrevEvents(Context ctx, const QueryMissingAuthPrevEventsRequest& req,
                                           QueryMissingAuthPrevEventsResponse& res) = 0;
  virtual Error QueryMissingEvents(Context ctx, const QueryMissingEventsRequest& req,
                                   QueryMissingEventsResponse& res) = 0;
  virtual Error QueryPublishedRooms(Context ctx, const QueryPublishedRoomsRequest& req,
                                    QueryPublishedRoomsResponse& res) = 0;
  virtual Error QueryRoomVersionCapabilities(Context ctx, const QueryRoomVersionCapabilitiesRequest& req,
                                             QueryRoomVersionCapabilitiesResponse& res) = 0;
  virtual Error QueryRoomVersionForRoom(Context ctx, const QueryRoomVersionForRoomRequest& req,
                                        QueryRoomVersionForRoomResponse& res) = 0;
  virtual Error QueryRoomsForUser(Context ctx, const QueryRoomsForUserRequest& req, QueryRoomsForUserResponse& res) = 0;
  virtual Error QueryServerAllowedToSeeEvent(Context ctx, const QueryServerAllowedToSeeEventRequest& req,
                                             QueryServerAllowedToSeeEventResponse& res) = 0;
  // The answer travels in res and a failure in the Error, so a failed call must not be read as
  // either answer.
  virtual Error QueryServerBannedFromRoom(Context ctx, const QueryServerBannedFromRoomRequest& req,
                                          QueryServerBannedFromRoomResponse& res) = 0;
  virtual Error QueryServerJoinedToRoom(Context ctx, const QueryServerJoinedToRoomRequest& req,
                                        QueryServerJoinedToRoomResponse& res) = 0;
  virtual Error QuerySharedUsers(Context ctx, const QuerySharedUsersRequest& req, QuerySharedUsersResponse& res) = 0;
  virtual Error QueryStateAfterEvents(Context ctx, const QueryStateAfterEventsRequest& req,
                                      QueryStateAfterEventsResponse& res) = 0;
  virtual Error QueryStateAndAuthChain(Context ctx, const QueryStateAndAuthChainRequest& req,
                                       QueryStateAndAuthChainResponse& res) = 0;
};

}  // namespace korvalin::roomserver::api
