#pragma once
// Joining a local user to a room named by ID or alias: locally, by building,
// signing and inputting the membership event here, or through other servers
// by the federation sender's join handshake. Also the building of this
// server's own events over the room server database, which leaving uses too.

#include <string>

#include "federationsender/api/api.h"
#include "hollowmere/event.h"
#include "hollowmere/identifiers.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "roomserver/api/internal_api.h"
#include "roomserver/api/query.h"
#include "roomserver/internal/input/input.h"
#include "roomserver/internal/perform.h"
#include "roomserver/internal/query/query.h"
#include "roomserver/storage/storage.h"
#include "setup/config/config.h"

namespace korvalin::roomserver::perform {

struct BuiltEvent {
  // Signed, headered with the room's version.
  hollowmere::HeaderedEvent Event;
  // The answer the event was built from: the room's latest events and the
  // state its auth events came from.
  api::QueryLatestEventsAndStateResponse QueryRes;
};

// Fills the builder's previous events, auth events and depth from the
// room's current state and builds and signs the event as this server. An
// unknown room fails with eventutil::ErrRoomNoExists, unwrapped.
Result<BuiltEvent> BuildEvent(Context ctx, storage::Database& db, const config::Global& cfg,
                              hollowmere::EventBuilder& builder);

// Keeps no state between calls; any number of joins run at once. Every
// field is borrowed from the constructor's arguments, so none is null.
class Joiner final : public internal::Joiner {
 public:
  Joiner(hollowmere::ServerName serverName, const config::RoomServer& cfg,
         federationsender::api::FederationSenderInternalAPI& fsAPI, api::RoomserverInternalAPI& rsAPI,
         storage::Database& db, input::Inputer& inputer, query::Queryer& queryer)
      : ServerName(std::move(serverName)),
        Cfg(&cfg),
        FSAPI(&fsAPI),
        RSAPI(&rsAPI),
        DB(&db),
        Inputer(&inputer),
        Queryer(&queryer) {}

  hollowmere::ServerName ServerName;
  // Its global section gives this server's name and signing key.
  const config::RoomServer* Cfg = nullptr;
  federationsender::api::FederationSenderInternalAPI* FSAPI = nullptr;
  // The room server itself, for local alias lookups.
  api::RoomserverInternalAPI* RSAPI = nullptr;
  storage::Database* DB = nullptr;
  input::Inputer* Inputer = nullptr;
  query::Queryer* Queryer = nullptr;

  // Every failure is in res.Error and goes to the error-reporting client.
  void PerformJoin(Context ctx, const api::PerformJoinRequest& req, api::PerformJoinResponse& res) override;

 private:
  struct joined {
    std::string RoomID;
    hollowmere::ServerName JoinedVia;
  };
  // Each edits req (servers to try, room ID, content) as it goes and fills
  // out as far as the join got.
  Error performJoin(Context ctx, api::PerformJoinRequest& req, joined& out);
  Error performJoinRoomByAlias(Context ctx, api::PerformJoinRequest& req, joined& out);
  Error performJoinRoomByID(Context ctx, api::PerformJoinRequest& req, joined& out);
  Error performFederatedJoinRoomByID(Context ctx, const api::PerformJoinRequest& req, joined& out);

  const hollowmere::ServerName& localServer() const { return Cfg->Matrix->ServerName; }
};

}  // namespace korvalin::roomserver::perform
