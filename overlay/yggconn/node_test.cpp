#include "overlay/yggconn/node.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "overlay/yggconn/e2e.h"
#include "overlay/yggconn/frame.h"
#include "overlay/yggconn/testpeer.h"
#include "overlay/yggconn/tls.h"
#include "tests/testutil/testutil.h"

namespace korvalin::yggconn {
namespace {

using testing::TempDir;

// Generous limits so a fault shows as a failure rather than a hang; no
// test waits for them to pass.
constexpr auto kSafety = std::chrono::seconds(30);

NodeOptions Options(const TempDir& dir, const std::string& name) {
  NodeOptions o;
  o.config_path = NodeConfigPath(dir.path(), name);
  o.listen = "tcp://127.0.0.1:0";
  o.multicast = false;
  o.redial_min = std::chrono::milliseconds(10);
  o.redial_max = std::chrono::milliseconds(200);
  o.link.stream_window = 128 * 1024;
  o.link.send_buffer = 256 * 1024;
  return o;
}

std::unique_ptr<Node> StartNode(NodeOptions o) {
  Result<std::unique_ptr<Node>> n = Node::Start(std::move(o));
  EXPECT_TRUE(n.ok()) << n.error().Message();
  return n.ok() ? std::move(*n) : nullptr;
}

std::string Addr(const Node& n) { return "tcp://127.0.0.1:" + std::to_string(n.LinkPort()); }

std::string Pattern(int seed, size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2166136261u ^ static_cast<uint32_t>(seed);
  for (size_t i = 0; i < n; ++i) {
    x = x * 16777619u + 1;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

Result<std::string> ReadAll(http::Stream& s) {
  std::string out;
  char buf[16384];
  for (;;) {
    KV_ASSIGN_OR_RETURN(size_t n, s.Read(buf, sizeof buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

// Two nodes, the second with the first as its static peer.
class LinkedPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a = StartNode(Options(dir, "a"));
    ASSERT_TRUE(a);
    NodeOptions bo = Options(dir, "b");
    bo.static_peer = Addr(*a);
    b = StartNode(bo);
    ASSERT_TRUE(b);
    auto [ctx, cancel] = WithTimeout(Context::Background(), kSafety);
    ASSERT_TRUE(b->WaitForPeer(ctx, a->DerivedServerName()));
    ASSERT_TRUE(a->WaitForPeer(ctx, b->DerivedServerName()));
    cancel();
    listener = a->Listener();
  }
  std::unique_ptr<http::Stream> Accept() {
    Result<std::unique_ptr<http::Stream>> s = listener->Accept();
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? std::move(*s) : nullptr;
  }

  TempDir dir;
  std::unique_ptr<Node> a, b;
  std::unique_ptr<http::StreamListener> listener;
};

TEST_F(LinkedPairTest, IdentityAndKnownPeers) {
  std::string name = a->DerivedServerName();
  EXPECT_EQ(name.size(), 64u);
  EXPECT_EQ(name, crypto::HexEncode(a->PublicKey()));
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a->SigningPrivateKey().size(), 64u);
  EXPECT_EQ(a->SigningPrivateKey().substr(32), a->PublicKey());
  EXPECT_EQ(a->KnownPeers(), std::vector<std::string>{b->DerivedServerName()});
  EXPECT_EQ(b->KnownPeers(), std::vector<std::string>{a->DerivedServerName()});
  EXPECT_EQ(listener->Address(), name);
}

// Several streams at once from dialler to target; one of them is never read
// until the others are done, and must not hold them back.
void ExpectSlowReaderStallsNoOtherStream(Node& dialler, Node& target, http::StreamListener& listener) {
  constexpr int kFast = 4;
  constexpr size_t kFastBytes = 1 << 20;
  constexpr size_t kSlowBytes = 4 << 20;
  std::atomic<bool> slow_writer_done{false};
  std::vector<std::thread> writers;
  auto accept = [&]() -> std::unique_ptr<http::Stream> {
    Result<std::unique_ptr<http::Stream>> s = listener.Accept();
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? std::move(*s) : nullptr;
  };

  // The slow stream is opened first and filled as fast as the window allows.
  Result<std::unique_ptr<http::Stream>> slow = dialler.Dial(Context::Background(), target.DerivedServerName());
  ASSERT_TRUE(slow.ok()) << slow.error().Message();
  writers.emplace_back([&, s = std::move(*slow)] {
    std::string tag(1, 'S');
    std::string data = Pattern(99, kSlowBytes);
    EXPECT_FALSE(s->Write(tag.data(), 1));
    EXPECT_FALSE(s->Write(data.data(), data.size()));
    slow_writer_done = true;
    s->Close();
  });
  for (int i = 0; i < kFast; ++i) {
    Result<std::unique_ptr<http::Stream>> s = dialler.Dial(Context::Background(), target.DerivedServerName());
    ASSERT_TRUE(s.ok()) << s.error().Message();
    writers.emplace_back([i, s = std::move(*s)] {
      std::string tag(1, static_cast<char>('0' + i));
      std::string data = Pattern(i, kFastBytes);
      EXPECT_FALSE(s->Write(tag.data(), 1));
      EXPECT_FALSE(s->Write(data.data(), data.size()));
      s->Close();
    });
  }

  std::unique_ptr<http::Stream> slow_in;
  std::vector<std::thread> readers;
  std::atomic<int> fast_ok{0};
  for (int n = 0; n < kFast + 1; ++n) {
    std::unique_ptr<http::Stream> s = accept();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->RemoteAddress(), dialler.DerivedServerName());
    EXPECT_EQ(s->LocalAddress(), target.DerivedServerName());
    s->SetReadDeadline(Clock::now() + kSafety);
    char tag = 0;
    Result<size_t> r = s->Read(&tag, 1);
    ASSERT_TRUE(r.ok() && *r == 1) << r.error().Message();
    if (tag == 'S') {
      slow_in = std::move(s);
      continue;
    }
    readers.emplace_back([&fast_ok, tag, s = std::move(s)] {
      Result<std::string> got = ReadAll(*s);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, Pattern(tag - '0', kFastBytes));
      ++fast_ok;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(fast_ok.load(), kFast);
  ASSERT_TRUE(slow_in);
  // Its writer is held back by the window, not finished.
  EXPECT_FALSE(slow_writer_done.load());

  Result<std::string> got = ReadAll(*slow_in);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, Pattern(99, kSlowBytes));
  for (auto& t : writers) t.join();
  EXPECT_TRUE(slow_writer_done.load());
}

TEST_F(LinkedPairTest, SlowReaderDoesNotStallOtherStreams) { ExpectSlowReaderStallsNoOtherStream(*b, *a, *listener); }

// The same through a node in the middle, which relays every stream: each
// hop has its own window.
TEST(NodeTest, SlowReaderDoesNotStallOtherRelayedStreams) {
  TempDir dir;
  auto a = StartNode(Options(dir, "a"));
  auto b = StartNode(Options(dir, "b"));
  auto c = StartNode(Options(dir, "c"));
  ASSERT_TRUE(a && b && c);
  ASSERT_FALSE(a->ConnectPeer(Context::Background(), Addr(*b)));
  ASSERT_FALSE(c->ConnectPeer(Context::Background(), Addr(*b)));
  auto [ctx, cancel] = WithTimeout(Context::Background(), kSafety);
  ASSERT_TRUE(c->WaitForPeer(ctx, a->DerivedServerName()));
  cancel();
  ASSERT_EQ(c->RouteTo(a->DerivedServerName())->next_hop, b->DerivedServerName());
  auto listener = a->Listener();
  ExpectSlowReaderStallsNoOtherStream(*c, *a, *listener);
}

TEST_F(LinkedPairTest, BothDirectionsAndClose) {
  Result<std::unique_ptr<http::Stream>> out =
      b->DialFunc()(Context::Background(), "matrix://" + a->DerivedServerName() + "/_matrix/x");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  std::unique_ptr<http::Stream> s = std::move(*out);
  ASSERT_FALSE(s->Write("ping", 4));
  std::unique_ptr<http::Stream> in = Accept();
  ASSERT_TRUE(in);
  char buf[16];
  Result<size_t> n = in->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "ping");
  ASSERT_FALSE(in->Write("pong", 4));
  n = s->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "pong");

  // A read with a past deadline times out; the stream stays usable.
  s->SetReadDeadline(Clock::now());
  EXPECT_TRUE(Is(s->Read(buf, sizeof buf).error(), http::ErrTimeout));
  s->SetReadDeadline(std::nullopt);
  // A write beyond the peer's window, which nobody reads, times out too.
  in->SetWriteDeadline(Clock::now());
  std::string big(1 << 20, 'x');
  EXPECT_TRUE(Is(in->Write(big.data(), big.size()), http::ErrTimeout));
  in->SetWriteDeadline(std::nullopt);

  std::promise<void> peer_gone;
  in->NotifyOnPeerClose([&] { peer_gone.set_value(); });
  s->Close();
  peer_gone.get_future().wait();
  EXPECT_TRUE(Is(s->Read(buf, sizeof buf).error(), http::ErrClosed));
  EXPECT_TRUE(Is(s->Write("x", 1), http::ErrClosed));
  // The peer reads what was sent before the close, then the end.
  Result<std::string> rest = ReadAll(*in);
  EXPECT_TRUE(rest.ok()) << rest.error().Message();
  EXPECT_TRUE(in->Write("late", 4)) << "writing to a closed stream succeeded";

  // Registering after the peer left fires at once.
  bool fired = false;
  in->NotifyOnPeerClose([&] { fired = true; });
  EXPECT_TRUE(fired);
}

// Readiness lets the HTTP server wait for a connection's next request
// without a thread: it fires on data, on the peer's close and on a local
// close, and at once when a read would not wait.
TEST_F(LinkedPairTest, ReadinessFiresOnDataAndOnEitherClose) {
  auto dial = [&] {
    Result<std::unique_ptr<http::Stream>> out =
        b->DialFunc()(Context::Background(), "matrix://" + a->DerivedServerName() + "/_matrix/x");
    EXPECT_TRUE(out.ok()) << out.error().Message();
    return out.ok() ? std::move(*out) : nullptr;
  };
  struct Flag {
    std::promise<void> p;
    std::atomic<int> calls{0};
    std::function<void()> cb() {
      return [this] {
        if (calls++ == 0) p.set_value();
      };
    }
    void Wait() { p.get_future().wait(); }
  };
  char buf[16];
  std::unique_ptr<http::Stream> s = dial();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Write("a", 1));
  std::unique_ptr<http::Stream> in = Accept();
  ASSERT_TRUE(in);
  ASSERT_EQ(in->Read(buf, sizeof buf).value_or(0), 1u);

  Flag data;
  ASSERT_TRUE(in->NotifyOnReadable(data.cb()));
  EXPECT_EQ(data.calls, 0) << "fired with nothing to read";
  ASSERT_FALSE(s->Write("b", 1));
  data.Wait();
  Result<size_t> n = in->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "b");

