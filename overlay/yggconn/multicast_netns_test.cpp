// Multicast discovery between two network namespaces joined by a veth pair.
// The test builds and removes the namespaces itself, so it needs root; each
// node runs in a child process that has entered one namespace.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "overlay/yggconn/multicast.h"
#include "overlay/yggconn/netns_testutil.h"
#include "overlay/yggconn/node.h"
#include "tests/testutil/testutil.h"

namespace korvalin::yggconn {
namespace {

using testing::TempDir;

// Bounds the wait for the link and each stream's reads, so a fault ends in a report and not a
// hang.
constexpr auto kSafety = std::chrono::seconds(60);

// In the child, inside its namespace: start the node, wait for the other
// node to be found, and exchange a message each way over streams.
void ChildMain(const std::string& config, const std::string& other, int report, int control) {
  // Does not return, so the code after each check can use the result. _exit skips the exit
  // handlers and static destructors the child inherited from the test process.
  auto fail = [&](const std::string& why) {
    Report(report, why);
    ::_exit(1);
  };

  NodeOptions o;
  o.config_path = config;
  // The system picks the port, and the child is given only the other node's key, so the address to
  // dial has to come from discovery.
  o.listen = "tcp://[::]:0";
  o.beacon_period = std::chrono::milliseconds(100);
  Result<std::unique_ptr<Node>> node = Node::Start(o);
  if (!node.ok()) fail("start: " + node.error().Message());
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kSafety);
    if (!(*node)->WaitForPeer(ctx, other)) fail("no link to the other namespace's node");
    cancel();
  }
  auto listener = (*node)->Listener();
  // Both children run this same sequence, so each must dial and write before it accepts; if both
  // accepted first, each would wait for the other's stream.
  Result<std::unique_ptr<http::Stream>> out = (*node)->Dial(Context::Background(), other);
  if (!out.ok()) fail("dial: " + out.error().Message());
  (*out)->SetReadDeadline(Clock::now() + kSafety);
  if (Error e = (*out)->Write("hello", 5)) fail("write: " + e.Message());
  Result<std::unique_ptr<http::Stream>> in = listener->Accept();
  if (!in.ok()) fail("accept: " + in.error().Message());
  if ((*in)->RemoteAddress() != other) fail("stream from " + (*in)->RemoteAddress());
  (*in)->SetReadDeadline(Clock::now() + kSafety);
  std::string got;
  char buf[16];
  // A read may return only part of the message, so the pieces are gathered; 0 bytes means the
  // stream ended too soon.
  while (got.size() < 5) {
    Result<size_t> n = (*in)->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) fail("read hello");
    got.append(buf, *n);
  }
  if (got != "hello") fail("got " + got);
  if (Error e = (*in)->Write("ack", 3)) fail("write ack: " + e.Message());
  got.clear();
  // The ack comes back on the stream this node opened, which proves that one stream carries data
  // both ways.
  while (got.size() < 3) {
    Result<size_t> n = (*out)->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) fail("read ack");
    got.append(buf, *n);
  }
  if (got != "ack") fail("got " + got);

  // Reported before waiting: the other node may still be reading its ack, and leaving now could
  // cut the link under it.
  Report(report, "ok");
  // Stay linked until both sides are done.
  AwaitRelease(control);
  in->reset();
  out->reset();
  node->reset();
}

TEST(MulticastDiscoveryTest, NodesInTwoNamespacesFindAndLinkToEachOther) {
  ASSERT_EQ(::geteuid(), 0u) << "this test must run as root: it creates network namespaces and a veth pair";
  Namespaces ns;
  std::string error;
  ASSERT_TRUE(ns.Add("a", &error) && ns.Add("b", &error) && ns.Join("a", "a", "b", "b", &error))
      << "cannot build the test network (ip netns / ip link): " << error;

  TempDir dir;
  // The configs are created here, before the children start, so that each child can be told the
  // other's key. Each node then starts from the same path.
  Result<NodeConfig> ca = LoadOrCreateNodeConfig(NodeConfigPath(dir.path(), "a"));
  Result<NodeConfig> cb = LoadOrCreateNodeConfig(NodeConfigPath(dir.path(), "b"));
  ASSERT_TRUE(ca.ok() && cb.ok());
  std::string ka = crypto::HexEncode(ca->public_key), kb = crypto::HexEncode(cb->public_key);

  std::string pa = NodeConfigPath(dir.path(), "a"), pb = NodeConfigPath(dir.path(), "b");
  Child a = SpawnInNamespace(ns.Name("a"), [&](int report, int control) { ChildMain(pa, kb, report, control); });
  Child b = SpawnInNamespace(ns.Name("b"), [&](int report, int control) { ChildMain(pb, ka, report, control); });
  ASSERT_GT(a.pid, 0);
  ASSERT_GT(b.pid, 0);
  // Both reports are read before either child is finished, so neither node is taken down while the
  // other still needs it.
  std::string ra = ReadLine(a.report), rb = ReadLine(b.report);
  EXPECT_EQ(ra, "ok");
  EXPECT_EQ(rb, "ok");
  // One failed child can leave the other waiting out its time limit, so both are killed.
  if (ra != "ok" || rb != "ok") {
    ::kill(a.pid, SIGKILL);
    ::kill(b.pid, SIGKILL);
  }
  EXPECT_TRUE(FinishChild(a));
  EXPECT_TRUE(FinishChild(b));
}

}  // namespace
}  // namespace korvalin::yggconn
