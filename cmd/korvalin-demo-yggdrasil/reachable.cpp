#include "cmd/korvalin-demo-yggdrasil/reachable.h"

#include <utility>

#include "internal/log.h"

namespace korvalin::demo {

namespace fsapi = federationsender::api;

void ReachableNodes::Reached(const std::string& serverName) {
  bool all;
  {
    std::lock_guard<std::mutex> g(mu_);
    all = std::exchange(first_, false);
  }
  // Alive first: a node blacklisted until now gets the wake-up too.
  fsapi::PerformServersAliveRequest alive{{serverName}};
  fsapi::PerformServersAliveResponse aliveRes;
  if (Error err = fs_.PerformServersAlive(ctx_, alive, aliveRes)) {
    Log().WithError(err).WithField("server_name", serverName).Error("Failed to retry a node that is reachable again");
  }
  fsapi::PerformBroadcastEDURequest req;
  if (!all) req.Servers = {serverName};
  fsapi::PerformBroadcastEDUResponse res;
  if (Error err = fs_.PerformBroadcastEDU(ctx_, req, res)) {
    Log().WithError(err).Error("Failed to send wake-up message to known nodes");
  }
}

}  // namespace korvalin::demo
