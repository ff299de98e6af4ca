#pragma once
// The media routes under "/_matrix/media/": upload (r0, v1), download with
// and without a file name (r0, v1) and thumbnail (r0), the same on the
// local and the overlay listener.

#include <memory>

#include "hollowmere/client.h"
#include "internal/http/router.h"
#include "internal/httputil/interfaces.h"
#include "internal/metrics/metrics.h"
#include "mediaapi/storage/storage.h"
#include "setup/config/config.h"

namespace korvalin::mediaapi::routing {

struct State;

// Registers the routes on mediaRouter, whose prefix is "/_matrix/media".
// The counters "download" and "thumbnail" go to registry (the process's by
// default). The returned state serves the routes and must outlive them;
// dropping it waits for the thumbnail tasks it started.
std::shared_ptr<State> Setup(http::Router& mediaRouter, const config::MediaAPI& cfg,
                             std::shared_ptr<storage::Database> db, httputil::UserInternalAPI* userAPI,
                             hollowmere::Client* client, metrics::Registry* registry = nullptr);

}  // namespace korvalin::mediaapi::routing
