/*
 * Gives each operation of RoomserverInternalAPI a body, so that a test can derive a class,
 * override just the operations it needs and pass it on as the interface. Calls are dispatched
 * virtually: an overridden operation runs the test's body, any other lands here. Operations that
 * return an Error return one fixed message, the void ones return at once, and in both cases res
 * stays as the caller passed it. There are no data members, so no call affects a later one and no
 * order of calls is needed.
 */
#pragma once
// A room server whose every operation fails (or does nothing, for those
// without an error result). Tests derive from it and override the
// operations their code calls.

#include "internal/errors.h"
#include "roomserver/api/internal_api.h"

namespace korvalin::roomserver::api::testing {

// Overriding each pure virtual operation is what makes the class instantiable; an operation added
// to the interface needs a body here too, or tests that do not override it stop compiling. Write
// override in derived classes: a method with a slightly different parameter list would only hide
// the one here, and calls through the interface would still get the failure.
class FakeRoomserverAPI : public RoomserverInternalAPI {
 public:
  // The pointer is dropped, so a test may pass null. Nothing is built from it either: the Perform
  // operations behave the same before and after this call.
  void SetFederationSenderAPI(federationsender::api::FederationSenderInternalAPI* fsAPI) override {}
  // A derived class that needs the service has to override this and keep the pointer itself.
  void SetAppserviceAPI(appservice::api::AppServiceQueryAPI* asAPI) override {}
  // A caller that reads res without checking the Error sees what it put there itself, for a fresh
  // record the defaults, and could take that for an empty answer.
  Error GetAliasesForRoomID(Context ctx, const GetAliasesForRoomIDRequest& req,
                            GetAliasesForRoomIDResponse& res) override {
    // The text is the same in every failing operation and does not say which one was reached, so a
    // test that stops on it has to be traced from the calling code.
    return NewError("fake room server: not implemented");
  }
  Error GetCreatorIDForAlias(Context ctx, const GetCreatorIDForAliasRequest& req,
                             GetCreatorIDForAliasResponse& res) override {
    return NewError("fake room server: not implemented");
  }
  Error GetRoomIDForAlias(Context ctx, const GetRoomIDForAliasRequest& req, GetRoomIDForAliasResponse& res) override {
    return NewError("fake room server: not implemented");
  }
  Error RemoveRoomAlias(Context ctx, const RemoveRoomAliasRequest& req, RemoveRoomAliasResponse& res) override {
    return NewError("fake room server: not implemented");
  }
  Error SetRoomAlias(Context ctx, const SetRoomAliasRequest& req, SetRoomAliasResponse& res) override {
    return NewError("fake room server: not implemented");
  }
  // With a fresh response ErrMsg stays empty, which stands for success: the calling code believes
  // its events were processed although they were dropped. A test that checks what was sent, or
  // wants a refusal, must override this and record req.InputRoomEvents or set ErrMsg and
  // NotAllowed.
  void InputRoomEvents(Context ctx, const InputRoomEventsRequest& req, InputRoomEventsResponse& res) override {}
  Error PerformBackfill(Context ctx, const PerformBackfillRequest& req, PerformBackfillResponse& res) override {
    return NewError("fake room server: not implemented");
  }
  Error PerformForget(Context ctx, const PerformForgetRequest& req, PerformForgetResponse& res) override {
    return NewError("fake room server: not implemented");
  }
  Error PerformInboundPeek(Context ctx, const PerformInboundPeekRequest& req,
                           PerformInboundPeekResponse& res) override {
    return NewError("fake room server: not implemented");
  }
  Error PerformInvite(Context ctx, const PerformInviteRequest& req, PerformInviteResponse& res) override {
    return NewError("fake room server: not implemented");
  }
  // Unlike PerformInvite and PerformLeave this signals no failure, since res.Error keeps the value
  // the caller passed in. A test whose code goes on to use the result of a join must fill res in
  // its own override.
  void PerformJoin(Context ctx, const PerformJoinRequest& req, PerformJoinResponse& res) override {}
  Error PerformLeave(Context ctx, const PerformLeaveRequest& req, PerformLeaveResponse& res) override {
    return NewError("fake room server: not implemented");
  }
  void PerformPeek(Context ctx, const PerformPeekRequest& req, PerformPeekResponse& res) override {}
  void PerformPublish(Context ctx, const PerformPublishRequest& req, PerformPublishResponse& res) override {}
  void PerformUnpeek(Context ctx, const PerformUnpeekRequest& req, PerformUnpeekResponse& res) override {}
  // From here on each operation is a query with an Error result, so code that reads room data
  // through the fake gets an error from its first query unless the test answers it.
  Error QueryAuthChain(Context ctx, const QueryAuthChainRequest& req, QueryAuthChainResponse& res) override {
    return NewError("fake room server: not implemented");
  }
  Error QueryBulkStateContent(Context ctx, const QueryBulkStateContentRequest& req,
                              QueryBulkStateContentResponse& res) override {
    return NewError("fake room server: not implemented");
  }
  Error QueryCurrentState(Context ctx, const QueryCurrentStateRequest& req, QueryCurrentStateResponse& res) override {
    return NewError("fake room server: not implemented");
  }
  Error QueryEventsByID(Context ctx, const QueryEventsByIDRequest& req, QueryEventsByIDResponse& res) override {
    return NewError("fake room server: not implemented");
  }
  Error QueryKnownUsers(Context ctx, const QueryKnownUsersRequest& req, QueryKnownUsersResponse& res) override {
    return NewError("fake room server: not implemented");
  }
  Error QueryLatestEventsAndState(Context ctx, const QueryLatestEventsAndStateRequest& req,
                                  QueryLatestEventsAndStateResponse& res) override {
    return NewError("fake room server: not implemented");
  }
  Error QueryMembershipForUser(Context ctx, const QueryMembershipForUserRequest& req,
                               QueryMembershipForUserResponse& res) override {
    return NewError("fake room server: not implemented");
  }
  Error QueryMembershipsForRoom(Context ctx, const QueryMembershipsForRoomRequest& req,
                                QueryMembershipsForRoomResponse& res) override {
    return NewError("fake room server: not implemented");
  }
  Error QueryMissingAuthPrevEvents(Context ctx, const QueryMissingAuthPrevEventsRequest& req,
                                   QueryMissingAuthPrevEventsResponse& res) override {
    return NewError("fake room server: not implemented");
  }
  Error QueryMissingEvents(Context ctx, const QueryMissingEventsRequest& req,
                           QueryMissingEventsResponse& res) override {
    return NewError("fake room server: not implemented");
  }
  Error QueryPublishedRooms(Context ctx, const QueryPublishedRoomsRequest& req,
                            QueryPublishedRoomsResponse& res) override {
    return NewError("fake room server: not implemented");
  }
  Error QueryRoomVersionCapabilities(Context ctx, const QueryRoomVersionCapabilitiesRequest& req,
                                     QueryRoomVersionCapabilitiesResponse& res) override {
    return NewError("fake room server: not implemented");
  }
  Error QueryRoomVersionForRoom(Context ctx, const QueryRoomVersionForRoomRequest& req,
                                QueryRoomVersionForRoomResponse& res) override {
    return NewError("fake room server: not implemented");
  }
  Error QueryRoomsForUser(Context ctx, const QueryRoomsForUserRequest& req, QueryRoomsForUserResponse& res) override {
    return NewError("fake room server: not implemented");
  }
  Error QueryServerAllowedToSeeEvent(Context ctx, const QueryServerAllowedToSeeEventRequest& req,
                                     QueryServerAllowedToSeeEventResponse& res) override {
    return NewError("fake room server: not implemented");
  }
  // The error is neither a yes nor a no, so the calling code takes its error path. To test either
  // answer, override this, fill res and return a nil Error.
  Error QueryServerBannedFromRoom(Context ctx, const QueryServerBannedFromRoomRequest& req,
                                  QueryServerBannedFromRoomResponse& res) override {
    return NewError("fake room server: not implemented");
  }
  Error QueryServerJoinedToRoom(Context ctx, const QueryServerJoinedToRoomRequest& req,
                                QueryServerJoinedToRoomResponse& res) override {
    return NewError("fake room server: not implemented");
  }
  Error QuerySharedUsers(Context ctx, const QuerySharedUsersRequest& req, QuerySharedUsersResponse& res) override {
    return NewError("fake room server: not implemented");
  }
  Error QueryStateAfterEvents(Context ctx, const QueryStateAfterEventsRequest& req,
                              QueryStateAfterEventsResponse& res) override {
    return NewError("fake room server: not implemented");
  }
  // No operation here calls another. Overriding QueryStateAfterEvents or QueryAuthChain therefore
  // does not make this one answer; it needs its own override.
  Error QueryStateAndAuthChain(Context ctx, const QueryStateAndAuthChainRequest& req,
                               QueryStateAndAuthChainResponse& res) override {
    return NewError("fake room server: not implemented");
  }
};

}  // namespace korvalin::roomserver::api::testing
