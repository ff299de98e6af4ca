/*
 * Passes the process's components on to routing::Setup, which does the actual registering.
 */
#include "federationapi/federationapi.h"

namespace korvalin::federationapi {

// fsAPI is passed twice, the second time as the last argument, for the sender's queries. The null
// before it is the servers-in-room provider.
void AddPublicRoutes(http::Router& fedRouter, http::Router& keyRouter, const config::FederationAPI& cfg,
                     roomserver::api::RoomserverInternalAPI* rsAPI, deps::EDUServerInputAPI* eduAPI,
                     federationsender::api::FederationSenderInternalAPI* fsAPI, hollowmere::JSONVerifier* keyRing,
                     hollowmere::FederationClient* federation, userapi::api::UserInternalAPI* userAPI,
                     deps::KeyInternalAPI* keyAPI, const config::MSCs& mscCfg) {
  // No servers-in-room provider in this process.
  routing::Setup(fedRouter, keyRouter, cfg, rsAPI, eduAPI, fsAPI, keyRing, routing::FederationClientFor(federation),
                 userAPI, keyAPI, mscCfg, nullptr, fsAPI);
}

}  // namespace korvalin::federationapi
