// The router alone, on a clock the test moves.

#include "overlay/yggconn/route.h"

#include <gtest/gtest.h>

#include "overlay/yggconn/testpeer.h"

namespace korvalin::yggconn {
namespace {

using std::chrono::seconds;

struct Key {
  crypto::Ed25519KeyPair kp = crypto::Ed25519Generate();
  const crypto::Bytes& pub() const { return kp.public_key; }
};

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : r(self.kp.private_key, Opts()) {
    r.Tick(now, 1000);
    r.AddNeighbour(n1.pub(), now);
    r.AddNeighbour(n2.pub(), now);
    (void)r.TakeOutgoing();
  }
  static RoutingOptions Opts() {
    RoutingOptions o;
    o.announce_period = seconds(1);
    o.hold_time = seconds(4);
    o.max_metric = 16;
    o.max_updates_per_period = 50;
    return o;
  }
  Error From(const Key& n, const Key& origin, uint64_t seqno, uint16_t metric) {
    return r.HandleUpdate(n.pub(), Announcement({SignedEntry(origin.kp, seqno, metric)}), now);
  }
  // What was last sent to n about origin (nullopt when nothing was).
  std::optional<RouteEntry> Sent(const std::vector<std::pair<crypto::Bytes, std::string>>& out, const Key& n,
                                 const Key& origin) {
    std::optional<RouteEntry> found;
    for (const auto& [to, payload] : out) {
      if (to != n.pub()) continue;
      Result<std::vector<RouteEntry>> es = DecodeRouteEntries(payload);
      EXPECT_TRUE(es.ok());
      for (const RouteEntry& e : *es) {
        if (e.origin == origin.pub()) found = e;
      }
    }
    return found;
  }

  Key self, n1, n2, s;
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  Router r;
};

TEST_F(RouterTest, ChoosesTheShortestFeasibleRoute) {
  ASSERT_FALSE(From(n1, s, 5, 1));
  ASSERT_FALSE(From(n2, s, 5, 3));
  std::optional<Router::RouteInfo> route = r.Route(s.pub());
  ASSERT_TRUE(route);
  EXPECT_EQ(route->next_hop, n1.pub());
  EXPECT_EQ(route->metric, 2);

  // The same sequence number, shorter: taken.
  ASSERT_FALSE(From(n2, s, 5, 0));
  EXPECT_EQ(r.Route(s.pub())->next_hop, n2.pub());
  EXPECT_EQ(r.Route(s.pub())->metric, 1);

  // Poisoned reverse: the next hop hears "unreachable", the other neighbour
  // the distance.
  auto out = r.TakeOutgoing();
  ASSERT_TRUE(Sent(out, n2, s));
  EXPECT_EQ(Sent(out, n2, s)->metric, kInfiniteMetric);
  ASSERT_TRUE(Sent(out, n1, s));
  EXPECT_EQ(Sent(out, n1, s)->metric, 1);
  EXPECT_EQ(Sent(out, n1, s)->seqno, 5u);
}

// A route that is no shorter than what this node announced, under the same
// sequence number, may lead back through this node: it is not taken until
// the origin's next sequence number arrives.
TEST_F(RouterTest, InfeasibleRoutesWaitForANewSequenceNumber) {
  ASSERT_FALSE(From(n1, s, 5, 0));  // announced: seqno 5, metric 1
  ASSERT_FALSE(From(n2, s, 5, 1));  // n2 is at 1 too: not strictly closer
  (void)r.TakeOutgoing();
  r.RemoveNeighbour(n1.pub(), now);
  EXPECT_FALSE(r.Route(s.pub()));
  auto out = r.TakeOutgoing();
  ASSERT_TRUE(Sent(out, n2, s));
  EXPECT_EQ(Sent(out, n2, s)->metric, kInfiniteMetric) << "the loss is announced";

  ASSERT_FALSE(From(n2, s, 6, 1));
  ASSERT_TRUE(r.Route(s.pub()));
  EXPECT_EQ(r.Route(s.pub())->next_hop, n2.pub());
  EXPECT_EQ(r.Route(s.pub())->metric, 2);
}

TEST_F(RouterTest, RetractionsAndExpiry) {
  ASSERT_FALSE(From(n1, s, 5, 0));
  ASSERT_TRUE(r.Route(s.pub()));
  ASSERT_FALSE(From(n1, s, 5, kInfiniteMetric));
  EXPECT_FALSE(r.Route(s.pub()));

  // Too far counts as unreachable.
  ASSERT_FALSE(From(n1, s, 7, 15));
  EXPECT_FALSE(r.Route(s.pub()));

  ASSERT_FALSE(From(n1, s, 8, 0));
  now += seconds(3);
  r.Tick(now, 2000);
  EXPECT_TRUE(r.Route(s.pub())) << "still within the hold time";
  now += seconds(2);
  r.Tick(now, 3000);
  EXPECT_FALSE(r.Route(s.pub())) << "not refreshed within the hold time";
  EXPECT_TRUE(r.Reachable().empty());
}

TEST_F(RouterTest, OwnAnnouncementAndWholeTableForNewNeighbours) {
  ASSERT_FALSE(From(n1, s, 5, 0));
  (void)r.TakeOutgoing();
  r.Tick(now, 5000);
  EXPECT_EQ(r.Seqno(), 5000u);
  r.Tick(now, 10);  // the wall clock went back: the number still grows
  EXPECT_EQ(r.Seqno(), 5001u);

  Key n3;
  r.AddNeighbour(n3.pub(), now);
  auto out = r.TakeOutgoing();
  std::optional<RouteEntry> mine = Sent(out, n3, self);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->metric, 0);
  EXPECT_EQ(mine->seqno, 5001u);
  EXPECT_TRUE(crypto::Ed25519Verify(self.pub(), RouteSignedMessage(self.pub(), 5001), mine->signature));
  ASSERT_TRUE(Sent(out, n3, s)) << "the new neighbour gets the whole table";
  EXPECT_EQ(Sent(out, n3, s)->metric, 1);
  EXPECT_FALSE(Sent(out, n1, s)) << "the others get only what changed";
  ASSERT_TRUE(Sent(out, n1, self));
}

