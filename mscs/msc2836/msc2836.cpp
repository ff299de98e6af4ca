/*
 * Serves one relationship walk to two kinds of caller, a local user with an access token and
 * another server with a signed request, over a store that the persisted-event hook fills. Either
 * handler parses the body, caps it and runs a ReqCtx, whose result is either a finished response
 * or the events to encode. A user gets client-form events, while a server gets the full answer
 * with an auth chain. Setup builds the shared Feature and mounts routes whose lambdas keep it
 * alive; Enable then attaches the hook, which holds it weakly.
 */
#include "mscs/msc2836/msc2836.h"

#include <chrono>
#include <unordered_set>

#include "hollowmere/clientevent.h"
#include "hollowmere/request.h"
#include "internal/httputil/httpapi.h"
#include "internal/log.h"
#include "mscs/mount.h"
#include "util/jsonerror.h"

namespace korvalin::mscs::msc2836 {

namespace json = boost::json;

namespace {

util::JSONResponse BadJSON(Context ctx, const Error& err) {
  util::GetLogger(ctx).WithError(err).Error("failed to decode HTTP request as JSON");
  return jsonerror::Respond(400, "M_BAD_JSON", "invalid json: " + err.Message());
}

}  // namespace

Feature::Feature(WalkDeps deps, std::shared_ptr<Database> db, config::MSC2836Limits limits)
    : deps_(std::move(deps)), db_(std::move(db)), limits_(limits) {
  // The walk borrows the store through a raw pointer. db_ owns that store for the Feature's whole
  // life, and this assignment replaces whatever DB the caller left in deps.
  deps_.DB = db_.get();
}

void Feature::OnEventPersisted(const hollowmere::HeaderedEvent& ev) {
  const Context ctx = Context::Background();
  if (Error err = db_->StoreRelation(ctx, ev)) {
    Log().WithError(err).WithField("event_id", ev.EventRef().EventID()).Error("failed to StoreRelation");
  }
  // Runs even when StoreRelation failed: the two writes are independent, so a lost edge does not
  // also cost the child metadata.
  if (Error err = db_->UpdateChildMetadata(ctx, ev)) {
    Log()
        .WithError(err)
        .WithField("event_id", ev.EventRef().EventID())
        .Warn("failed to update child metadata for event");
  }
}

util::JSONResponse Feature::ClientRequest(http::Request& req, const httputil::Device& device) {
  const Context ctx = req.ctx;
  auto relReq = NewEventRelationshipRequest(req.body);
  if (!relReq.ok()) return BadJSON(ctx, relReq.error());
  relReq->Cap(limits_);
  ProcessResult out = ReqCtx::ForUser(ctx, deps_, std::move(*relReq), device.UserID).Process();
  if (auto* answer = std::get_if<util::JSONResponse>(&out)) return std::move(*answer);
  const auto& res = std::get<hollowmere::MSC2836EventRelationshipsResponse>(out);
  json::array events;
  for (const auto& ce : hollowmere::ToClientEvents(res.Events, hollowmere::FormatAll)) events.push_back(ce.ToJSON());
  return util::JSONResponse{
      200, json::object{{"events", std::move(events)}, {"next_batch", ""}, {"limited", res.Limited}}, {}};
}

util::JSONResponse Feature::FederationRequest(http::Request& req) {
  hollowmere::VerifyHTTPRequestResult checked =
      hollowmere::VerifyHTTPRequest(req, std::chrono::system_clock::now(), deps_.ThisServer, *deps_.KeyRing);
  // Verification leaves FederationRequest empty on failure and has the refusal ready in Response.
  // Past this line the origin and content are those of the checked request.
  if (!checked.FederationRequest) return std::move(checked.Response);
  const Context ctx = req.ctx;
  auto relReq = NewEventRelationshipRequest(checked.FederationRequest->Content());
  if (!relReq.ok()) return BadJSON(ctx, relReq.error());
  relReq->Cap(limits_);
  ProcessResult out = ReqCtx::ForServer(ctx, deps_, std::move(*relReq), checked.FederationRequest->Origin()).Process();
  if (auto* answer = std::get_if<util::JSONResponse>(&out)) return std::move(*answer);
  auto& res = std::get<hollowmere::MSC2836EventRelationshipsResponse>(out);

  roomserver::api::QueryAuthChainRequest chainReq;
  std::unordered_set<std::string> seen;
  for (const auto& ev : res.Events) {
    for (const auto& id : ev.AuthEventIDs()) {
      // insert reports true for the first sighting alone, so each ID is queried once, in
      // first-seen order. Two events that both cite $create add one entry.
      if (seen.insert(id).second) chainReq.EventIDs.push_back(id);
    }
  }
  roomserver::api::QueryAuthChainResponse chain;
  if (Error err = deps_.RSAPI->QueryAuthChain(ctx, chainReq, chain)) {
    util::GetLogger(ctx).WithError(err).Error("Failed to QueryAuthChain");
    // A failed query does not fail the request. Anything partly filled in is dropped, and the
    // events go out with an empty auth chain.
    chain.AuthChain.clear();
  }
  res.AuthChain = hollowmere::UnwrapEventHeaders(chain.AuthChain);
  return util::JSONResponse{200, res.ToJSON(), {}};
}

// The token checker goes to the client route alone, since FederationRequest verifies its own
// caller. Both lambdas copy f, so the Feature lives as long as either route.
void Feature::AddRoutes(const std::shared_ptr<Feature>& f, http::Router& client, http::Router& federation,
                        std::shared_ptr<httputil::UserInternalAPI> tokens) {
  MountAuthAPI(client, kEventRelationshipsPath, "eventRelationships", std::move(tokens),
               [f](http::Request& req, const httputil::Device& device) { return f->ClientRequest(req, device); });
  MountExternalAPI(federation, kEventRelationshipsPath, "msc2836_event_relationships",
                   [f](http::Request& req) { return f->FederationRequest(req); });
}

Result<std::shared_ptr<Feature>> Setup(setup::BaseKorvalin& base, roomserver::api::RoomserverInternalAPI* rsAPI,
                                       FederationAPI* fsAPI, std::shared_ptr<httputil::UserInternalAPI> tokens,
                                       hollowmere::JSONVerifier* keyRing) {
  auto db = NewDatabase(base.Cfg.MSCs.Database);
  if (!db.ok()) return Errorf("Cannot enable MSC2836: {}", db.error());
  WalkDeps deps;
  deps.RSAPI = rsAPI;
  deps.FSAPI = fsAPI;
  deps.KeyRing = keyRing;
  deps.ThisServer = base.Cfg.Global.ServerName;
  auto f = std::make_shared<Feature>(std::move(deps), std::move(*db), base.Cfg.MSCs.MSC2836);
  Feature::AddRoutes(f, *base.PublicClientAPIMux, *base.PublicFederationAPIMux, std::move(tokens));
  return f;
}

Error Enable(setup::BaseKorvalin& base, roomserver::api::RoomserverInternalAPI* rsAPI, FederationAPI* fsAPI,
             userapi::api::UserInternalAPI* userAPI, hollowmere::JSONVerifier* keyRing) {
  KV_ASSIGN_OR_RETURN(std::shared_ptr<Feature> f,
                      Setup(base, rsAPI, fsAPI, std::make_shared<userapi::api::AccessTokenAdapter>(userAPI), keyRing));
  // Reached only after Setup succeeded, so a store that cannot be opened leaves the hooks
  // untouched. The routes hold the owning references once f goes out of scope here.
  AttachPersistedHook(f);
  return {};
}

}  // namespace korvalin::mscs::msc2836
