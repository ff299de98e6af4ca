// Signed federation requests over one overlay link beside the same request
// unsigned: what signing and checking add to a round trip.

#include <benchmark/benchmark.h>

#include "overlay/signing/testing/overlay.h"
#include "tests/testutil/testutil.h"

namespace korvalin::signing {
namespace {

// Times one request from server b to server a in two forms: signed through b's federation client,
// and unsigned through a plain client on b's transport. Both benchmarks use the one pair that
// Servers() builds on first call, ahead of the timed loop, so starting the servers and waiting for
// the link are not measured.
struct Pair {
  korvalin::testing::TempDir dir;
  testing::OverlayServer a{dir.path(), "a"};
  // b dials the link port that a reports, so a has to stay declared above b: members are
  // initialised in declaration order.
  testing::OverlayServer b{dir.path(), "b", "tcp://127.0.0.1:" + std::to_string(a.node->LinkPort())};
  hollowmere::Client plain{b.transport};
  Pair() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    b.node->WaitForPeer(ctx, a.Name());
    a.node->WaitForPeer(ctx, b.Name());
    cancel();
  }
};

Pair& Servers() {
  static Pair* p = new Pair();  // lives until exit
  return *p;
}

void BM_SignedRoundTrip(benchmark::State& state) {
  Pair& p = Servers();
  for (auto _ : state) {
    auto res = testing::AskSigned(*p.b.fedClient, p.a.Name());
    if (!res.ok()) state.SkipWithError(res.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignedRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_UnsignedRoundTrip(benchmark::State& state) {
  Pair& p = Servers();
  for (auto _ : state) {
    auto res = testing::AskUnsigned(p.plain, p.a.Name());
    if (!res.ok()) state.SkipWithError(res.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnsignedRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace korvalin::signing
