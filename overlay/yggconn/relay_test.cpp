// Streams across a node in the middle, and what a neighbour can and cannot
// do with route announcements. The node in the middle is the test's own
// (TestPeer), so it can read, change or answer what it carries.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "overlay/yggconn/e2e.h"
#include "overlay/yggconn/node.h"
#include "overlay/yggconn/testpeer.h"
#include "tests/testutil/testutil.h"

namespace korvalin::yggconn {
namespace {

using testing::TempDir;

constexpr auto kSafety = std::chrono::seconds(30);

NodeOptions Options(const TempDir& dir, const std::string& name) {
  NodeOptions o;
  o.config_path = NodeConfigPath(dir.path(), name);
  o.listen = "tcp://127.0.0.1:0";
  o.multicast = false;
  o.routing.announce_period = std::chrono::milliseconds(50);
  return o;
}

std::unique_ptr<Node> StartNode(NodeOptions o) {
  Result<std::unique_ptr<Node>> n = Node::Start(std::move(o));
  EXPECT_TRUE(n.ok()) << n.error().Message();
  return n.ok() ? std::move(*n) : nullptr;
}

Result<std::string> ReadN(http::Stream& s, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    KV_ASSIGN_OR_RETURN(size_t k, s.Read(buf, std::min(sizeof buf, n - out.size())));
    if (k == 0) return NewError("end of stream");
    out.append(buf, k);
  }
  return out;
}

// Announcements passed on one hop further, as a relay would.
std::string OneHopFurther(std::string_view payload) {
  Result<std::vector<RouteEntry>> entries = DecodeRouteEntries(payload);
  std::string out;
  if (!entries.ok()) return out;
  for (RouteEntry e : *entries) {
    if (e.metric != kInfiniteMetric) ++e.metric;
    AppendRouteEntry(out, e);
  }
  return out;
}

// A – M – C: A and C are nodes, M the test's relay between them.
class ThroughTheMiddleTest : public ::testing::Test {
 protected:
  enum class Mode { Relay, Tamper, PoseAsTarget };

  void SetUp() override {
    a = StartNode(Options(dir, "a"));
    c = StartNode(Options(dir, "c"));
    ASSERT_TRUE(a && c);
    Link::Callbacks to_a;
    to_a.on_stream = [this](std::unique_ptr<http::Stream> s, const StreamInfo& info) {
      return FromA(std::move(s), info);
    };
    Result<std::unique_ptr<TestPeer>> ma = TestPeer::Connect(m, a->LinkPort(), to_a);
    ASSERT_TRUE(ma.ok()) << ma.error().Message();
    m_a = std::move(*ma);
    Link::Callbacks to_c;
    to_c.on_routes = [this](Link*, std::string_view payload) {
      // C's routes, passed on to A.
      if (std::string out = OneHopFurther(payload); !out.empty()) m_a->link().SendRoutes(out);
      return Error();
    };
    Result<std::unique_ptr<TestPeer>> mc = TestPeer::Connect(m, c->LinkPort(), to_c);
    ASSERT_TRUE(mc.ok()) << mc.error().Message();
    m_c = std::move(*mc);
    auto [ctx, cancel] = WithTimeout(Context::Background(), kSafety);
    ASSERT_TRUE(a->WaitForPeer(ctx, c->DerivedServerName()));
    cancel();
    listener = c->Listener();
  }
  void TearDown() override {
    // Each hop's callbacks use the other hop (C's routes go out on m_a, A's
    // streams on m_c): both link tasks end before either hop is destroyed.
    if (m_a) m_a->Stop();
    if (m_c) m_c->Stop();
    m_a.reset();
    m_c.reset();
    for (auto& t : pumps) t.join();
  }

  std::string FromA(std::unique_ptr<http::Stream> s, const StreamInfo& info) {
    if (info.target != c->PublicKey()) return "no route to destination";
    std::shared_ptr<http::Stream> in(std::move(s));
    if (mode == Mode::PoseAsTarget) {
      pumps.emplace_back([this, in, opener = info.opener] {
        Result<std::unique_ptr<http::Stream>> r =
            SecureAccept(std::make_unique<Forward>(in), m.private_key, opener, Clock::now() + kSafety);
        if (r.ok()) (*r)->Close();
      });
      return "";
    }
    Result<std::unique_ptr<http::Stream>> out = m_c->link().OpenStream(StreamInfo{info.opener, info.target, 63});
    if (!out.ok()) return "no route to destination";
    std::shared_ptr<http::Stream> o(std::move(*out));
    pumps.emplace_back([this, in, o] { Pump(*in, *o, seen_to_c, mode == Mode::Tamper); });
    pumps.emplace_back([this, in, o] { Pump(*o, *in, seen_to_a, false); });
    return "";
  }

