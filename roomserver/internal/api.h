#pragma once
// The room server as one record: the event input pipeline (Inputer), the
// read-only queries (Queryer) and the performers, joined behind the room
// server's internal API. The alias operations are the record's own
// (alias.cpp).

#include <memory>
#include <string>
#include <vector>

#include "appservice/api/api.h"
#include "federationsender/api/api.h"
#include "hollowmere/signing.h"
#include "internal/caching/caching.h"
#include "internal/consumers/log.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "roomserver/acls/acls.h"
#include "roomserver/api/internal_api.h"
#include "roomserver/internal/input/input.h"
#include "roomserver/internal/input/process.h"
#include "roomserver/internal/perform.h"
#include "roomserver/internal/query/query.h"
#include "roomserver/storage/storage.h"
#include "setup/config/config.h"

namespace korvalin::roomserver::internal {

class RoomserverInternalAPI final : public api::RoomserverInternalAPI {
 public:
  // The database and the shared pieces come first: the parts further down
  // borrow them, and members are destroyed in reverse order.
  std::unique_ptr<storage::Database> DB;
  // The room server section; it and the global section it points to
  // belong to the process configuration, which outlives the record.
  const config::RoomServer* Cfg = nullptr;
  std::shared_ptr<caching::RoomServerCaches> Cache;
  std::string ServerName;
  // Verifies events fetched from other servers (for backfill). Borrowed;
  // may be null where nothing is fetched.
  hollowmere::JSONVerifier* KeyRing = nullptr;
  // The key-perspective servers, in configuration order.
  std::vector<std::string> PerspectiveServerNames;
  // Shared by the queries and the output writer.
  std::unique_ptr<acls::ServerACLs> ServerACLs;
  std::shared_ptr<consumers::LogProducer> Producer;

  // Processes the events the Inputer's workers hand over.
  std::unique_ptr<input::RoomEventProcessor> Processor;
  std::unique_ptr<input::Inputer> Inputer;
  std::unique_ptr<query::Queryer> Queryer;

  // The performers: all absent until SetFederationSenderAPI.
  std::unique_ptr<internal::Inviter> Inviter;
  std::unique_ptr<internal::Joiner> Joiner;
  std::unique_ptr<internal::Peeker> Peeker;
  std::unique_ptr<internal::InboundPeeker> InboundPeeker;
  std::unique_ptr<internal::Unpeeker> Unpeeker;
  std::unique_ptr<internal::Leaver> Leaver;
  std::unique_ptr<internal::Publisher> Publisher;
  std::unique_ptr<internal::Backfiller> Backfiller;
  std::unique_ptr<internal::Forgetter> Forgetter;

  RoomserverInternalAPI();
  ~RoomserverInternalAPI() override;
  RoomserverInternalAPI(const RoomserverInternalAPI&) = delete;
  RoomserverInternalAPI& operator=(const RoomserverInternalAPI&) = delete;

  // Stores the federation sender and builds the performers from the
  // record's fields. Runs once at start, before any request.
  void SetFederationSenderAPI(federationsender::api::FederationSenderInternalAPI* fsAPI) override;
  void SetAppserviceAPI(appservice::api::AppServiceQueryAPI* asAPI) override;

  federationsender::api::FederationSenderInternalAPI* FSAPI() const { return fsAPI; }
  appservice::api::AppServiceQueryAPI* ASAPI() const { return asAPI; }

  // Aliases (alias.cpp).
  Error GetAliasesForRoomID(Context ctx, const api::GetAliasesForRoomIDRequest& req,
                            api::GetAliasesForRoomIDResponse& res) override;
  Error GetCreatorIDForAlias(Context ctx, const api::GetCreatorIDForAliasRequest& req,
                             api::GetCreatorIDForAliasResponse& res) override;
  Error GetRoomIDForAlias(Context ctx, const api::GetRoomIDForAliasRequest& req,
                          api::GetRoomIDForAliasResponse& res) override;
  Error RemoveRoomAlias(Context ctx, const api::RemoveRoomAliasRequest& req,
                        api::RemoveRoomAliasResponse& res) override;
  // Stores the alias only for a user joined to the room; anyone else is
  // refused with a not-allowed PerformError (FindPerformError finds it).
  Error SetRoomAlias(Context ctx, const api::SetRoomAliasRequest& req, api::SetRoomAliasResponse& res) override;

  void InputRoomEvents(Context ctx, const api::InputRoomEventsRequest& req, api::InputRoomEventsResponse& res) override;

  // Perform. Without its performer an operation fails with a PerformError
  // saying so: as the error result where there is one, and in res.Error
  // where the response has that field.
  Error PerformBackfill(Context ctx, const api::PerformBackfillRequest& req,
                        api::PerformBackfillResponse& res) override;
  Error PerformForget(Context ctx, const api::PerformForgetRequest& req, api::PerformForgetResponse& res) override;
  Error PerformInboundPeek(Context ctx, const api::PerformInboundPeekRequest& req,
                           api::PerformInboundPeekResponse& res) override;
  // The inviter's output events are written keyed by the invite's room.
  Error PerformInvite(Context ctx, const api::PerformInviteRequest& req, api::PerformInviteResponse& res) override;
  void PerformJoin(Context ctx, const api::PerformJoinRequest& req, api::PerformJoinResponse& res) override;
  // The leaver's output events are written keyed by the request's room.
  Error PerformLeave(Context ctx, const api::PerformLeaveRequest& req, api::PerformLeaveResponse& res) override;
  void PerformPeek(Context ctx, const api::PerformPeekRequest& req, api::PerformPeekResponse& res) override;
  void PerformPublish(Context ctx, const api::PerformPublishRequest& req, api::PerformPublishResponse& res) override;
  void PerformUnpeek(Context ctx, const api::PerformUnpeekRequest& req, api::PerformUnpeekResponse& res) override;

