#pragma once
// The media API's start-up: its store and its routes.

#include <memory>

#include "hollowmere/client.h"
#include "internal/http/router.h"
#include "internal/httputil/interfaces.h"
#include "mediaapi/routing/routing.h"
#include "setup/config/config.h"

namespace korvalin::mediaapi {

// Opens the media store (a failure stops the process: "failed to connect
// to media db") and registers the media routes on router, mounted at
// "/_matrix/media/". client reaches other servers over the overlay. The
// returned state must live as long as the router serves.
std::shared_ptr<routing::State> AddPublicRoutes(http::Router& router, const config::MediaAPI& cfg,
                                                httputil::UserInternalAPI* userAPI, hollowmere::Client* client,
                                                metrics::Registry* registry = nullptr);

}  // namespace korvalin::mediaapi
