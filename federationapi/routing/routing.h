#pragma once
// The route table of the inbound server-server API and of the key routes.

#include <memory>

#include "federationapi/deps.h"
#include "federationapi/routing/federationclient.h"
#include "federationapi/routing/send.h"
#include "federationsender/api/api.h"
#include "hollowmere/signing.h"
#include "internal/http/router.h"
#include "roomserver/api/internal_api.h"
#include "setup/config/config.h"
#include "userapi/api/api.h"

namespace korvalin::federationapi::routing {

// The largest request body of a transaction, and of any other route.
inline constexpr uint64_t kMaxTransactionBodyBytes = 16ull << 20;
inline constexpr uint64_t kMaxRequestBodyBytes = 1ull << 20;

// Registers every route once, at start-up. fedMux serves
// "/_matrix/federation/", keyMux "/_matrix/key/". The EDU server, the key
// server, the user API, the federation sender's queries and the
// servers-in-room provider may be null (the routes that need the key
// server or the user API are then left out); every other component must
// be given. All must outlive the routers, as
// must cfg and mscCfg.
void Setup(http::Router& fedMux, http::Router& keyMux, const config::FederationAPI& cfg,
           roomserver::api::RoomserverInternalAPI* rsAPI, deps::EDUServerInputAPI* eduAPI,
           federationsender::api::FederationSenderInternalAPI* fsAPI, hollowmere::JSONVerifier* keys,
           std::shared_ptr<FederationClient> federation, userapi::api::UserInternalAPI* userAPI,
           deps::KeyInternalAPI* keyAPI, const config::MSCs& mscCfg, ServersInRoomProvider* servers,
           deps::FederationSenderQueryAPI* fsQueries);

}  // namespace korvalin::federationapi::routing