  // Copies from one hop to the other, keeping what passed; with tamper,
  // flips one bit past the handshake.
  void Pump(http::Stream& from, http::Stream& to, std::string& seen, bool tamper) {
    char buf[65536];
    for (;;) {
      Result<size_t> n = from.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      size_t before = seen.size();
      seen.append(buf, *n);
      constexpr size_t kPastHandshake = 36 + 64 + 10;
      if (tamper && before <= kPastHandshake && seen.size() > kPastHandshake) buf[kPastHandshake - before] ^= 1;
      if (to.Write(buf, *n)) break;
    }
    to.Close();
    from.Close();
  }

  // A stream handle over a shared one, for SecureAccept to own.
  struct Forward final : http::Stream {
    explicit Forward(std::shared_ptr<http::Stream> s) : s(std::move(s)) {}
    Result<size_t> Read(char* b, size_t n) override { return s->Read(b, n); }
    Error Write(const char* b, size_t n) override { return s->Write(b, n); }
    void SetReadDeadline(std::optional<Clock::time_point> t) override { s->SetReadDeadline(t); }
    void SetWriteDeadline(std::optional<Clock::time_point> t) override { s->SetWriteDeadline(t); }
    void Close() override { s->Close(); }
    void NotifyOnPeerClose(std::function<void()> cb) override { s->NotifyOnPeerClose(std::move(cb)); }
    std::string RemoteAddress() const override { return s->RemoteAddress(); }
    std::string LocalAddress() const override { return s->LocalAddress(); }
    std::shared_ptr<http::Stream> s;
  };

  TempDir dir;
  std::unique_ptr<Node> a, c;
  crypto::Ed25519KeyPair m = crypto::Ed25519Generate();
  std::unique_ptr<TestPeer> m_a, m_c;
  std::unique_ptr<http::StreamListener> listener;
  std::atomic<Mode> mode{Mode::Relay};
  std::vector<std::thread> pumps;  // only the link tasks of m_a add to it
  std::string seen_to_c, seen_to_a;
};

TEST_F(ThroughTheMiddleTest, TheRelaySeesOnlyCiphertext) {
  std::optional<Node::RouteInfo> r = a->RouteTo(c->DerivedServerName());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->next_hop, crypto::HexEncode(m.public_key));
  EXPECT_EQ(r->hops, 2);
  std::vector<std::string> known = a->KnownPeers();
  EXPECT_NE(std::find(known.begin(), known.end(), c->DerivedServerName()), known.end());

  const std::string question = "the secret question, said twice: the secret question";
  const std::string answer = "the secret answer, said twice: the secret answer";
  auto [ctx, cancel] = WithTimeout(Context::Background(), kSafety);
  Result<std::unique_ptr<http::Stream>> out = a->Dial(ctx, c->DerivedServerName());
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ((*out)->RemoteAddress(), c->DerivedServerName());
  ASSERT_FALSE((*out)->Write(question.data(), question.size()));
  Result<std::unique_ptr<http::Stream>> in = listener->Accept();
  ASSERT_TRUE(in.ok());
  EXPECT_EQ((*in)->RemoteAddress(), a->DerivedServerName());
  Result<std::string> got = ReadN(**in, question.size());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, question);
  ASSERT_FALSE((*in)->Write(answer.data(), answer.size()));
  got = ReadN(**out, answer.size());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, answer);
  (*out)->Close();
  char c1;
  Result<size_t> end = (*in)->Read(&c1, 1);
  ASSERT_TRUE(end.ok()) << end.error().Message();
  EXPECT_EQ(*end, 0u);
  cancel();

  EXPECT_GT(seen_to_c.size(), question.size());
  EXPECT_EQ(seen_to_c.find("secret"), std::string::npos);
  EXPECT_EQ(seen_to_a.find("secret"), std::string::npos);
}

