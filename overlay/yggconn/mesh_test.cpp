// Fifty nodes in one process, linked over loopback in a fixed random
// connected mesh: every node reaches every other; a cut link is routed
// around; a node cut off from all its neighbours is reported unreachable.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "internal/log.h"
#include "overlay/yggconn/node.h"
#include "tests/testutil/testutil.h"

namespace korvalin::yggconn {
namespace {

using testing::TempDir;

constexpr int kNodes = 50;
constexpr int kExtraLinks = 30;
// A fault shows as a failure, not a hang; nothing waits for it to pass.
constexpr auto kSafety = std::chrono::seconds(120);

class MeshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogLevel(Level::Warn);
    for (int i = 0; i < kNodes; ++i) {
      NodeOptions o;
      o.config_path = NodeConfigPath(dir.path(), "n" + std::to_string(i));
      o.listen = "tcp://127.0.0.1:0";
      o.multicast = false;
      o.link.stream_window = kInitialStreamWindow;
      o.link.send_buffer = 256 * 1024;
      o.routing.announce_period = std::chrono::milliseconds(300);
      // Links here end by closing, which is seen at once; a long hold time
      // keeps a busy machine from dropping routes that are only late.
      o.routing.hold_time = std::chrono::seconds(60);
      Result<std::unique_ptr<Node>> n = Node::Start(o);
      ASSERT_TRUE(n.ok()) << n.error().Message();
      nodes.push_back(std::move(*n));
      names.push_back(nodes.back()->DerivedServerName());
    }
    // A random tree keeps the mesh connected; the extra links give second
    // paths. The seed is fixed, so the mesh is the same on every run.
    std::mt19937 rng(24);
    for (int i = 1; i < kNodes; ++i) AddEdge(i, std::uniform_int_distribution<int>(0, i - 1)(rng), true);
    while (static_cast<int>(edges.size()) < kNodes - 1 + kExtraLinks) {
      int a = std::uniform_int_distribution<int>(0, kNodes - 1)(rng);
      int b = std::uniform_int_distribution<int>(0, kNodes - 1)(rng);
      if (a != b) AddEdge(a, b, false);
    }
    for (const auto& [a, b] : edges) {
      ASSERT_FALSE(
          nodes[a]->ConnectPeer(Context::Background(), "tcp://127.0.0.1:" + std::to_string(nodes[b]->LinkPort())));
    }
    for (auto& n : nodes) {
      listeners.push_back(n->Listener());
      http::StreamListener* l = listeners.back().get();
      // Echoes one byte on every stream, so a dial proves a round trip.
      echoes.emplace_back([l] {
        for (;;) {
          Result<std::unique_ptr<http::Stream>> s = l->Accept();
          if (!s.ok()) return;
          char c;
          (*s)->SetReadDeadline(Clock::now() + kSafety);
          if (Result<size_t> r = (*s)->Read(&c, 1); r.ok() && *r == 1) (void)(*s)->Write(&c, 1);
        }
      });
    }
  }
  void TearDown() override {
    for (auto& l : listeners) l->Close();
    for (auto& t : echoes) t.join();
    for (auto& n : nodes) n->Close();
  }

  void AddEdge(int a, int b, bool tree) {
    auto e = std::minmax(a, b);
    if (!edge_set.insert(e).second) return;
    edges.push_back(e);
    if (!tree) extra.push_back(e);
  }

  // Whether the mesh of these links stays connected without node x.
  static bool Connected(const std::set<std::pair<int, int>>& links, int x) {
    std::vector<std::vector<int>> adj(kNodes);
    for (const auto& [a, b] : links) {
      if (a == x || b == x) continue;
      adj[a].push_back(b);
      adj[b].push_back(a);
    }
    int start = x == 0 ? 1 : 0;
    std::vector<bool> seen(kNodes);
    std::vector<int> todo{start};
    seen[start] = true;
    int count = 1;
    while (!todo.empty()) {
      int n = todo.back();
      todo.pop_back();
      for (int m : adj[n]) {
        if (!seen[m]) {
          seen[m] = true;
          ++count;
          todo.push_back(m);
        }
      }
    }
    return count == kNodes - 1;
  }

