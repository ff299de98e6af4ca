/*
 * Implements the room server's internal API for other processes by sending each operation as an
 * HTTP request to its own route. Nearly all methods only pick a route and a span name and hand
 * their request and response to Call, which adds the base URL. Operations that return an Error
 * pass on the one from the call, while those returning void write the failure into the response.
 * Room versions are the one answer kept locally, in a cache shared with the caller. The HTTP
 * client and the cache are borrowed and must outlive the object.
 */
#include "roomserver/inthttp/client.h"

#include "internal/httputil/internalapi.h"
#include "roomserver/inthttp/routes.h"

namespace korvalin::roomserver::inthttp {

namespace {

// The failure a Perform operation reports when the call itself failed.
api::PerformError communicationError(const Error& err) {
  // Puts the cause after a fixed prefix and leaves both numeric fields zero. A call that fails
  // with "timeout" is reported as "failed to communicate with roomserver: timeout".
  return api::PerformError{"failed to communicate with roomserver: " + err.Message(), 0, api::PerformErrorCode{0}};
}

// Its own members are not changed after construction, so whether calls may overlap depends on the
// HTTP client and the cache it is given.
class httpRoomserverInternalAPI final : public api::RoomserverInternalAPI {
 public:
  // The cache comes in by reference and is kept as a pointer, so that pointer is not null.
  httpRoomserverInternalAPI(std::string roomserverURL, http::Client& httpClient, caching::RoomServerCaches& cache)
      : roomserverURL_(std::move(roomserverURL)), httpClient_(httpClient), cache_(&cache) {}

  // Wired in the room server's own process.
  void SetFederationSenderAPI(federationsender::api::FederationSenderInternalAPI*) override {}
  // Has no effect on a client: the argument is dropped, and calling it changes nothing in the room
  // server.
  void SetAppserviceAPI(appservice::api::AppServiceQueryAPI*) override {}

