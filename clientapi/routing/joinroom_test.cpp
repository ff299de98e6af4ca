// The room routes over a scripted room server: what a join, peek and
// unpeek hand it, the bound on waiting for a join, and which room routes
// pass the rate limiter.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "clientapi/routing/homeserver_fixture_test.h"
#include "clientapi/routing/rooms_fixture_test.h"
#include "roomserver/api/fakeapi_test.h"

namespace korvalin::clientapi::routing {
namespace {

using namespace routing::testing;
namespace rsapi = roomserver::api;

// Records joins and peeks; a join can be held until the test lets it go.
class ScriptedRoomserver final : public rsapi::testing::FakeRoomserverAPI {
 public:
  // Records the request before it may block, so a held join is already visible in joins. Waiting
  // on cv gives up mu, which is what lets Release get in. The context is looked at only after the
  // wait, to learn whether it was cancelled meanwhile.
  void PerformJoin(Context ctx, const rsapi::PerformJoinRequest& req, rsapi::PerformJoinResponse& res) override {
    std::unique_lock lock(mu);
    joins.push_back(req);
    cv.notify_all();
    cv.wait(lock, [&] { return !holdJoins; });
    cancelledWhileHeld = ctx.Err() != Error();
    res.RoomID = "!joined:test.local";
    res.Error = joinError;
    // Counted last, when the response is filled in, so whoever wakes in WaitJoinsDone finds the
    // outcome settled.
    ++joinsDone;
    cv.notify_all();
  }
  void PerformPeek(Context, const rsapi::PerformPeekRequest& req, rsapi::PerformPeekResponse& res) override {
    std::lock_guard lock(mu);
    peeks.push_back(req);
    res.RoomID = "!peeked:test.local";
    res.Error = peekError;
  }
  void PerformUnpeek(Context, const rsapi::PerformUnpeekRequest& req, rsapi::PerformUnpeekResponse& res) override {
    std::lock_guard lock(mu);
    unpeeks.push_back(req);
    // Peek and unpeek share one scripted error: setting peekError makes both fail.
    res.Error = peekError;
  }
  void Release() {
    std::lock_guard lock(mu);
    // Changed under mu, so a join between testing the flag and going to sleep cannot miss the
    // wake-up.
    holdJoins = false;
    cv.notify_all();
  }
  // Here n is the total since construction, not a number of further joins: after two finished
  // joins, WaitJoinsDone(2) returns at once. There is no time limit, so a join that is never
  // released hangs the test.
  void WaitJoinsDone(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return joinsDone >= n; });
  }

  // Guards the fields below against the join task. The tests touch them without it at points where
  // no join is running, such as after an answered join.
  std::mutex mu;
  std::condition_variable cv;
  bool holdJoins = false;
  bool cancelledWhileHeld = false;
  int joinsDone = 0;
  std::optional<rsapi::PerformError> joinError, peekError;
  std::vector<rsapi::PerformJoinRequest> joins;
  std::vector<rsapi::PerformPeekRequest> peeks;
  std::vector<rsapi::PerformUnpeekRequest> unpeeks;
};

// The client routes over the in-memory user API and the scripted room
// server, with stand-ins for the rest.
struct ScriptedHomeserver : RoomStandIns {
  explicit ScriptedHomeserver(const std::function<void(config::Korvalin&)>& tweak = nullptr,
                              std::chrono::milliseconds joinTimeout = std::chrono::seconds(20))
      : hs(tweak, nullptr, Backend::Fake, [&](SetupOptions& o) {
          // Runs inside the constructor of hs, just before Setup. Apply comes first because the
          // lines after it put the scripted room server and the join timeout over whatever it set.
          Apply(o);
          o.rooms.rsAPI = &rs;
          o.rooms.joinTimeout = joinTimeout;
        }) {}

  // Must stay above hs: it is then built before its address is handed out, and destroyed after the
  // listener is gone.
  ScriptedRoomserver rs;
  Homeserver hs;
};