  // Query: each is the Queryer's.
  Error QueryAuthChain(Context ctx, const api::QueryAuthChainRequest& req, api::QueryAuthChainResponse& res) override;
  Error QueryBulkStateContent(Context ctx, const api::QueryBulkStateContentRequest& req,
                              api::QueryBulkStateContentResponse& res) override;
  Error QueryCurrentState(Context ctx, const api::QueryCurrentStateRequest& req,
                          api::QueryCurrentStateResponse& res) override;
  Error QueryEventsByID(Context ctx, const api::QueryEventsByIDRequest& req,
                        api::QueryEventsByIDResponse& res) override;
  Error QueryKnownUsers(Context ctx, const api::QueryKnownUsersRequest& req,
                        api::QueryKnownUsersResponse& res) override;
  Error QueryLatestEventsAndState(Context ctx, const api::QueryLatestEventsAndStateRequest& req,
                                  api::QueryLatestEventsAndStateResponse& res) override;
  Error QueryMembershipForUser(Context ctx, const api::QueryMembershipForUserRequest& req,
                               api::QueryMembershipForUserResponse& res) override;
  Error QueryMembershipsForRoom(Context ctx, const api::QueryMembershipsForRoomRequest& req,
                                api::QueryMembershipsForRoomResponse& res) override;
  Error QueryMissingAuthPrevEvents(Context ctx, const api::QueryMissingAuthPrevEventsRequest& req,
                                   api::QueryMissingAuthPrevEventsResponse& res) override;
  Error QueryMissingEvents(Context ctx, const api::QueryMissingEventsRequest& req,
                           api::QueryMissingEventsResponse& res) override;
  Error QueryPublishedRooms(Context ctx, const api::QueryPublishedRoomsRequest& req,
                            api::QueryPublishedRoomsResponse& res) override;
  Error QueryRoomVersionCapabilities(Context ctx, const api::QueryRoomVersionCapabilitiesRequest& req,
                                     api::QueryRoomVersionCapabilitiesResponse& res) override;
  Error QueryRoomVersionForRoom(Context ctx, const api::QueryRoomVersionForRoomRequest& req,
                                api::QueryRoomVersionForRoomResponse& res) override;
  Error QueryRoomsForUser(Context ctx, const api::QueryRoomsForUserRequest& req,
                          api::QueryRoomsForUserResponse& res) override;
  Error QueryServerAllowedToSeeEvent(Context ctx, const api::QueryServerAllowedToSeeEventRequest& req,
                                     api::QueryServerAllowedToSeeEventResponse& res) override;
  Error QueryServerBannedFromRoom(Context ctx, const api::QueryServerBannedFromRoomRequest& req,
                                  api::QueryServerBannedFromRoomResponse& res) override;
  Error QueryServerJoinedToRoom(Context ctx, const api::QueryServerJoinedToRoomRequest& req,
                                api::QueryServerJoinedToRoomResponse& res) override;
  Error QuerySharedUsers(Context ctx, const api::QuerySharedUsersRequest& req,
                         api::QuerySharedUsersResponse& res) override;
  Error QueryStateAfterEvents(Context ctx, const api::QueryStateAfterEventsRequest& req,
                              api::QueryStateAfterEventsResponse& res) override;
  Error QueryStateAndAuthChain(Context ctx, const api::QueryStateAndAuthChainRequest& req,
                               api::QueryStateAndAuthChainResponse& res) override;

  // Publishes the room's aliases on this server as its m.room.aliases
  // event (state key: this server's name), sent as userID, and waits for
  // the room's input worker to process it (alias.cpp).
  Error sendUpdatedAliasesEvent(Context ctx, const std::string& userID, const std::string& roomID);

 private:
  federationsender::api::FederationSenderInternalAPI* fsAPI = nullptr;
  appservice::api::AppServiceQueryAPI* asAPI = nullptr;
  // SetFederationSenderAPI has run.
  bool performersBuilt = false;
};

// Builds the record over an open database: the server ACL cache (filled
// from the database), the event processor, the Inputer writing to
// outputRoomEventTopic through the producer, and the Queryer. cfg, its
// global section and keyRing are borrowed.
std::unique_ptr<RoomserverInternalAPI> NewRoomserverAPI(const config::RoomServer& cfg,
                                                        std::unique_ptr<storage::Database> roomserverDB,
                                                        std::shared_ptr<consumers::LogProducer> producer,
                                                        std::string outputRoomEventTopic,
                                                        std::shared_ptr<caching::RoomServerCaches> caches,
                                                        hollowmere::JSONVerifier* keyRing,
                                                        std::vector<std::string> perspectiveServerNames);

}  // namespace korvalin::roomserver::internal