  Flag closed;
  ASSERT_TRUE(in->NotifyOnReadable(closed.cb()));
  s->Close();
  closed.Wait();
  EXPECT_EQ(in->Read(buf, sizeof buf).value_or(1), 0u);
  Flag after;  // the end is already here
  ASSERT_TRUE(in->NotifyOnReadable(after.cb()));
  EXPECT_EQ(after.calls, 1);

  std::unique_ptr<http::Stream> s2 = dial();
  ASSERT_TRUE(s2);
  Flag local;
  ASSERT_TRUE(s2->NotifyOnReadable(local.cb()));
  s2->Close();
  local.Wait();
  EXPECT_EQ(local.calls, 1);
}

TEST_F(LinkedPairTest, DialErrors) {
  Result<std::unique_ptr<http::Stream>> r = b->Dial(Context::Background(), std::string(64, 'c'));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrNoRoute)) << r.error().Message();
  r = b->Dial(Context::Background(), "not-a-key");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("is not a node key"), std::string::npos) << r.error().Message();
}

TEST_F(LinkedPairTest, StaticPeerIsRedialledAndKeepsItsName) {
  std::string name = a->DerivedServerName();
  uint16_t port = a->LinkPort();
  Result<std::unique_ptr<http::Stream>> s = b->Dial(Context::Background(), name);
  ASSERT_TRUE(s.ok());
  std::unique_ptr<http::Stream> held = Accept();
  ASSERT_TRUE(held);

  // The node goes while the stream is open at both ends: the stream over the
  // dead link fails instead of hanging.
  listener.reset();
  a.reset();
  char c;
  Result<size_t> r = (*s)->Read(&c, 1);
  EXPECT_FALSE(r.ok());
  held.reset();

  NodeOptions ao = Options(dir, "a");
  ao.listen = "tcp://127.0.0.1:" + std::to_string(port);
  a = StartNode(ao);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->DerivedServerName(), name);
  auto [ctx, cancel] = WithTimeout(Context::Background(), kSafety);
  ASSERT_TRUE(b->WaitForPeer(ctx, name));
  cancel();
  listener = a->Listener();
  s = b->Dial(Context::Background(), name);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_FALSE((*s)->Write("again", 5));
  std::unique_ptr<http::Stream> in = Accept();
  ASSERT_TRUE(in);
  char buf[8];
  Result<size_t> n = in->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "again");
}