TEST_F(ThroughTheMiddleTest, AChangedByteIsCaught) {
  mode = Mode::Tamper;
  Result<std::unique_ptr<http::Stream>> out = a->Dial(Context::Background(), c->DerivedServerName());
  ASSERT_TRUE(out.ok()) << out.error().Message();
  std::string data(200, 'd');
  ASSERT_FALSE((*out)->Write(data.data(), data.size()));
  Result<std::unique_ptr<http::Stream>> in = listener->Accept();
  ASSERT_TRUE(in.ok());
  (*in)->SetReadDeadline(Clock::now() + kSafety);
  Result<std::string> got = ReadN(**in, data.size());
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("failed authentication"), std::string::npos) << got.error().Message();
}

// The relay answers as if it were C: the dial fails, and C is never reached.
TEST_F(ThroughTheMiddleTest, TheRelayCannotAnswerAsTheTarget) {
  mode = Mode::PoseAsTarget;
  Result<std::unique_ptr<http::Stream>> out = a->Dial(Context::Background(), c->DerivedServerName());
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().Message().find("is not " + c->DerivedServerName()), std::string::npos) << out.error().Message();
}

// Bad announcements from a neighbour end its link (and it may not link
// again for a while); the node goes on with its other links.
TEST(AnnouncementsTest, BadOnesCostTheNeighbourItsLink) {
  TempDir dir;
  NodeOptions ao = Options(dir, "a");
  ao.routing.max_updates_per_period = 100;
  // No refill during the test, and nothing from the honest neighbour after
  // its first announcement.
  ao.routing.announce_period = std::chrono::hours(1);
  auto a = StartNode(ao);
  NodeOptions bo = Options(dir, "b");
  bo.routing.announce_period = std::chrono::hours(1);
  auto b = StartNode(bo);
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(b->ConnectPeer(Context::Background(), "tcp://127.0.0.1:" + std::to_string(a->LinkPort())));

  crypto::Ed25519KeyPair other = crypto::Ed25519Generate();
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
  } cases[] = {
      {"not whole entries", {std::string(kRouteEntrySize - 1, 'x')}},
      {"empty", {std::string()}},
      {"forged signature",
       {Announcement({RouteEntry{other.public_key, 7, 1, SignedEntry(crypto::Ed25519Generate(), 7, 1).signature}})}},
      {"signature of another sequence number",
       {Announcement({RouteEntry{other.public_key, 8, 1, SignedEntry(other, 7, 1).signature}})}},
      {"flood",
       {Announcement(std::vector<RouteEntry>(60, SignedEntry(other, 9, 1))),
        Announcement(std::vector<RouteEntry>(60, SignedEntry(other, 9, 1)))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    crypto::Ed25519KeyPair bad = crypto::Ed25519Generate();
    Result<std::unique_ptr<TestPeer>> peer = TestPeer::Connect(bad, a->LinkPort());
    ASSERT_TRUE(peer.ok()) << peer.error().Message();
    auto [ctx, cancel] = WithTimeout(Context::Background(), kSafety);
    ASSERT_TRUE(a->WaitForPeer(ctx, crypto::HexEncode(bad.public_key)));
    cancel();
    for (const std::string& p : c.payloads) (*peer)->link().SendRoutes(p);
    (*peer)->WaitClosed();
    EXPECT_FALSE(a->Reachable(crypto::HexEncode(bad.public_key)));
    EXPECT_FALSE(a->Reachable(crypto::HexEncode(other.public_key)));

    // Linking again at once is refused.
    Result<std::unique_ptr<TestPeer>> again = TestPeer::Connect(bad, a->LinkPort());
    if (again.ok()) (*again)->WaitClosed();
  }

  // The honest neighbour still reaches the node.
  auto lb = b->Listener();
  Result<std::unique_ptr<http::Stream>> s = a->Dial(Context::Background(), b->DerivedServerName());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_FALSE((*s)->Write("fine", 4));
  Result<std::unique_ptr<http::Stream>> in = lb->Accept();
  ASSERT_TRUE(in.ok());
  Result<std::string> got = ReadN(**in, 4);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "fine");
}

}  // namespace
}  // namespace korvalin::yggconn