  // The pattern for the forwarding methods below. Route and span name must both belong to the
  // operation: they are plain strings, so a route copied from another method would still compile
  // and send the request to the wrong place. The request and response types are deduced from the
  // arguments.
  Error SetRoomAlias(Context ctx, const api::SetRoomAliasRequest& req, api::SetRoomAliasResponse& res) override {
    return Call(ctx, kSetRoomAliasPath, "SetRoomAlias", req, res);
  }
  Error GetRoomIDForAlias(Context ctx, const api::GetRoomIDForAliasRequest& req,
                          api::GetRoomIDForAliasResponse& res) override {
    return Call(ctx, kGetRoomIDForAliasPath, "GetRoomIDForAlias", req, res);
  }
  Error GetAliasesForRoomID(Context ctx, const api::GetAliasesForRoomIDRequest& req,
                            api::GetAliasesForRoomIDResponse& res) override {
    return Call(ctx, kGetAliasesForRoomIDPath, "GetAliasesForRoomID", req, res);
  }
  Error GetCreatorIDForAlias(Context ctx, const api::GetCreatorIDForAliasRequest& req,
                             api::GetCreatorIDForAliasResponse& res) override {
    return Call(ctx, kGetCreatorIDForAliasPath, "GetCreatorIDForAlias", req, res);
  }
  Error RemoveRoomAlias(Context ctx, const api::RemoveRoomAliasRequest& req,
                        api::RemoveRoomAliasResponse& res) override {
    return Call(ctx, kRemoveRoomAliasPath, "RemoveRoomAlias", req, res);
  }
  // There is no return value to carry a failure, so it goes into ErrMsg, which is set after the
  // call and so replaces anything the call left there. When the call succeeds, the response stays
  // as the call filled it.
  void InputRoomEvents(Context ctx, const api::InputRoomEventsRequest& req,
                       api::InputRoomEventsResponse& res) override {
    if (Error err = Call(ctx, kInputRoomEventsPath, "InputRoomEvents", req, res)) res.ErrMsg = err.Message();
  }
  // Returns the error of the call unchanged, without the prefix that PerformJoin and the other
  // void operations add.
  Error PerformInvite(Context ctx, const api::PerformInviteRequest& req, api::PerformInviteResponse& res) override {
    return Call(ctx, kPerformInvitePath, "PerformInvite", req, res);
  }
  // A caller has only res.Error to look at. It is overwritten just when the call fails, so an
  // error that the room server itself put in the response is kept.
  void PerformJoin(Context ctx, const api::PerformJoinRequest& req, api::PerformJoinResponse& res) override {
    if (Error err = Call(ctx, kPerformJoinPath, "PerformJoin", req, res)) res.Error = communicationError(err);
  }
  void PerformPeek(Context ctx, const api::PerformPeekRequest& req, api::PerformPeekResponse& res) override {
    if (Error err = Call(ctx, kPerformPeekPath, "PerformPeek", req, res)) res.Error = communicationError(err);
  }
  // Unlike PerformPeek, this one returns its Error, so a failed call leaves no trace in res.Error.
  Error PerformInboundPeek(Context ctx, const api::PerformInboundPeekRequest& req,
                           api::PerformInboundPeekResponse& res) override {
    return Call(ctx, kPerformInboundPeekPath, "PerformInboundPeek", req, res);
  }
  // Follows PerformJoin: a failed call is turned into a PerformError in the response.
  void PerformUnpeek(Context ctx, const api::PerformUnpeekRequest& req, api::PerformUnpeekResponse& res) override {
    if (Error err = Call(ctx, kPerformUnpeekPath, "PerformUnpeek", req, res)) res.Error = communicationError(err);
  }
  // The caller must check the returned Error, since a failed call is not written into the response
  // here.
  Error PerformLeave(Context ctx, const api::PerformLeaveRequest& req, api::PerformLeaveResponse& res) override {
    return Call(ctx, kPerformLeavePath, "PerformLeave", req, res);
  }
  // The last of the four Perform operations that return void and report a failed call through
  // res.Error. The others are join, peek and unpeek.
  void PerformPublish(Context ctx, const api::PerformPublishRequest& req, api::PerformPublishResponse& res) override {
    if (Error err = Call(ctx, kPerformPublishPath, "PerformPublish", req, res)) res.Error = communicationError(err);
  }
  // The queries return the Error of the call. The response should be read only when there is none,
  // because nothing here clears or completes it after a failure.
  Error QueryLatestEventsAndState(Context ctx, const api::QueryLatestEventsAndStateRequest& req,
                                  api::QueryLatestEventsAndStateResponse& res) override {
    return Call(ctx, kQueryLatestEventsAndStatePath, "QueryLatestEventsAndState", req, res);
  }
  Error QueryStateAfterEvents(Context ctx, const api::QueryStateAfterEventsRequest& req,
                              api::QueryStateAfterEventsResponse& res) override {
    return Call(ctx, kQueryStateAfterEventsPath, "QueryStateAfterEvents", req, res);
  }
  Error QueryMissingAuthPrevEvents(Context ctx, const api::QueryMissingAuthPrevEventsRequest& req,
                                   api::QueryMissingAuthPrevEventsResponse& res) override {
    return Call(ctx, kQueryMissingAuthPrevEventsPath, "QueryMissingAuthPrevEvents", req, res);
  }
  Error QueryEventsByID(Context ctx, const api::QueryEventsByIDRequest& req,
                        api::QueryEventsByIDResponse& res) override {
    return Call(ctx, kQueryEventsByIDPath, "QueryEventsByID", req, res);
  }
  Error QueryPublishedRooms(Context ctx, const api::QueryPublishedRoomsRequest& req,
                            api::QueryPublishedRoomsResponse& res) override {
    return Call(ctx, kQueryPublishedRoomsPath, "QueryPublishedRooms", req, res);
  }
  Error QueryMembershipForUser(Context ctx, const api::QueryMembershipForUserRequest& req,
                               api::QueryMembershipForUserResponse& res) override {
    return Call(ctx, kQueryMembershipForUserPath, "QueryMembershipForUser", req, res);
  }
  Error QueryMembershipsForRoom(Context ctx, const api::QueryMembershipsForRoomRequest& req,
                                api::QueryMembershipsForRoomResponse& res) override {
    return Call(ctx, kQueryMembershipsForRoomPath, "QueryMembershipsForRoom", req, res);
  }
  Error QueryServerJoinedToRoom(Context ctx, const api::QueryServerJoinedToRoomRequest& req,
                                api::QueryServerJoinedToRoomResponse& res) override {
    return Call(ctx, kQueryServerJoinedToRoomPath, "QueryServerJoinedToRoom", req, res);
  }
  Error QueryServerAllowedToSeeEvent(Context ctx, const api::QueryServerAllowedToSeeEventRequest& req,
                                     api::QueryServerAllowedToSeeEventResponse& res) override {
    return Call(ctx, kQueryServerAllowedToSeeEventPath, "QueryServerAllowedToSeeEvent", req, res);
  }
  Error QueryMissingEvents(Context ctx, const api::QueryMissingEventsRequest& req,
                           api::QueryMissingEventsResponse& res) override {
    return Call(ctx, kQueryMissingEventsPath, "QueryMissingEvents", req, res);
  }
  Error QueryStateAndAuthChain(Context ctx, const api::QueryStateAndAuthChainRequest& req,
                               api::QueryStateAndAuthChainResponse& res) override {
    return Call(ctx, kQueryStateAndAuthChainPath, "QueryStateAndAuthChain", req, res);
  }
  // Despite the Perform name, it reports like the queries, through the returned Error.
  Error PerformBackfill(Context ctx, const api::PerformBackfillRequest& req,
                        api::PerformBackfillResponse& res) override {
    return Call(ctx, kPerformBackfillPath, "PerformBackfill", req, res);
  }
  // Sends a request on each call, since only the versions of single rooms are cached.
  Error QueryRoomVersionCapabilities(Context ctx, const api::QueryRoomVersionCapabilitiesRequest& req,
                                     api::QueryRoomVersionCapabilitiesResponse& res) override {
    return Call(ctx, kQueryRoomVersionCapabilitiesPath, "QueryRoomVersionCapabilities", req, res);
  }
  // Looks in the cache, then asks the room server, then stores the answer. The first query for a
  // room of version "6" sends a request and caches "6"; the next one returns it without any HTTP
  // traffic, for as long as the cache holds the entry.
  Error QueryRoomVersionForRoom(Context ctx, const api::QueryRoomVersionForRoomRequest& req,
                                api::QueryRoomVersionForRoomResponse& res) override {
    // A room's version never changes: a cached one spares the request.
    if (auto version = cache_->GetRoomVersion(req.RoomID)) {
      // The version is the only field set on this path, so a field added to the response later
      // would have to be filled here too.
      res.RoomVersion = *version;
      return Error();
    }
    // Leaves on failure before the store below, so a version that was never received does not get
    // into the cache and answer later queries.
    KV_TRY(Call(ctx, kQueryRoomVersionForRoomPath, "QueryRoomVersionForRoom", req, res));
    // A cache that cannot take the version costs only a later request.
    (void)cache_->StoreRoomVersion(req.RoomID, res.RoomVersion);
    // The response already holds the version, so the query succeeds whether or not the cache took
    // it.
    return Error();
  }
  // Not cached, because a room's current state changes as events arrive, unlike its version.
  Error QueryCurrentState(Context ctx, const api::QueryCurrentStateRequest& req,
                          api::QueryCurrentStateResponse& res) override {
    return Call(ctx, kQueryCurrentStatePath, "QueryCurrentState", req, res);
  }
  Error QueryRoomsForUser(Context ctx, const api::QueryRoomsForUserRequest& req,
                          api::QueryRoomsForUserResponse& res) override {
    return Call(ctx, kQueryRoomsForUserPath, "QueryRoomsForUser", req, res);
  }
  Error QueryBulkStateContent(Context ctx, const api::QueryBulkStateContentRequest& req,
                              api::QueryBulkStateContentResponse& res) override {
    return Call(ctx, kQueryBulkStateContentPath, "QueryBulkStateContent", req, res);
  }
  Error QuerySharedUsers(Context ctx, const api::QuerySharedUsersRequest& req,
                         api::QuerySharedUsersResponse& res) override {
    return Call(ctx, kQuerySharedUsersPath, "QuerySharedUsers", req, res);
  }
  Error QueryKnownUsers(Context ctx, const api::QueryKnownUsersRequest& req,
                        api::QueryKnownUsersResponse& res) override {
    return Call(ctx, kQueryKnownUsersPath, "QueryKnownUsers", req, res);
  }
  Error QueryAuthChain(Context ctx, const api::QueryAuthChainRequest& req, api::QueryAuthChainResponse& res) override {
    return Call(ctx, kQueryAuthChainPath, "QueryAuthChain", req, res);
  }
  Error QueryServerBannedFromRoom(Context ctx, const api::QueryServerBannedFromRoomRequest& req,
                                  api::QueryServerBannedFromRoomResponse& res) override {
    return Call(ctx, kQueryServerBannedFromRoomPath, "QueryServerBannedFromRoom", req, res);
  }
  Error PerformForget(Context ctx, const api::PerformForgetRequest& req, api::PerformForgetResponse& res) override {
    return Call(ctx, kPerformForgetPath, "PerformForget", req, res);
  }

