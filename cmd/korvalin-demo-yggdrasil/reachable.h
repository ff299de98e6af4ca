#pragma once
// What the node does when another node becomes reachable over the overlay
// (a link to it came up, whichever end dialled, or a route to it through
// others): its federation queue is retried at once, whatever its back-off,
// and it hears that this node is there with the wake-up EDU. The first node
// reached brings the wake-up for every known node (links come only after
// start-up, so a wake-up sent before any would reach nobody); each node
// reached later gets its own.

#include <mutex>
#include <string>

#include "federationsender/api/api.h"
#include "internal/context.h"

namespace korvalin::demo {

class ReachableNodes {
 public:
  // fs must outlive this; ctx is the process's.
  ReachableNodes(federationsender::api::FederationSenderInternalAPI& fs, Context ctx) : fs_(fs), ctx_(ctx) {}

  // serverName has just become reachable.
  void Reached(const std::string& serverName);

 private:
  federationsender::api::FederationSenderInternalAPI& fs_;
  const Context ctx_;
  std::mutex mu_;
  bool first_ = true;  // guarded by mu_
};

}  // namespace korvalin::demo
