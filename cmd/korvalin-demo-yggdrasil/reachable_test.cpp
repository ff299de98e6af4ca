/*
 * Checks which servers each call to Reached names, using a sender that writes requests down as
 * strings.
 */
#include "cmd/korvalin-demo-yggdrasil/reachable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "federationsender/api/nofederation.h"

namespace korvalin::demo {
namespace {

namespace fsapi = federationsender::api;

// Records the wake-ups asked for: the servers named, "*" for every known
// node.
class RecordingSender final : public fsapi::NoFederation {
 public:
  Error PerformBroadcastEDU(Context, const fsapi::PerformBroadcastEDURequest& req,
                            fsapi::PerformBroadcastEDUResponse&) override {
    std::string names;
    for (const auto& n : req.Servers) names += (names.empty() ? "" : ",") + n;
    // An empty server list is stored as "*", so the test can tell it from a request that names
    // nodes.
    calls.push_back(names.empty() ? "*" : names);
    return {};
  }
  std::vector<std::string> calls;
};

TEST(ReachableNodesTest, TheFirstNodesWakeEveryKnownNodeAndLaterOnesThemselves) {
  RecordingSender fs;
  ReachableNodes reachable(fs, Context::Background());
  reachable.Reached({"b"});
  reachable.Reached({"c", "d"});
  // Names b again although the first request covered it, because no record of woken nodes is kept.
  reachable.Reached({"b"});  // back after an outage
  EXPECT_EQ(fs.calls, (std::vector<std::string>{"*", "c,d", "b"}));
}

}  // namespace
}  // namespace korvalin::demo