// The names a reachable-handler was called with, in order.
class ReachableLog {
 public:
  Node::ReachableHandler Handler() {
    return [this](const std::vector<std::string>& names) {
      std::lock_guard<std::mutex> g(mu_);
      names_.insert(names_.end(), names.begin(), names.end());
      cv_.notify_all();
    };
  }
  // Waits until name has been reported n times in all.
  bool WaitFor(const std::string& name, int n = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kSafety, [&] { return std::count(names_.begin(), names_.end(), name) >= n; });
  }
  int Count(const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(std::count(names_.begin(), names_.end(), name));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
};

// A node hears of every node that becomes reachable: over a link it took or
// dialled, or a route through a neighbour; again when one comes back; and
// of those reachable already when it starts listening.
TEST(NodeTest, ReachableNodesAreReportedAsTheyComeAndAgainWhenTheyReturn) {
  TempDir dir;
  auto opts = [&](const std::string& name) {
    NodeOptions o = Options(dir, name);
    o.routing.announce_period = std::chrono::milliseconds(50);
    return o;
  };
  auto a = StartNode(opts("a"));
  ASSERT_TRUE(a);
  ReachableLog atA;
  a->SetReachableHandler(atA.Handler());
  NodeOptions bo = opts("b");
  bo.static_peer = Addr(*a);
  auto b = StartNode(bo);
  ASSERT_TRUE(b);
  const std::string nameA = a->DerivedServerName(), nameB = b->DerivedServerName();
  EXPECT_TRUE(atA.WaitFor(nameB));  // b dialled a

  // b's handler comes after its link: it hears of a at once.
  ReachableLog atB;
  b->SetReachableHandler(atB.Handler());
  EXPECT_TRUE(atB.WaitFor(nameA));

  // c links to b only; a reaches it through b.
  NodeOptions co = opts("c");
  co.static_peer = Addr(*b);
  auto c = StartNode(co);
  ASSERT_TRUE(c);
  const std::string nameC = c->DerivedServerName();
  EXPECT_TRUE(atA.WaitFor(nameC));
  EXPECT_TRUE(atB.WaitFor(nameC));

  // b's own link to a goes and b dials it again.
  a->DisconnectPeer(nameB);
  EXPECT_TRUE(atB.WaitFor(nameA, 2));
  EXPECT_TRUE(atA.WaitFor(nameB, 2));

  // c goes and comes back with the same key.
  NodeOptions again = co;
  c.reset();
  auto [ctx, cancel] = WithTimeout(Context::Background(), kSafety);
  EXPECT_TRUE(a->WaitUntil(ctx, [&] { return !a->Reachable(nameC); }));
  c = StartNode(again);
  ASSERT_TRUE(c);
  EXPECT_TRUE(atA.WaitFor(nameC, 2));
  cancel();

  // No more calls once the handler is taken away.
  a->SetReachableHandler(nullptr);
  int before = atA.Count(nameB);
  a->DisconnectPeer(nameB);
  auto [ctx2, cancel2] = WithTimeout(Context::Background(), kSafety);
  EXPECT_TRUE(a->WaitUntil(ctx2, [&] { return !a->Reachable(nameB); }));
  EXPECT_TRUE(a->WaitForPeer(ctx2, nameB));
  cancel2();
  EXPECT_EQ(atA.Count(nameB), before);
}

