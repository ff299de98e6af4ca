#include "setup/monolith.h"

#include <fmt/ranges.h>

#include <string>
#include <vector>

#include "clientapi/api/federation.h"
#include "clientapi/clientapi.h"
#include "federationapi/federationapi.h"
#include "hollowmere/keyring.h"
#include "internal/log.h"
#include "mediaapi/mediaapi.h"
#include "mscs/federation.h"
#include "mscs/msc2836/msc2836.h"
#include "mscs/msc2946/msc2946.h"
#include "setup/kafka/kafka.h"
#include "syncapi/syncapi.h"
#include "userapi/storage/accounts/storage.h"

namespace korvalin::setup {

Error Monolith::AddAllPublicRoutes(process::ProcessContext& processContext, http::Router& clientMux,
                                   http::Router& federationMux, http::Router& keyMux, http::Router& mediaMux,
                                   http::Router& quarnelAdminMux) {
  // A process that lacks one of these would serve part of the API and fail
  // clients in ways that are hard to trace: refuse to start instead.
  std::vector<std::string> missing;
  auto need = [&](bool present, const char* name) {
    if (!present) missing.emplace_back(name);
  };
  need(Config != nullptr, "the configuration");
  need(UserAPI != nullptr, "the user API");
  need(RoomserverAPI != nullptr, "the room server");
  need(KeyAPI != nullptr, "the key server");
  need(FederationSenderAPI != nullptr, "the federation sender");
  need(KeyRing != nullptr, "the key ring");
  need(FedClient != nullptr, "the federation client");
  need(Client != nullptr, "the media client");
  if (!missing.empty()) return Errorf("Monolith: missing {}", fmt::join(missing, ", "));

  // The client API, over the user API, with its room, directory and
  // profile routes.
  kafka::ConsumerProducer log = kafka::SetupConsumerProducer(Config->Global.Kafka);
  clientFederation_ = std::make_shared<clientapi::api::FederationClientOver>(*FedClient);
  clientapi::RoomComponents rooms;
  rooms.rsAPI = RoomserverAPI;
  rooms.eduAPI = EDUInternalAPI;
  rooms.asAPI = AppserviceAPI;
  rooms.transactionsCache = TransactionsCache.get();
  rooms.fsAPI = FederationSenderAPI;
  rooms.keyAPI = KeyAPI;
  rooms.federation = clientFederation_.get();
  rooms.extRoomsProvider = ExtPublicRoomsProvider.get();
  clientAPI_ = clientapi::AddPublicRoutes(&clientMux, &quarnelAdminMux, &Config->ClientAPI, UserAPI.get(),
                                          &Config->MSCs, log.Producer.get(), rooms);
  // Kept for as long as the routes may publish.
  clientLog_ = std::move(log.Producer);
  // The media API, on the media router both listeners serve; its remote
  // fetches go through the plain client.
  mediaTokens_ = std::make_shared<userapi::api::AccessTokenAdapter>(UserAPI.get());
  mediaAPI_ = mediaapi::AddPublicRoutes(mediaMux, Config->MediaAPI, mediaTokens_.get(), Client.get());
  // The federation API, over the federation and key routers.
  federationapi::AddPublicRoutes(federationMux, keyMux, Config->FederationAPI, RoomserverAPI, EDUInternalAPI,
                                 FederationSenderAPI, KeyRing.get(), FedClient.get(), UserAPI.get(), KeyAPI,
                                 Config->MSCs);
  // The sync API, over the client router; of its other inputs the
  // federation client is not taken yet.
  syncAPI_ = syncapi::AddPublicRoutes(processContext, clientMux, UserAPI.get(), RoomserverAPI, KeyAPI, Config->SyncAPI);
  return Error();
}

namespace {

// What both features are built from; an error names what is missing.
Error NeedMSCDependencies(Monolith& m, const std::string& msc) {
  if (m.RoomserverAPI == nullptr || m.UserAPI == nullptr || m.KeyRing == nullptr) {
    return Errorf("EnableMSC: {} needs the room server, the user API and the key ring", msc);
  }
  if (!m.MSCFederationAPI) {
    if (m.FederationSenderAPI != nullptr) {
      m.MSCFederationAPI = std::make_shared<mscs::SenderFederation>(m.FederationSenderAPI);
    } else {
      if (!m.FedClient) return Errorf("EnableMSC: {} needs the federation client", msc);
      m.MSCFederationAPI = std::make_shared<mscs::DirectFederation>(m.FedClient.get(), m.RoomserverAPI);
    }
  }
  return Error();
}

}  // namespace

Error EnableMSC(BaseKorvalin& base, Monolith& m, const std::string& msc) {
  Log().WithField("msc", msc).Info("Enabling MSC");
  if (msc == "msc2836") {
    KV_TRY(NeedMSCDependencies(m, msc));
    return mscs::msc2836::Enable(base, m.RoomserverAPI, m.MSCFederationAPI.get(), m.UserAPI.get(), m.KeyRing.get());
  }
  if (msc == "msc2946") {
    KV_TRY(NeedMSCDependencies(m, msc));
    return mscs::msc2946::Enable(base, m.RoomserverAPI, m.UserAPI.get(), m.MSCFederationAPI.get(), m.KeyRing.get());
  }
  if (msc == "msc2444" || msc == "msc2753") {
    return Error();  // nothing to set up at start
  }
  return Errorf("EnableMSC: unknown msc '{}'", msc);
}

Error EnableMSCs(BaseKorvalin& base, Monolith& m) {
  for (const auto& msc : base.Cfg.MSCs.MSCs) {
    KV_TRY(EnableMSC(base, m, msc));
  }
  return Error();
}

}  // namespace korvalin::setup
