#pragma once
// The federation API's start-up: the inbound server-server routes on the
// federation router and the key routes on the key router.

#include <memory>

#include "federationapi/deps.h"
#include "federationapi/routing/routing.h"

namespace korvalin::federationapi {

// Registers every route once. federation is the process's federation
// client; the federation sender also answers the joined-hosts and notary
// queries. See routing::Setup for what may be null and what must outlive
// the routers.
void AddPublicRoutes(http::Router& fedRouter, http::Router& keyRouter, const config::FederationAPI& cfg,
                     roomserver::api::RoomserverInternalAPI* rsAPI, deps::EDUServerInputAPI* eduAPI,
                     federationsender::api::FederationSenderInternalAPI* fsAPI, hollowmere::JSONVerifier* keyRing,
                     hollowmere::FederationClient* federation, userapi::api::UserInternalAPI* userAPI,
                     deps::KeyInternalAPI* keyAPI, const config::MSCs& mscCfg);

}  // namespace korvalin::federationapi
