#pragma once
// Threads ("msc2836"): the relationship store, fed by a hook on every event
// the room server persists, and the event-relationships routes for local
// users and for other servers.

#include <memory>
#include <string>

#include "hollowmere/event.h"
#include "hollowmere/signing.h"
#include "internal/errors.h"
#include "internal/http/router.h"
#include "internal/httputil/interfaces.h"
#include "mscs/federation.h"
#include "mscs/msc2836/storage/storage.h"
#include "mscs/msc2836/walk.h"
#include "roomserver/api/internal_api.h"
#include "setup/base.h"
#include "setup/config/config.h"
#include "userapi/api/api.h"

namespace korvalin::mscs::msc2836 {

inline constexpr const char* kEventRelationshipsPath = "/unstable/event_relationships";

class Feature {
 public:
  Feature(WalkDeps deps, std::shared_ptr<Database> db, config::MSC2836Limits limits);

  // The relationship hook: records the event's edge and takes its child
  // metadata. Failures are logged.
  void OnEventPersisted(const hollowmere::HeaderedEvent& ev);

  // POST /_matrix/client/unstable/event_relationships, for an authenticated
  // user.
  util::JSONResponse ClientRequest(http::Request& req, const httputil::Device& device);
  // POST /_matrix/federation/unstable/event_relationships; checks the
  // request's X-Matrix signature itself.
  util::JSONResponse FederationRequest(http::Request& req);

  // Mounts both routes (POST and OPTIONS) on the public client and
  // federation routers; tokens checks the access tokens and lives as long
  // as the routes.
  static void AddRoutes(const std::shared_ptr<Feature>& f, http::Router& client, http::Router& federation,
                        std::shared_ptr<httputil::UserInternalAPI> tokens);

  Database& DB() { return *db_; }

 private:
  WalkDeps deps_;
  std::shared_ptr<Database> db_;
  config::MSC2836Limits limits_;
};

// Switches threads on: opens the store from the "mscs" section ("Cannot
// enable MSC2836: …" when it cannot), switches the hooks on and attaches the
// relationship hook, and mounts the routes. The interfaces must outlive the
// process's routes.
Error Enable(setup::BaseKorvalin& base, roomserver::api::RoomserverInternalAPI* rsAPI, FederationAPI* fsAPI,
             userapi::api::UserInternalAPI* userAPI, hollowmere::JSONVerifier* keyRing);

// What Enable builds, without the hook: for assemblies that dispatch the
// hook themselves (several servers in one process).
Result<std::shared_ptr<Feature>> Setup(setup::BaseKorvalin& base, roomserver::api::RoomserverInternalAPI* rsAPI,
                                       FederationAPI* fsAPI, std::shared_ptr<httputil::UserInternalAPI> tokens,
                                       hollowmere::JSONVerifier* keyRing);

}  // namespace korvalin::mscs::msc2836