 private:
  // The single way out for all requests. It makes one call per operation, with no retry at this
  // level, and passes the caller's context on. A private template may stand below its users,
  // because member function bodies are compiled with the whole class known.
  template <class Req, class Res>
  Error Call(Context ctx, const char* route, std::string_view span, const Req& req, Res& res) {
    // Base URL and route are joined as they are, with no separator added or removed: "base" and
    // "/route" give "base/route". The configured URL therefore has to fit the way the route
    // constants begin.
    return httputil::CallInternalAPI(ctx, httpClient_, roomserverURL_ + route, span, req, res);
  }

  // Constant after construction, so calls can read it at the same time without a lock.
  const std::string roomserverURL_;
  // Borrowed from whoever created the client. The reference cannot be reseated, so the object
  // stays with one HTTP client for life.
  http::Client& httpClient_;
  // Borrowed as well, and used only by QueryRoomVersionForRoom.
  caching::RoomServerCaches* cache_;
};

}  // namespace

// The class is local to its source file, so other code gets a client only through here and sees
// just the interface. The caller owns the returned object, but must keep httpClient and cache
// alive for as long as it is used. No request is sent here, so a wrong URL shows only at the first
// operation.
std::unique_ptr<api::RoomserverInternalAPI> NewRoomserverClient(std::string roomserverURL, http::Client& httpClient,
                                                                caching::RoomServerCaches& cache) {
  return std::make_unique<httpRoomserverInternalAPI>(std::move(roomserverURL), httpClient, cache);
}

}  // namespace korvalin::roomserver::inthttp