TEST(JoinRouteTest, WhatAJoinHandsTheRoomServer) {
  ScriptedHomeserver s;
  std::string token = s.hs.Register("alice");
  // The path carries %23 for '#', since a bare '#' would start a fragment. One server name is
  // repeated on purpose.
  auto r = s.hs.Do("POST",
                   "/_matrix/client/r0/join/%23room:far?server_name=b.example&server_name=a.example&"
                   "server_name=b.example",
                   R"({"reason":"hi","displayname":"forged"})", token);
  EXPECT_EQ(r.body, R"({"room_id":"!joined:test.local"})");
  ASSERT_EQ(s.rs.joins.size(), 1u);
  const auto& req = s.rs.joins[0];
  EXPECT_EQ(req.RoomIDOrAlias, "#room:far");
  EXPECT_EQ(req.UserID, "@alice:test.local");
  // Order and duplicates survive: nothing between the query string and the room server sorts or
  // merges the names.
  EXPECT_EQ(req.ServerNames, (std::vector<std::string>{"b.example", "a.example", "b.example"}));
  // The client's reason is kept, but its displayname "forged" gives way to the one in the profile,
  // and membership is added.
  EXPECT_EQ(json::value(req.Content),
            json::parse(R"({"reason":"hi","displayname":"alice","avatar_url":"","membership":"join"})"));

  // An empty body is no obstacle to joining, and without server_name the list is empty rather than
  // holding an empty name.
  s.hs.Do("POST", "/_matrix/client/r0/rooms/!r:s/join", "", token);
  ASSERT_EQ(s.rs.joins.size(), 2u);
  EXPECT_EQ(s.rs.joins[1].RoomIDOrAlias, "!r:s");
  EXPECT_TRUE(s.rs.joins[1].ServerNames.empty());

  // The room server's refusal is answered through its conversion.
  s.rs.joinError = rsapi::PerformError{"no such room", 0, rsapi::PerformErrorNoRoom};
  ExpectError(s.hs.Do("POST", "/_matrix/client/r0/join/!gone:s", "{}", token), 404, "M_NOT_FOUND", "no such room");
}

TEST(JoinRouteTest, ASlowJoinGoesOnInTheBackground) {
  // A wait of 1 ms runs out while the join is held, which leads to the 202.
  ScriptedHomeserver s(nullptr, std::chrono::milliseconds(1));
  std::string token = s.hs.Register("alice");
  // Set before the request is sent, so the join finds it when it starts.
  s.rs.holdJoins = true;
  auto r = s.hs.Do("POST", "/_matrix/client/r0/join/!slow:s", "{}", token);
  ExpectError(r, 202, "M_UNKNOWN", "The room join will continue in the background.");
  // The join outlives its request and finishes when it can.
  s.rs.Release();
  // Works in either order: if Release came before the task reached PerformJoin, the join simply
  // does not block. The wait is also needed because the task refers to rs, which goes away at the
  // end of the test.
  s.rs.WaitJoinsDone(1);
  // The request has long been answered by now, so a join that shared its cancellation could show
  // up here as true.
  EXPECT_FALSE(s.rs.cancelledWhileHeld);
}

TEST(PeekRoutesTest, OnlyWithTheExperimentalFeature) {
  {
    ScriptedHomeserver s;
    std::string token = s.hs.Register("alice");
    // Without msc2753 the peek route does not exist, hence the 404, while unpeek answers as usual.
    EXPECT_EQ(s.hs.Do("POST", "/_matrix/client/r0/peek/!r:s", "{}", token).status, 404);
    EXPECT_EQ(s.hs.Do("POST", "/_matrix/client/r0/rooms/!r:s/unpeek", "{}", token).body, "{}");
  }
  // Appended, not assigned, so the feature the fixture switches on by default stays on.
  ScriptedHomeserver s([](config::Korvalin& cfg) { cfg.MSCs.MSCs.push_back("msc2753"); });
  std::string token = s.hs.Register("alice");
  auto r = s.hs.Do("POST", "/_matrix/client/r0/peek/%23room:far?server_name=far", "", token);
  EXPECT_EQ(r.body, R"({"room_id":"!peeked:test.local"})");
  ASSERT_EQ(s.rs.peeks.size(), 1u);
  EXPECT_EQ(s.rs.peeks[0].RoomIDOrAlias, "#room:far");
  EXPECT_EQ(s.rs.peeks[0].ServerNames, std::vector<std::string>{"far"});
  EXPECT_FALSE(s.rs.peeks[0].DeviceID.empty());
  EXPECT_EQ(s.hs.Do("POST", "/_matrix/client/r0/rooms/!r:s/unpeek", "", token).body, "{}");
  ASSERT_EQ(s.rs.unpeeks.size(), 1u);
  // The device is taken from the token, so an unpeek names the same one as the peek before it.
  EXPECT_EQ(s.rs.unpeeks[0].DeviceID, s.rs.peeks[0].DeviceID);
  s.rs.peekError = rsapi::PerformError{"not allowed", 0, rsapi::PerformErrorNotAllowed};
  ExpectError(s.hs.Do("POST", "/_matrix/client/r0/peek/!r:s", "", token), 403, "M_FORBIDDEN", "not allowed");
}