// The wait between two dials of the static peer stays within a few
// seconds, spread so that nodes do not dial in step.
TEST(NodeTest, TheStaticPeerIsDialledAgainWithinAFewSeconds) {
  using std::chrono::milliseconds;
  NodeOptions defaults;
  EXPECT_LE(RedialWait(defaults.redial_max, ~uint64_t{0}), std::chrono::seconds(5));
  EXPECT_EQ(RedialWait(milliseconds(4000), 0), milliseconds(3000));
  EXPECT_EQ(RedialWait(milliseconds(4000), uint64_t{1} << 63), milliseconds(4000));
  Clock::duration longest = RedialWait(milliseconds(4000), ~uint64_t{0});
  EXPECT_LT(longest, milliseconds(5000));
  EXPECT_GT(longest, milliseconds(4999));
}

// Dialling a node by key: the node at the address must prove that key.
TEST(NodeTest, NamedPeerMustHoldItsKey) {
  TempDir dir;
  auto a = StartNode(Options(dir, "a"));
  auto b = StartNode(Options(dir, "b"));
  auto c = StartNode(Options(dir, "c"));
  ASSERT_TRUE(a && b && c);

  Error err = a->ConnectPeer(Context::Background(), Addr(*b) + "?key=" + c->DerivedServerName());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("the node there is " + b->DerivedServerName() + ", not " + c->DerivedServerName()),
            std::string::npos)
      << err.Message();
  EXPECT_TRUE(a->KnownPeers().empty());

  // Linking to itself is refused too.
  EXPECT_TRUE(a->ConnectPeer(Context::Background(), Addr(*a)));

  ASSERT_FALSE(a->ConnectPeer(Context::Background(), Addr(*b) + "?key=" + b->DerivedServerName()));
  EXPECT_EQ(a->KnownPeers(), std::vector<std::string>{b->DerivedServerName()});
}

