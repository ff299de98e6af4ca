#include "cmd/korvalin-demo-yggdrasil/reachable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "federationsender/api/nofederation.h"

namespace korvalin::demo {
namespace {

namespace fsapi = federationsender::api;

// Records the wake-up calls in order: "alive <servers>", "wake <servers>"
// ("wake *" for every known node).
class RecordingSender final : public fsapi::NoFederation {
 public:
  Error PerformServersAlive(Context, const fsapi::PerformServersAliveRequest& req,
                            fsapi::PerformServersAliveResponse&) override {
    calls.push_back("alive " + Join(req.Servers));
    return {};
  }
  Error PerformBroadcastEDU(Context, const fsapi::PerformBroadcastEDURequest& req,
                            fsapi::PerformBroadcastEDUResponse&) override {
    calls.push_back("wake " + (req.Servers.empty() ? std::string("*") : Join(req.Servers)));
    return {};
  }
  static std::string Join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
    return out;
  }
  std::vector<std::string> calls;
};

TEST(ReachableNodesTest, TheFirstNodeWakesEveryKnownNodeAndEachLaterOneItself) {
  RecordingSender fs;
  ReachableNodes reachable(fs, Context::Background());
  reachable.Reached("b");
  reachable.Reached("c");
  reachable.Reached("b");  // back after an outage
  EXPECT_EQ(fs.calls, (std::vector<std::string>{"alive b", "wake *", "alive c", "wake c", "alive b", "wake b"}));
}

}  // namespace
}  // namespace korvalin::demo