TEST_F(RouterTest, ProtocolViolationsAreErrors) {
  Key other;
  RouteEntry forged = SignedEntry(s.kp, 5, 0);
  forged.signature = SignedEntry(other.kp, 5, 0).signature;
  RouteEntry wrong_seqno = SignedEntry(s.kp, 5, 0);
  wrong_seqno.seqno = 6;
  struct Case {
    const char* name;
    std::string payload;
    const char* why;
  } cases[] = {
      {"empty", "", "malformed"},
      {"partial entry", std::string(kRouteEntrySize + 1, '\0'), "malformed"},
      {"forged signature", Announcement({forged}), "forged"},
      {"signature of another sequence number", Announcement({wrong_seqno}), "forged"},
      {"flood", Announcement(std::vector<RouteEntry>(51, SignedEntry(s.kp, 5, 0))), "flood"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = r.HandleUpdate(n1.pub(), c.payload, now);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Message().find(c.why), std::string::npos) << e.Message();
    EXPECT_FALSE(r.Route(s.pub()));
  }
  // The bucket refills with time.
  now += seconds(1);
  EXPECT_FALSE(r.HandleUpdate(n1.pub(), Announcement(std::vector<RouteEntry>(50, SignedEntry(s.kp, 5, 0))), now));
  EXPECT_TRUE(r.Route(s.pub()));
  // Announcements of this node itself, and from a neighbour that is gone,
  // change nothing.
  now += seconds(1);
  EXPECT_FALSE(From(n1, self, 99, 0));
  EXPECT_FALSE(r.Route(self.pub()));
  Key stranger;
  EXPECT_FALSE(From(stranger, other, 1, 0));
  EXPECT_FALSE(r.Route(other.pub()));
}

}  // namespace
}  // namespace korvalin::yggconn