// A second link between the same two nodes (both dialled at once, or one
// dialled twice) leaves one link in use without cutting off streams that
// are already open on the other.
TEST(NodeTest, SecondLinkDoesNotCutOpenStreams) {
  for (bool same_dialler : {false, true}) {
    SCOPED_TRACE(same_dialler ? "same dialler" : "both dial");
    TempDir dir;
    auto a = StartNode(Options(dir, "a"));
    auto b = StartNode(Options(dir, "b"));
    ASSERT_TRUE(a && b);
    auto la = a->Listener();
    auto lb = b->Listener();
    ASSERT_FALSE(a->ConnectPeer(Context::Background(), Addr(*b)));
    Result<std::unique_ptr<http::Stream>> ab = a->Dial(Context::Background(), b->DerivedServerName());
    ASSERT_TRUE(ab.ok()) << ab.error().Message();
    ASSERT_FALSE((*ab)->Write("one", 3));
    Result<std::unique_ptr<http::Stream>> ab_in = lb->Accept();
    ASSERT_TRUE(ab_in.ok());

    if (same_dialler) {
      ASSERT_FALSE(a->ConnectPeer(Context::Background(), Addr(*b)));
    } else {
      ASSERT_FALSE(b->ConnectPeer(Context::Background(), Addr(*a)));
    }
    auto [ctx, cancel] = WithTimeout(Context::Background(), kSafety);
    ASSERT_TRUE(a->WaitForPeer(ctx, b->DerivedServerName()));
    ASSERT_TRUE(b->WaitForPeer(ctx, a->DerivedServerName()));
    cancel();

    // New streams both ways work...
    Result<std::unique_ptr<http::Stream>> ba = b->Dial(Context::Background(), a->DerivedServerName());
    ASSERT_TRUE(ba.ok()) << ba.error().Message();
    ASSERT_FALSE((*ba)->Write("two", 3));
    Result<std::unique_ptr<http::Stream>> ba_in = la->Accept();
    ASSERT_TRUE(ba_in.ok());
    char buf[8];
    Result<size_t> n = (*ba_in)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(std::string(buf, *n), "two");

    // ...and the first stream carries on in both directions to its end.
    n = (*ab_in)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(std::string(buf, *n), "one");
    ASSERT_FALSE((*ab_in)->Write("back", 4));
    n = (*ab)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(std::string(buf, *n), "back");
    (*ab)->Close();
    Result<std::string> rest = ReadAll(**ab_in);
    EXPECT_TRUE(rest.ok()) << rest.error().Message();
  }
}

