#pragma once
// Monolith: every component of the one process, with the step that mounts
// their public routes and the step that enables the configured
// experimental features.

#include <string>

#include "internal/errors.h"
#include "internal/http/router.h"
#include "setup/base.h"
#include "setup/config/config.h"
#include "setup/process/process.h"

namespace korvalin::setup {

struct Monolith {
  config::Korvalin* Config = nullptr;
  // The components join here as they exist, each by its interface:
  // AccountDB, KeyRing, Client, FedClient, RoomserverAPI, EDUInternalAPI,
  // AppserviceAPI, FederationSenderAPI, UserAPI, KeyAPI,
  // ExtPublicRoomsProvider.

  // Calls, once each: the client API's AddPublicRoutes (client router and
  // the admin router), the federation API's Setup (federation and key
  // routers), the media API's AddPublicRoutes (media router) and the sync
  // API's AddPublicRoutes (client router).
  void AddAllPublicRoutes(process::ProcessContext& processContext, http::Router& clientMux, http::Router& federationMux,
                          http::Router& keyMux, http::Router& mediaMux, http::Router& quarnelAdminMux);
};

// Enables one experimental feature by name: "msc2836", "msc2946",
// "msc2444", "msc2753"; any other name fails with
// "EnableMSC: unknown msc '<name>'".
Error EnableMSC(BaseKorvalin& base, Monolith& m, const std::string& msc);
// EnableMSC for each name of the "mscs" list, in order; the first failure
// ends the step.
Error EnableMSCs(BaseKorvalin& base, Monolith& m);

}  // namespace korvalin::setup
