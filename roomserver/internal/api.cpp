/*
 * Builds the room server record and routes its API calls to the parts that do the work.
 * NewRoomserverAPI creates the database-backed parts and ties Inputer and Processor into a loop:
 * Inputer hands events to Processor, whose output events go back through Inputer to the output
 * topic. The performers come later, in SetFederationSenderAPI, because several of them need the
 * federation sender; until then the Perform calls here answer with the error made by
 * absentPerformer. Invite and leave hand back output events that are written here, while the other
 * calls are plain forwards. The parts borrow pointers into the record, so the record must outlive
 * them.
 */
#include "roomserver/internal/api.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "internal/log.h"
#include "roomserver/internal/perform/backfill.h"
#include "roomserver/internal/perform/failure.h"
#include "roomserver/internal/perform/invite.h"
#include "roomserver/internal/perform/join.h"
#include "roomserver/internal/perform/leave.h"
#include "roomserver/internal/perform/peek.h"

namespace korvalin::roomserver::internal {

namespace {

// The server ACL cache reads the room server database through this.
class aclDatabase final : public acls::ServerACLDatabase {
 public:
  explicit aclDatabase(storage::Database& db) : db_(db) {}
  Result<std::vector<std::string>> GetKnownRooms(Context ctx) override { return db_.GetKnownRooms(ctx); }
  Result<std::optional<hollowmere::HeaderedEvent>> GetStateEvent(Context ctx, const std::string& roomID,
                                                                 const std::string& eventType,
                                                                 const std::string& stateKey) override {
    auto ev = db_.GetStateEvent(ctx, roomID, eventType, stateKey);
    // A room without this state event is a normal answer, so "no rows" becomes a successful empty
    // optional. Any other error is returned by the next line, which also makes the dereference of
    // ev after it valid.
    if (!ev.ok() && Is(ev.error(), sqlutil::ErrNoRows)) return std::optional<hollowmere::HeaderedEvent>();
    KV_TRY(ev.error());
    return std::optional<hollowmere::HeaderedEvent>(std::move(*ev));
  }

