#pragma once
// Monolith: every component of the one process, with the step that mounts
// their public routes and the step that enables the configured
// experimental features.

#include <memory>
#include <string>

#include "internal/errors.h"
#include "internal/http/router.h"
#include "setup/base.h"
#include "setup/config/config.h"
#include "setup/process/process.h"

namespace hollowmere {
class KeyRing;
class FederationClient;
class Client;
}  // namespace hollowmere
namespace korvalin::clientapi::api {
class ExtraPublicRoomsProvider;
class FederationClient;
}  // namespace korvalin::clientapi::api
namespace korvalin::roomserver::api {
class RoomserverInternalAPI;
}
namespace korvalin::eduserver::api {
class EDUServerInputAPI;
}
namespace korvalin::appservice::api {
class AppServiceQueryAPI;
}
namespace korvalin::federationsender::api {
class FederationSenderInternalAPI;
}
namespace korvalin::userapi::api {
class UserInternalAPI;
}
namespace korvalin::keyserver::api {
class KeyInternalAPI;
}
namespace korvalin::syncapi {
struct SyncAPI;
}
namespace korvalin::transactions {
class Cache;
}
namespace korvalin::clientapi::routing {
struct State;
}
namespace korvalin::consumers {
class LogProducer;
}
namespace korvalin::httputil {
class UserInternalAPI;
}
namespace korvalin::mediaapi::routing {
struct State;
}
namespace korvalin::mscs {
class FederationAPI;
}

namespace korvalin::setup {

struct Monolith {
  config::Korvalin* Config = nullptr;
  // The components, each by its interface; null while it does not exist
  // in this build (the process hands a stand-in for the federation
  // sender).
  std::shared_ptr<hollowmere::KeyRing> KeyRing;
  std::shared_ptr<hollowmere::FederationClient> FedClient;
  std::shared_ptr<hollowmere::Client> Client;  // the plain client, for media
  std::shared_ptr<clientapi::api::ExtraPublicRoomsProvider> ExtPublicRoomsProvider;
  std::shared_ptr<userapi::accounts::Database> AccountDB;
  std::shared_ptr<userapi::api::UserInternalAPI> UserAPI;
  keyserver::api::KeyInternalAPI* KeyAPI = nullptr;
  roomserver::api::RoomserverInternalAPI* RoomserverAPI = nullptr;
  eduserver::api::EDUServerInputAPI* EDUInternalAPI = nullptr;
  // What the experimental features ask of the federation sender. When
  // unset, EnableMSC sets it over FederationSenderAPI, or, without one,
  // straight over FedClient and RoomserverAPI.
  std::shared_ptr<mscs::FederationAPI> MSCFederationAPI;
  appservice::api::AppServiceQueryAPI* AppserviceAPI = nullptr;
  federationsender::api::FederationSenderInternalAPI* FederationSenderAPI = nullptr;
  // The client transaction-ID cache.
  std::shared_ptr<transactions::Cache> TransactionsCache;

  // Calls, once each: the client API's AddPublicRoutes (client router and
  // the admin router), the federation API's Setup (federation and key
  // routers), the media API's AddPublicRoutes (media router) and the sync
  // API's AddPublicRoutes (client router). Refuses, mounting nothing, when
  // a component they need is missing, and names each (the EDU server, the
  // application services, the transaction cache and the extra public rooms
  // may be absent).
  [[nodiscard]] Error AddAllPublicRoutes(process::ProcessContext& processContext, http::Router& clientMux,
                                         http::Router& federationMux, http::Router& keyMux, http::Router& mediaMux,
                                         http::Router& quarnelAdminMux);

 private:
  // What the client routes share; lives as long as the Monolith.
  std::shared_ptr<clientapi::routing::State> clientAPI_;
  // The client API's producer on the message log.
  std::shared_ptr<consumers::LogProducer> clientLog_;
  // The client API's federation queries, through FedClient.
  std::shared_ptr<clientapi::api::FederationClient> clientFederation_;
  // The media routes' access-token check over the user API, and what the
  // media routes share (remote fetches and thumbnails in flight).
  std::shared_ptr<httputil::UserInternalAPI> mediaTokens_;
  std::shared_ptr<mediaapi::routing::State> mediaAPI_;
  // The sync API's database, streams, consumers and request pool.
  std::shared_ptr<syncapi::SyncAPI> syncAPI_;
};

// Enables one experimental feature by name: "msc2836", "msc2946",
// "msc2444", "msc2753"; any other name fails with
// "EnableMSC: unknown msc '<name>'".
Error EnableMSC(BaseKorvalin& base, Monolith& m, const std::string& msc);
// EnableMSC for each name of the "mscs" list, in order; the first failure
// ends the step.
Error EnableMSCs(BaseKorvalin& base, Monolith& m);

}  // namespace korvalin::setup
