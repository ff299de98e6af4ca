#include "clientapi/routing/ratelimit.h"

#include <gtest/gtest.h>

#include "internal/testing/clock.h"

namespace korvalin::clientapi::routing {
namespace {

struct Clock {
  std::shared_ptr<clocks::testing::FakeClock> fake = std::make_shared<clocks::testing::FakeClock>();
  std::shared_ptr<clocks::Clock> Func() { return fake; }
};

http::Request From(const std::string& addr, const std::string& xff = "") {
  http::Request r;
  r.remote_addr = addr;
  if (!xff.empty()) r.headers.Set("X-Forwarded-For", xff);
  return r;
}

TEST(RateLimitsTest, SixthWithinCooloffIsRefusedUntilTheFirstSlotFrees) {
  Clock c;
  const clocks::WallTime start = c.fake->Now();
  rateLimits rl(config::RateLimiting{}, c.Func());
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(rl.rateLimit(From("10.0.0.1:1000"))) << i;
    c.fake->Advance(std::chrono::milliseconds(10));
  }
  auto refused = rl.rateLimit(From("10.0.0.1:1000"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Code, 429);
  EXPECT_EQ(
      boost::json::serialize(std::get<boost::json::value>(refused->JSON)),
      R"({"errcode":"M_LIMIT_EXCEEDED","error":"You are sending too many requests too quickly!","retry_after_ms":500})");
  // Another connection from the same address is the same client.
  EXPECT_TRUE(rl.rateLimit(From("10.0.0.1:1001")));
  EXPECT_FALSE(rl.rateLimit(From("10.0.0.2:1000")));
  // 500 ms after the first admission one slot is free again, and only one.
  c.fake->Set(start + std::chrono::milliseconds(500));
  EXPECT_FALSE(rl.rateLimit(From("10.0.0.1:1000")));
  EXPECT_TRUE(rl.rateLimit(From("10.0.0.1:1000")));
}

TEST(RateLimitsTest, ClientIsTheRemoteIPButAConnectionOnLoopback) {
  struct Case {
    std::string first, second;
    bool same;
  };
  const Case cases[] = {
      {"10.0.0.1:1000", "10.0.0.1:1001", true},
      {"10.0.0.1:1000", "10.0.0.2:1000", false},
      {"[2001:db8::1]:1000", "[2001:db8::1]:2000", true},
      {"[::ffff:10.0.0.1]:1000", "[::ffff:10.0.0.1]:1001", true},
      // The node's own clients all come from loopback.
      {"127.0.0.1:1000", "127.0.0.1:1001", false},
      {"127.5.6.7:1000", "127.5.6.7:1001", false},
      {"[::1]:1000", "[::1]:1001", false},
      {"[::ffff:127.0.0.1]:1000", "[::ffff:127.0.0.1]:1001", false},
      {"127.0.0.1:1000", "127.0.0.1:1000", true},
      // Overlay peers: an identity, no port.
      {"9f3a0c", "9f3a0c", true},
      {"9f3a0c", "71be2d", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " then " + c.second);
    Clock clock;
    rateLimits rl(config::RateLimiting{true, 1, 500}, clock.Func());
    EXPECT_FALSE(rl.rateLimit(From(c.first)));
    EXPECT_EQ(rl.rateLimit(From(c.second)).has_value(), c.same);
  }
}

TEST(RateLimitsTest, ForwardedForHeaderDoesNotMakeANewClient) {
  Clock c;
  rateLimits rl(config::RateLimiting{true, 1, 500}, c.Func());
  EXPECT_FALSE(rl.rateLimit(From("10.0.0.1:1000", "1.1.1.1")));
  EXPECT_TRUE(rl.rateLimit(From("10.0.0.1:1000", "2.2.2.2")));
  EXPECT_TRUE(rl.rateLimit(From("10.0.0.1:1000", "3.3.3.3, 4.4.4.4")));
}

TEST(RateLimitsTest, SettingsEdges) {
  Clock c;
  rateLimits zero(config::RateLimiting{true, 0, 500}, c.Func());
  EXPECT_TRUE(zero.rateLimit(From("a:1")));
  EXPECT_EQ(zero.ClientCount(), 0u);

  rateLimits noCooloff(config::RateLimiting{true, 1, 0}, c.Func());
  EXPECT_FALSE(noCooloff.rateLimit(From("a:1")));
  EXPECT_FALSE(noCooloff.rateLimit(From("a:1")));

  rateLimits tight(config::RateLimiting{true, 0, 0}, c.Func());
  auto refused = tight.rateLimit(From("a:1"));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(std::get<boost::json::value>(refused->JSON).as_object().contains("retry_after_ms"));

  rateLimits off(config::RateLimiting{false, 0, 500}, c.Func());
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(off.rateLimit(From("a:1")));
  EXPECT_EQ(off.ClientCount(), 0u);
}

TEST(RateLimitsTest, IdleClientsAreDropped) {
  Clock c;
  rateLimits rl(config::RateLimiting{}, c.Func());
  EXPECT_FALSE(rl.rateLimit(From("a:1")));
  EXPECT_FALSE(rl.rateLimit(From("b:1")));
  EXPECT_EQ(rl.ClientCount(), 2u);
  c.fake->Advance(rateLimits::kCleanInterval);
  EXPECT_FALSE(rl.rateLimit(From("c:1")));
  EXPECT_EQ(rl.ClientCount(), 1u);
}

}  // namespace
}  // namespace korvalin::clientapi::routing