// Streams beyond the accept backlog are refused, and the dialler is told.
TEST(NodeTest, StreamsBeyondTheBacklogAreRefused) {
  TempDir dir;
  NodeOptions ao = Options(dir, "a");
  ao.accept_backlog = 1;
  auto a = StartNode(ao);
  auto b = StartNode(Options(dir, "b"));
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(b->ConnectPeer(Context::Background(), Addr(*a)));
  // Dial runs the end-to-end handshake, so a refused stream fails there.
  Result<std::unique_ptr<http::Stream>> first = b->Dial(Context::Background(), a->DerivedServerName());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  Result<std::unique_ptr<http::Stream>> second = b->Dial(Context::Background(), a->DerivedServerName());
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().Message().find("refused"), std::string::npos) << second.error().Message();
  char c;

  // The first one waits in the backlog and works once accepted.
  ASSERT_FALSE((*first)->Write("x", 1));
  auto listener = a->Listener();
  Result<std::unique_ptr<http::Stream>> in = listener->Accept();
  ASSERT_TRUE(in.ok());
  Result<size_t> r = (*in)->Read(&c, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(c, 'x');
}

// A linked node that claims, inside its link, to open streams for another
// node reaches nobody as that node, here or through a relay: the end-to-end
// handshake asks for that node's signature. Its own streams go through.
TEST(NodeTest, NeighbourCannotPoseAsAnotherNode) {
  TempDir dir;
  auto a = StartNode(Options(dir, "a"));
  auto b = StartNode(Options(dir, "b"));
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(b->ConnectPeer(Context::Background(), Addr(*a)));
  auto la = a->Listener();
  auto lb = b->Listener();
  crypto::Ed25519KeyPair impostor = crypto::Ed25519Generate();
  Result<std::unique_ptr<TestPeer>> peer = TestPeer::Connect(impostor, a->LinkPort());
  ASSERT_TRUE(peer.ok()) << peer.error().Message();

  crypto::Bytes stranger = crypto::Ed25519Generate().public_key;
  struct Case {
    const char* name;
    crypto::Bytes opener;
    const Node* target;
  } cases[] = {
      {"as b, to a", b->PublicKey(), a.get()},
      {"as a, to b through a", a->PublicKey(), b.get()},
      {"as another node, to b through a", stranger, b.get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<http::Stream>> t =
        (*peer)->link().OpenStream(StreamInfo{c.opener, c.target->PublicKey(), kDefaultHopLimit});
    ASSERT_TRUE(t.ok());
    Result<std::unique_ptr<http::Stream>> s =
        SecureDial(std::move(*t), impostor.private_key, c.target->PublicKey(), Clock::now() + kSafety);
    EXPECT_FALSE(s.ok());
  }

  // Nothing forged was accepted, so the first stream each node takes is the
  // honest one.
  for (auto [target, listener] : {std::pair{a.get(), la.get()}, std::pair{b.get(), lb.get()}}) {
    Result<std::unique_ptr<http::Stream>> t =
        (*peer)->link().OpenStream(StreamInfo{impostor.public_key, target->PublicKey(), kDefaultHopLimit});
    ASSERT_TRUE(t.ok());
    Result<std::unique_ptr<http::Stream>> s =
        SecureDial(std::move(*t), impostor.private_key, target->PublicKey(), Clock::now() + kSafety);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    ASSERT_FALSE((*s)->Write("honest", 6));
    Result<std::unique_ptr<http::Stream>> in = listener->Accept();
    ASSERT_TRUE(in.ok());
    EXPECT_EQ((*in)->RemoteAddress(), crypto::HexEncode(impostor.public_key));
    char buf[16];
    Result<size_t> n = (*in)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(std::string(buf, *n), "honest");
  }
}

// Writes all of data on a non-blocking TLS session.
void SSLWriteAll(SSL* ssl, int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    int r = SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off));
    if (r > 0) {
      off += static_cast<size_t>(r);
      continue;
    }
    int e = SSL_get_error(ssl, r);
    ASSERT_TRUE(e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) << OpenSSLErrors();
    ASSERT_FALSE(WaitFD(fd, e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, Clock::now() + kSafety, -1));
  }
}