  // Waits until pred holds for every node listed.
  bool WaitAll(const std::vector<int>& which, const std::function<bool(int)>& pred) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kSafety);
    for (int i : which) {
      if (!nodes[i]->WaitUntil(ctx, [&] { return pred(i); })) {
        ADD_FAILURE() << "node " << i << " did not get there";
        cancel();
        return false;
      }
    }
    cancel();
    return true;
  }

  std::vector<int> All(std::set<int> except = {}) {
    std::vector<int> out;
    for (int i = 0; i < kNodes; ++i) {
      if (!except.count(i)) out.push_back(i);
    }
    return out;
  }

  // A round trip from node i to node j over a new stream.
  Error RoundTrip(int i, int j) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kSafety);
    Result<std::unique_ptr<http::Stream>> s = nodes[i]->Dial(ctx, names[j]);
    cancel();
    if (!s.ok()) return s.error();
    if ((*s)->RemoteAddress() != names[j]) return Errorf("reached {}", (*s)->RemoteAddress());
    char c = static_cast<char>(i);
    KV_TRY((*s)->Write(&c, 1));
    (*s)->SetReadDeadline(Clock::now() + kSafety);
    char back = 0;
    KV_ASSIGN_OR_RETURN(size_t n, (*s)->Read(&back, 1));
    if (n != 1 || back != c) return NewError("no echo");
    return Error();
  }

  // Round trips from every node listed to every other one listed, the
  // sources in parallel.
  void EveryoneReachesEveryone(const std::vector<int>& which) {
    std::vector<std::thread> ts;
    std::mutex mu;
    std::vector<std::string> failures;
    for (int i : which) {
      ts.emplace_back([&, i] {
        for (int j : which) {
          if (i == j) continue;
          if (Error e = RoundTrip(i, j)) {
            std::lock_guard<std::mutex> g(mu);
            failures.push_back(fmt::format("{} -> {}: {}", i, j, e.Message()));
          }
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  }

  TempDir dir;
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<std::string> names;
  std::vector<std::pair<int, int>> edges, extra;
  std::set<std::pair<int, int>> edge_set;
  std::vector<std::unique_ptr<http::StreamListener>> listeners;
  std::vector<std::thread> echoes;
};

TEST_F(MeshTest, EveryNodeReachesEveryOtherAndRoutesAroundCuts) {
  ASSERT_TRUE(WaitAll(All(), [&](int i) { return nodes[i]->KnownPeers().size() == kNodes - 1; }));
  EveryoneReachesEveryone(All());

  // Cut a link that is not in the tree: both ends are routed around it.
  const int u = extra.front().first;
  const int v = extra.front().second;
  Clock::time_point cut = Clock::now();
  nodes[u]->DisconnectPeer(names[v]);
  auto around = [&](int from, int to) {
    std::optional<Node::RouteInfo> r = nodes[from]->RouteTo(names[to]);
    return r && r->next_hop != names[to];
  };
  ASSERT_TRUE(WaitAll({u}, [&](int) { return around(u, v); }));
  ASSERT_TRUE(WaitAll({v}, [&](int) { return around(v, u); }));
  // Informational: how long the reroute took here.
  std::cout << "rerouted around a cut link in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cut).count() << " ms\n";
  EXPECT_FALSE(RoundTrip(u, v));
  EXPECT_FALSE(RoundTrip(v, u));
  ASSERT_TRUE(WaitAll(All(), [&](int i) { return nodes[i]->KnownPeers().size() == kNodes - 1; }));

  // Cut off a node from every neighbour, one whose going leaves the rest
  // connected: everyone reports it unreachable, dialling it fails at once
  // instead of being tried again, and the rest keep their routes.
  std::set<std::pair<int, int>> live = edge_set;
  live.erase({u, v});
  int x = -1;
  for (int cand = 0; cand < kNodes && x < 0; ++cand) {
    if (Connected(live, cand)) x = cand;
  }
  ASSERT_GE(x, 0);
  for (const auto& [a, b] : live) {
    if (a == x) nodes[x]->DisconnectPeer(names[b]);
    if (b == x) nodes[x]->DisconnectPeer(names[a]);
  }
  ASSERT_TRUE(WaitAll(All({x}), [&](int i) { return !nodes[i]->Reachable(names[x]); }));
  ASSERT_TRUE(WaitAll({x}, [&](int) { return nodes[x]->KnownPeers().empty(); }));
  for (int i : All({x})) {
    Result<std::unique_ptr<http::Stream>> s = nodes[i]->Dial(Context::Background(), names[x]);
    ASSERT_FALSE(s.ok());
    // A neighbour's announcement from before the cut can bring a route
    // back for a moment; the dial then fails one hop on, where the route
    // ends, rather than here.
    const std::string relayed = "no route to destination";
    EXPECT_TRUE(Is(s.error(), ErrNoRoute) || s.error().Message().find(relayed) != std::string::npos)
        << s.error().Message();
  }
  ASSERT_TRUE(WaitAll(All({x}), [&](int i) { return nodes[i]->KnownPeers().size() == kNodes - 2; }));
}

}  // namespace
}  // namespace korvalin::yggconn
