/*
 * Turns each report of newly reachable nodes into one wake-up broadcast and logs a failure, as the
 * caller gets no result.
 */
#include "cmd/korvalin-demo-yggdrasil/reachable.h"

#include <utility>

#include "internal/log.h"

namespace korvalin::demo {

namespace fsapi = federationsender::api;

void ReachableNodes::Reached(const std::vector<std::string>& serverNames) {
  fsapi::PerformBroadcastEDURequest req;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Cleared before the send, so the all-nodes request is not repeated if it fails.
    if (!std::exchange(first_, false)) req.Servers = serverNames;
  }
  fsapi::PerformBroadcastEDUResponse res;
  if (Error err = fs_.PerformBroadcastEDU(ctx_, req, res)) {
    Log().WithError(err).Error("Failed to send wake-up message to known nodes");
  }
}

}  // namespace korvalin::demo