// The next frame of the given type from a non-blocking TLS session.
std::optional<FrameReader::Frame> SSLReadFrame(SSL* ssl, int fd, FrameReader& reader, FrameType type) {
  for (;;) {
    std::string err;
    while (auto f = reader.Next(&err)) {
      if (f->header.type == type) return f;
    }
    if (!err.empty()) return std::nullopt;
    char buf[16384];
    int r = SSL_read(ssl, buf, sizeof buf);
    if (r > 0) {
      reader.Feed(buf, static_cast<size_t>(r));
      continue;
    }
    int e = SSL_get_error(ssl, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return std::nullopt;
    if (WaitFD(fd, e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, Clock::now() + kSafety, -1)) return std::nullopt;
  }
}

// Sending past the window a stream gave resets that stream.
TEST(NodeTest, SendingPastTheWindowResetsTheStream) {
  TempDir dir;
  NodeOptions ao = Options(dir, "a");
  ao.link.stream_window = kInitialStreamWindow;  // no credit beyond the first frame
  auto a = StartNode(ao);
  ASSERT_TRUE(a);

  crypto::Ed25519KeyPair impostor = crypto::Ed25519Generate();
  Result<std::unique_ptr<TLSIdentity>> id = TLSIdentity::New(impostor.private_key);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a->LinkPort());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::fcntl(fd, F_SETFL, O_NONBLOCK), 0);
  Result<HandshakeResult> hs = Handshake(**id, fd, false, Clock::now() + kSafety, -1);
  ASSERT_TRUE(hs.ok()) << hs.error().Message();
  EXPECT_EQ(hs->peer_key, a->PublicKey());

  auto frame = [&](FrameType t, std::string p) {
    FrameHeader h;
    h.type = t;
    h.flags = kFlagFromOpener;
    h.stream_id = 3;
    h.src = impostor.public_key;
    h.dst = a->PublicKey();
    std::string out;
    AppendFrame(out, h, p);
    return out;
  };
  // Six bytes of the window are used and not given back, then a whole frame.
  SSLWriteAll(hs->ssl.get(), fd,
              frame(FrameType::Open, "") + frame(FrameType::Data, "honest") +
                  frame(FrameType::Data, std::string(kMaxFramePayload, 'f')));
  FrameReader reader;
  std::optional<FrameReader::Frame> reset = SSLReadFrame(hs->ssl.get(), fd, reader, FrameType::Reset);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->header.stream_id, 3u);
  EXPECT_EQ(reset->payload, "flow control window exceeded");
  hs->ssl.reset();
  ::close(fd);
}

