/*
 * Opens the store first, then hands it to the route set-up and returns the State made there; when
 * opening fails, Panic comes before *db is read or any route registered.
 */
#include "mediaapi/mediaapi.h"

#include "internal/log.h"
#include "mediaapi/storage/storage.h"

namespace korvalin::mediaapi {

std::shared_ptr<routing::State> AddPublicRoutes(http::Router& router, const config::MediaAPI& cfg,
                                                httputil::UserInternalAPI* userAPI, hollowmere::Client* client,
                                                metrics::Registry* registry) {
  auto db = storage::Open(cfg.Database);
  if (!db.ok()) Log().WithError(db.error()).Panic("failed to connect to media db");
  return routing::Setup(router, cfg, *db, userAPI, client, registry);
}

}  // namespace korvalin::mediaapi
