#pragma once
// What the node does when other nodes become reachable over the overlay (a
// link to one came up, whichever end dialled, or a route to one through
// others): those it shares a room with hear that this node is there (the
// wake-up EDU) and are retried at once, whatever their back-off
// (PerformServersAlive, inside the wake-up). The first nodes reached bring
// the wake-up for every known node: links come only after start-up, so a
// wake-up sent before any would reach nobody. Nodes this one shares no
// room with are left alone: a mesh of thousands would otherwise start a
// queue for each.

#include <mutex>
#include <string>
#include <vector>

#include "federationsender/api/api.h"
#include "internal/context.h"

namespace korvalin::demo {

class ReachableNodes {
 public:
  // fs must outlive this; ctx is the process's.
  ReachableNodes(federationsender::api::FederationSenderInternalAPI& fs, Context ctx) : fs_(fs), ctx_(ctx) {}

  // serverNames have just become reachable.
  void Reached(const std::vector<std::string>& serverNames);

 private:
  federationsender::api::FederationSenderInternalAPI& fs_;
  const Context ctx_;
  std::mutex mu_;
  bool first_ = true;  // guarded by mu_
};

}  // namespace korvalin::demo