// A neighbour's frame that breaks a stream's rules is answered with a
// RESET of that stream, naming the rule.
TEST(NodeTest, FramesBreakingAStreamsRulesResetIt) {
  TempDir dir;
  NodeOptions ao = Options(dir, "a");
  ao.link.max_streams = 1;
  auto a = StartNode(ao);
  ASSERT_TRUE(a);

  struct Frame {
    FrameType type;
    uint32_t stream;
    std::string payload;
  };
  struct Case {
    std::string name;
    std::vector<Frame> frames;
    uint32_t resetStream;
    std::string reason;
  };
  std::vector<Case> all = {
      {"data on a stream never opened", {{FrameType::Data, 5, "x"}}, 5, "unknown stream"},
      {"a stream opened twice", {{FrameType::Open, 3, ""}, {FrameType::Open, 3, ""}}, 3, "stream opened twice"},
      {"more streams than the link takes", {{FrameType::Open, 3, ""}, {FrameType::Open, 5, ""}}, 5, "too many streams"},
      {"a window frame of the wrong size",
       {{FrameType::Open, 3, ""}, {FrameType::Window, 3, "abc"}},
       3,
       "bad window frame"},
      {"more credit than any window", {{FrameType::Open, 3, ""}}, 3, "window too large"},
  };
  // 257 grants of the largest window: past the 2^40 bytes of credit a
  // stream may hold.
  for (int i = 0; i < 257; ++i) all.back().frames.push_back({FrameType::Window, 3, std::string(4, '\xff')});

  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    crypto::Ed25519KeyPair peer = crypto::Ed25519Generate();
    Result<std::unique_ptr<TLSIdentity>> id = TLSIdentity::New(peer.private_key);
    ASSERT_TRUE(id.ok()) << id.error().Message();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(a->LinkPort());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::fcntl(fd, F_SETFL, O_NONBLOCK), 0);
    Result<HandshakeResult> hs = Handshake(**id, fd, false, Clock::now() + kSafety, -1);
    ASSERT_TRUE(hs.ok()) << hs.error().Message();
    std::string out;
    for (const Frame& f : c.frames) {
      FrameHeader h;
      h.type = f.type;
      h.flags = kFlagFromOpener;
      h.stream_id = f.stream;
      h.src = peer.public_key;
      h.dst = a->PublicKey();
      AppendFrame(out, h, f.payload);
    }
    SSLWriteAll(hs->ssl.get(), fd, out);
    FrameReader reader;
    std::optional<FrameReader::Frame> reset = SSLReadFrame(hs->ssl.get(), fd, reader, FrameType::Reset);
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->header.stream_id, c.resetStream);
    EXPECT_EQ(reset->header.flags, 0) << "an answer for a stream the neighbour opened";
    EXPECT_EQ(reset->payload, c.reason);
    hs->ssl.reset();
    ::close(fd);
  }
}

// A link with nothing to carry sends keep-alives; one whose peer sends
// nothing at all (a stopped process, a cut cable) ends within the idle
// time-out.
TEST(NodeTest, AQuietLinkIsKeptAliveAndASilentOneEnds) {
  TempDir dir;
  NodeOptions ao = Options(dir, "a");
  ao.routing.announce_period = std::chrono::hours(1);  // no announcements to keep it busy
  ao.link.keepalive_interval = std::chrono::milliseconds(20);
  ao.link.idle_timeout = std::chrono::seconds(2);
  auto a = StartNode(ao);
  ASSERT_TRUE(a);

  crypto::Ed25519KeyPair silent = crypto::Ed25519Generate();
  Result<std::unique_ptr<TLSIdentity>> id = TLSIdentity::New(silent.private_key);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a->LinkPort());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::fcntl(fd, F_SETFL, O_NONBLOCK), 0);
  Result<HandshakeResult> hs = Handshake(**id, fd, false, Clock::now() + kSafety, -1);
  ASSERT_TRUE(hs.ok()) << hs.error().Message();
  auto [ctx, cancel] = WithTimeout(Context::Background(), kSafety);
  ASSERT_TRUE(a->WaitForPeer(ctx, crypto::HexEncode(silent.public_key)));

  // Keep-alives: a WINDOW of nothing for stream 0, again and again.
  FrameReader reader;
  for (int i = 0; i < 2; ++i) {
    std::optional<FrameReader::Frame> f = SSLReadFrame(hs->ssl.get(), fd, reader, FrameType::Window);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->header.stream_id, 0u);
    EXPECT_EQ(f->payload, std::string(4, '\0'));
  }
  // This end says nothing; the node gives the link up.
  EXPECT_FALSE(SSLReadFrame(hs->ssl.get(), fd, reader, FrameType::Reset));
  EXPECT_TRUE(a->WaitUntil(ctx, [&] { return !a->Reachable(crypto::HexEncode(silent.public_key)); }));
  cancel();
  hs->ssl.reset();
  ::close(fd);
}

}  // namespace
}  // namespace korvalin::yggconn