 private:
  // Borrowed: the database must outlive this adapter.
  storage::Database& db_;
};

}  // namespace

// The constructor and destructor are defined here, where the performer headers are included,
// because destroying a unique_ptr needs the complete type it points to.
RoomserverInternalAPI::RoomserverInternalAPI() = default;
RoomserverInternalAPI::~RoomserverInternalAPI() = default;

std::unique_ptr<RoomserverInternalAPI> NewRoomserverAPI(const config::RoomServer& cfg,
                                                        std::unique_ptr<storage::Database> roomserverDB,
                                                        std::shared_ptr<consumers::LogProducer> producer,
                                                        std::string outputRoomEventTopic,
                                                        std::shared_ptr<caching::RoomServerCaches> caches,
                                                        hollowmere::JSONVerifier* keyRing,
                                                        std::vector<std::string> perspectiveServerNames) {
  // The order below matters: DB, Cache, ServerName, ServerACLs and Producer must be set before the
  // parts that copy them or take their raw pointers. Setting Producer after Inputer, for example,
  // would leave Inputer with a null producer.
  auto a = std::make_unique<RoomserverInternalAPI>();
  a->DB = std::move(roomserverDB);
  a->Cfg = &cfg;
  a->Cache = std::move(caches);
  // Without a global section the name stays empty, and the parts below are given that empty name
  // too.
  a->ServerName = cfg.Matrix ? cfg.Matrix->ServerName : std::string();
  a->KeyRing = keyRing;
  a->PerspectiveServerNames = std::move(perspectiveServerNames);
  {
    // The adapter lives only to the end of this block, so NewServerACLs has to be done reading
    // through it when it returns and must not keep a reference to it.
    aclDatabase aclDB(*a->DB);
    a->ServerACLs = acls::NewServerACLs(aclDB);
  }
  a->Producer = std::move(producer);

  // Queryer shares ownership of the cache but only borrows the database and the ACLs, which the
  // record declares earlier and so destroys later.
  a->Queryer = std::make_unique<query::Queryer>();
  a->Queryer->DB = a->DB.get();
  a->Queryer->Cache = a->Cache;
  a->Queryer->ServerName = a->ServerName;
  a->Queryer->ServerACLs = a->ServerACLs.get();

  a->Inputer = std::make_unique<input::Inputer>();
  a->Inputer->DB = a->DB.get();
  a->Inputer->OutputRoomEventTopic = std::move(outputRoomEventTopic);
  a->Inputer->Producer = a->Producer.get();
  a->Inputer->ServerName = a->ServerName;
  a->Inputer->ACLs = a->ServerACLs.get();

  a->Processor = std::make_unique<input::RoomEventProcessor>();
  a->Processor->DB = a->DB.get();
  a->Processor->ServerName = a->ServerName;
  // The callback captures the Inputer object itself, not the local variable a, which is gone once
  // this function returns. The object stays at the same address when ownership of the record
  // passes to the caller.
  input::Inputer* inputer = a->Inputer.get();
  a->Processor->WriteOutputEvents = [inputer](const std::string& roomID, const std::vector<api::OutputEvent>& updates) {
    return inputer->WriteOutputEvents(roomID, updates);
  };
  // This closes the loop, so both objects must exist by now. Processor is declared before Inputer
  // and is therefore destroyed after it, which keeps the target of these functions alive for as
  // long as Inputer is.
  a->Inputer->ProcessRoomEvent = a->Processor->ProcessRoomEventFunc();
  a->Inputer->ProcessOutliers = a->Processor->ProcessOutliersFunc();
  a->Inputer->ProcessNewEvents = a->Processor->ProcessNewEventsFunc();
  return a;
}

// ---- Wiring ----

void RoomserverInternalAPI::SetFederationSenderAPI(federationsender::api::FederationSenderInternalAPI* fs) {
  // Needs a record from NewRoomserverAPI and a non-null fs: DB, Cfg, ServerACLs, Inputer, Queryer
  // and fs are dereferenced below without a check.
  fsAPI = fs;
  performersBuilt = true;

  storage::Database& db = *DB;
  Inviter = std::make_unique<perform::Inviter>(db, *Cfg, *fsAPI, *Inputer);
  // Joiner also receives the record itself, so it can call back into the API that owns it.
  Joiner = std::make_unique<perform::Joiner>(ServerName, *Cfg, *fsAPI, *this, db, *Inputer, *Queryer);
  // Peeker and Unpeeker are built from the same set of fields. The set is a local, so neither may
  // hold on to a reference to it.
  const perform::LocalPeekFields peekFields{ServerName, *Cfg, *fsAPI, db, *Inputer};
  Peeker = std::make_unique<perform::Peeker>(peekFields);
  InboundPeeker = std::make_unique<perform::InboundPeeker>(db, *Inputer, *ServerACLs);
  Unpeeker = std::make_unique<perform::Unpeeker>(peekFields);
  Leaver = std::make_unique<perform::Leaver>(*Cfg, db, *fsAPI, *Inputer);
  // The internal:: prefix is needed because inside this class the plain name Publisher finds the
  // member, not the type.
  Publisher = std::make_unique<internal::Publisher>(db);
  // The key-perspective servers are asked first when they are in the room.
  Backfiller = std::make_unique<perform::Backfiller>(ServerName, db, *fsAPI, KeyRing, PerspectiveServerNames);

  Forgetter = std::make_unique<internal::Forgetter>();
  Forgetter->DB = DB.get();
}

// Only the pointer is kept, so the caller owns the service and must keep it alive while the record
// may use it.
void RoomserverInternalAPI::SetAppserviceAPI(appservice::api::AppServiceQueryAPI* as) { asAPI = as; }

// ---- Input ----

void RoomserverInternalAPI::InputRoomEvents(Context ctx, const api::InputRoomEventsRequest& req,
                                            api::InputRoomEventsResponse& res) {
  Inputer->InputRoomEvents(std::move(ctx), req, res);
}

// ---- Perform ----

namespace {

// The failure of an operation whose performer does not exist. Its code is
// left unset, so a client is answered 500.
api::PerformError absentPerformer(std::string_view operation, bool performersBuilt) {
  api::PerformError e;
  // The flag picks the wording. A PerformJoin before SetFederationSenderAPI yields "PerformJoin:
  // the room server's performers are not set up yet (no federation sender)"; the other text is for
  // a performer still absent after that call.
  e.Msg = performersBuilt
              ? fmt::format("{}: not implemented in this build", operation)
              : fmt::format("{}: the room server's performers are not set up yet (no federation sender)", operation);
  return e;
}

}  // namespace

Error RoomserverInternalAPI::PerformInvite(Context ctx, const api::PerformInviteRequest& req,
                                           api::PerformInviteResponse& res) {
  if (!Inviter) {
    // The failure is given twice, in the response and as the result, so a caller that looks at
    // either one sees it.
    res.Error = absentPerformer("PerformInvite", performersBuilt);
    return res.Error->ToError();
  }
  // ctx is passed on without a move because ReportFailure still needs it if the invite fails.
  auto outputEvents = Inviter->PerformInvite(ctx, req, res);
  if (!outputEvents.ok()) {
    perform::ReportFailure(ctx, outputEvents.error());
    return outputEvents.error();
  }
  // Success with no output events means there is nothing to write, so the producer is not
  // involved.
  if (outputEvents->empty()) return {};
  // Both the optional event and the event inside it are checked before the room ID is read; if
  // either is missing, the key is an empty string.
  const std::string roomID = req.Event && req.Event->EventRef() ? req.Event->EventRef().RoomID() : std::string();
  // An error in writing becomes the result of the call even though Inviter has already succeeded,
  // so an error here does not prove that the invite had no effect.
  return Inputer->WriteOutputEvents(roomID, *outputEvents);
}

Error RoomserverInternalAPI::PerformLeave(Context ctx, const api::PerformLeaveRequest& req,
                                          api::PerformLeaveResponse& res) {
  if (!Leaver) return absentPerformer("PerformLeave", performersBuilt).ToError();
  auto outputEvents = Leaver->PerformLeave(ctx, req, res);
  if (!outputEvents.ok()) {
    perform::ReportFailure(ctx, outputEvents.error());
    return outputEvents.error();
  }
  if (outputEvents->empty()) return {};
  // Works as in PerformInvite, but the request names the room directly. Here too a write error is
  // returned after Leaver has already done its part.
  return Inputer->WriteOutputEvents(req.RoomID, *outputEvents);
}

Error RoomserverInternalAPI::PerformForget(Context ctx, const api::PerformForgetRequest& req,
                                           api::PerformForgetResponse& res) {
  if (!Forgetter) return absentPerformer("PerformForget", performersBuilt).ToError();
  return Forgetter->PerformForget(std::move(ctx), req, res);
}

void RoomserverInternalAPI::PerformPublish(Context ctx, const api::PerformPublishRequest& req,
                                           api::PerformPublishResponse& res) {
  // There is no error result, so callers learn of an absent performer through res.Error alone.
  // PerformJoin, PerformPeek and PerformUnpeek follow the same rule.
  if (!Publisher) {
    res.Error = absentPerformer("PerformPublish", performersBuilt);
    return;
  }
  Publisher->PerformPublish(std::move(ctx), req, res);
}

Error RoomserverInternalAPI::PerformBackfill(Context ctx, const api::PerformBackfillRequest& req,
                                             api::PerformBackfillResponse& res) {
  // The response is left untouched when the performer is absent; the returned error is the only
  // sign, as in PerformForget and PerformInboundPeek.
  if (!Backfiller) return absentPerformer("PerformBackfill", performersBuilt).ToError();
  return Backfiller->PerformBackfill(std::move(ctx), req, res);
}

Error RoomserverInternalAPI::PerformInboundPeek(Context ctx, const api::PerformInboundPeekRequest& req,
                                                api::PerformInboundPeekResponse& res) {
  if (!InboundPeeker) return absentPerformer("PerformInboundPeek", performersBuilt).ToError();
  return InboundPeeker->PerformInboundPeek(std::move(ctx), req, res);
}

void RoomserverInternalAPI::PerformJoin(Context ctx, const api::PerformJoinRequest& req,
                                        api::PerformJoinResponse& res) {
  if (!Joiner) {
    res.Error = absentPerformer("PerformJoin", performersBuilt);
    return;
  }
  Joiner->PerformJoin(std::move(ctx), req, res);
}

void RoomserverInternalAPI::PerformPeek(Context ctx, const api::PerformPeekRequest& req,
                                        api::PerformPeekResponse& res) {
  if (!Peeker) {
    res.Error = absentPerformer("PerformPeek", performersBuilt);
    return;
  }
  Peeker->PerformPeek(std::move(ctx), req, res);
}

void RoomserverInternalAPI::PerformUnpeek(Context ctx, const api::PerformUnpeekRequest& req,
                                          api::PerformUnpeekResponse& res) {
  if (!Unpeeker) {
    res.Error = absentPerformer("PerformUnpeek", performersBuilt);
    return;
  }
  Unpeeker->PerformUnpeek(std::move(ctx), req, res);
}

// ---- Query ----

#define KORVALIN_RS_QUERY(Op)                                                                         \
  Error RoomserverInternalAPI::Op(Context ctx, const api::Op##Request& req, api::Op##Response& res) { \
    return Queryer->Op(std::move(ctx), req, res);                                                     \
  }

// This line expands to RoomserverInternalAPI::QueryAuthChain, taking api::QueryAuthChainRequest
// and api::QueryAuthChainResponse and calling Queryer->QueryAuthChain. A new query therefore needs
// request and response types named after it, a matching declaration in the class and a Queryer
// method of the same name. Queryer is not checked for null, since NewRoomserverAPI creates it;
// queries thus work before the federation sender is set.
KORVALIN_RS_QUERY(QueryAuthChain)
KORVALIN_RS_QUERY(QueryBulkStateContent)
KORVALIN_RS_QUERY(QueryCurrentState)
KORVALIN_RS_QUERY(QueryEventsByID)
KORVALIN_RS_QUERY(QueryKnownUsers)
KORVALIN_RS_QUERY(QueryLatestEventsAndState)
KORVALIN_RS_QUERY(QueryMembershipForUser)
KORVALIN_RS_QUERY(QueryMembershipsForRoom)
KORVALIN_RS_QUERY(QueryMissingAuthPrevEvents)
KORVALIN_RS_QUERY(QueryMissingEvents)
KORVALIN_RS_QUERY(QueryPublishedRooms)
KORVALIN_RS_QUERY(QueryRoomVersionCapabilities)
KORVALIN_RS_QUERY(QueryRoomVersionForRoom)
KORVALIN_RS_QUERY(QueryRoomsForUser)
KORVALIN_RS_QUERY(QueryServerAllowedToSeeEvent)
KORVALIN_RS_QUERY(QueryServerBannedFromRoom)
KORVALIN_RS_QUERY(QueryServerJoinedToRoom)
KORVALIN_RS_QUERY(QuerySharedUsers)
KORVALIN_RS_QUERY(QueryStateAfterEvents)
KORVALIN_RS_QUERY(QueryStateAndAuthChain)

#undef KORVALIN_RS_QUERY

}  // namespace korvalin::roomserver::internal
