#pragma once
// The federation sender as the process builds it: its store, the
// per-server statistics, the outgoing queues and the consumers that feed
// them, behind its internal API.

#include <memory>

#include "federationsender/api/api.h"
#include "federationsender/queue/queue.h"
#include "hollowmere/client.h"
#include "hollowmere/signing.h"
#include "internal/clock.h"
#include "roomserver/api/internal_api.h"
#include "setup/base.h"

namespace korvalin::federationsender {

// What tests change.
struct Options {
  std::shared_ptr<clocks::Clock> Clock = clocks::System();
  queue::QueueMetrics* Metrics = nullptr;  // the process's gauges when null
};

// Builds and starts the federation sender. With resetBlacklist the stored
// blacklist is emptied first. A store that cannot be opened, or a consumer
// that cannot start, stops start-up (panic level). The base, rsAPI and
// keyRing must outlive the result.
std::unique_ptr<api::FederationSenderInternalAPI> NewInternalAPI(
    setup::BaseKorvalin& base, std::shared_ptr<hollowmere::FederationClient> federation,
    roomserver::api::RoomserverInternalAPI& rsAPI, hollowmere::JSONVerifier& keyRing, bool resetBlacklist,
    const Options& options = {});

}  // namespace korvalin::federationsender
