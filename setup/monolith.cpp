#include "setup/monolith.h"

#include "clientapi/clientapi.h"
#include "federationapi/federationapi.h"
#include "hollowmere/keyring.h"
#include "internal/log.h"
#include "setup/kafka/kafka.h"
#include "userapi/storage/accounts/accounts.h"

namespace korvalin::setup {

void Monolith::AddAllPublicRoutes(process::ProcessContext& processContext, http::Router& clientMux,
                                  http::Router& federationMux, http::Router& keyMux, http::Router& mediaMux,
                                  http::Router& quarnelAdminMux) {
  // The client API, over the account store and the user API. Of its other
  // inputs (FedClient, RoomserverAPI, EDUInternalAPI, AppserviceAPI,
  // TransactionsCache, FederationSenderAPI, KeyAPI,
  // ExtPublicRoomsProvider) none is taken by the routes it mounts here.
  if (Config != nullptr && AccountDB && UserAPI) {
    kafka::ConsumerProducer log = kafka::SetupConsumerProducer(Config->Global.Kafka);
    clientAPI_ = clientapi::AddPublicRoutes(&clientMux, &quarnelAdminMux, &Config->ClientAPI, AccountDB, UserAPI.get(),
                                            &Config->MSCs, log.Producer.get());
    // Kept for as long as the routes may publish.
    clientLog_ = std::move(log.Producer);
  }
  // The federation API, once the room server and the federation sender
  // exist. The EDU server, the key server's device and key queries and the
  // federation sender's host and notary queries are not in this process
  // yet: their EDUs are dropped and their routes left out.
  if (Config != nullptr && RoomserverAPI && FederationSenderAPI && KeyRing && FedClient && UserAPI) {
    federationapi::AddPublicRoutes(federationMux, keyMux, Config->FederationAPI, RoomserverAPI, nullptr,
                                   FederationSenderAPI, KeyRing.get(), FedClient.get(), UserAPI.get(), nullptr,
                                   Config->MSCs, nullptr);
  }
  // Each other component mounts its routes here once it exists:
  //   media API     AddPublicRoutes(mediaMux, cfg.MediaAPI, UserAPI, Client)
  //   sync API      AddPublicRoutes(processContext, clientMux, UserAPI, RoomserverAPI, KeyAPI, FedClient,
  //                 cfg.SyncAPI)
  (void)processContext;
  (void)mediaMux;
}

Error EnableMSC(BaseKorvalin& base, Monolith& m, const std::string& msc) {
  Log().WithField("msc", msc).Info("Enabling MSC");
  if (msc == "msc2836") {
    // Threads: msc2836 Enable(base, RoomserverAPI, FederationSenderAPI, UserAPI, KeyRing) once the
    // component exists.
    return Error();
  }
  if (msc == "msc2946") {
    // Spaces summary: msc2946 Enable(base, RoomserverAPI, UserAPI, FederationSenderAPI, KeyRing) once
    // the component exists.
    return Error();
  }
  if (msc == "msc2444" || msc == "msc2753") {
    return Error();  // nothing to set up at start
  }
  (void)base;
  (void)m;
  return Errorf("EnableMSC: unknown msc '{}'", msc);
}

Error EnableMSCs(BaseKorvalin& base, Monolith& m) {
  for (const auto& msc : base.Cfg.MSCs.MSCs) {
    KV_TRY(EnableMSC(base, m, msc));
  }
  return Error();
}

}  // namespace korvalin::setup