TEST(RoomRoutesRateLimitsTest, WhichRoutesPassTheLimiter) {
  // With no request allowed, a limited route always answers 429.
  ScriptedHomeserver s([](config::Korvalin& cfg) {
    // The fixture turns limiting off before it runs this tweak, so the setting here wins.
    cfg.ClientAPI.RateLimiting.Enabled = true;
    cfg.ClientAPI.RateLimiting.Threshold = 0;
    cfg.MSCs.MSCs.push_back("msc2753");
  });
  // Registration is limited too: the device comes from the in-memory user
  // API directly.
  userapi::api::PerformAccountCreationResponse acc;
  ASSERT_FALSE(s.hs.fake.PerformAccountCreation(
      Context::Background(), {userapi::api::AccountType::User, "alice", "", "pw", userapi::api::Conflict::Abort}, acc));
  userapi::api::PerformDeviceCreationResponse dev;
  // This gives the account the token "tok", which the loop below sends, so no limited route is
  // needed to sign in.
  ASSERT_FALSE(s.hs.fake.PerformDeviceCreation(Context::Background(),
                                               {"alice", "tok", std::nullopt, std::nullopt, "", ""}, dev));

  struct Case {
    std::string method, path;
    bool limited;
  };
  // The table pins down each route by itself, as neighbours differ: invite and leave are limited,
  // ban and kick are not.
  for (const auto& c : std::vector<Case>{
           {"POST", "/join/!r:s", true},
           {"POST", "/rooms/!r:s/join", true},
           {"POST", "/rooms/!r:s/leave", true},
           {"POST", "/peek/!r:s", true},
           {"POST", "/rooms/!r:s/unpeek", false},
           {"POST", "/rooms/!r:s/invite", true},
           {"POST", "/rooms/!r:s/ban", false},
           {"POST", "/rooms/!r:s/kick", false},
           {"POST", "/rooms/!r:s/forget", true},
           {"PUT", "/rooms/!r:s/typing/@alice:test.local", true},
           {"POST", "/rooms/!r:s/receipt/m.read/$e", true},
           {"POST", "/rooms/!r:s/read_markers", true},
           {"PUT", "/profile/@alice:test.local/displayname", true},
           {"PUT", "/profile/@alice:test.local/avatar_url", true},
           {"GET", "/profile/@alice:test.local", false},
           {"GET", "/voip/turnServer", true},
           {"POST", "/user_directory/search", true},
           {"GET", "/capabilities", true},
           {"POST", "/createRoom", false},
           {"PUT", "/rooms/!r:s/send/m.room.message/t", false},
           {"PUT", "/sendToDevice/m.x/t", false},
           {"GET", "/publicRooms", false},
           {"POST", "/keys/query", false},
       }) {
    auto r = s.hs.Do(c.method, "/_matrix/client/r0" + c.path, "{}", "tok");
    // Only 429 or not is compared. A route that is not limited may well refuse "{}" with another
    // status, and that still counts as a pass.
    EXPECT_EQ(r.status == 429, c.limited) << c.method << " " << c.path << ": " << r.status << " " << r.body;
  }
}

}  // namespace
}  // namespace korvalin::clientapi::routing
