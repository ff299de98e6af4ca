#include "syncapi/internal/keychange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "syncapi/testing/events.h"
#include "syncapi/testing/fakes.h"

namespace korvalin::syncapi::internal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using syncapi::testing::FakeKeys;

class DeviceListTest : public ::testing::Test {
 protected:
  // Rooms: !shared with alice and bob, !both with alice, bob and carol.
  void SetUp() override {
    for (const char* room : {"!shared:test", "!both:test"}) {
      auto create = f.Create(room, "@alice:test");
      rooms.Add(create);
      auto prev = create;
      std::vector<std::string> members = {"@alice:test", "@bob:test"};
      if (std::string(room) == "!both:test") members.push_back("@carol:test");
      for (const auto& m : members) {
        prev = f.Member(room, m, "join", {prev});
        rooms.Add(prev);
      }
      last[room] = prev;
    }
  }
  hollowmere::ClientEvent member(const std::string& user, const std::string& content) {
    hollowmere::ClientEvent ev;
    ev.Type = "m.room.member";
    ev.StateKey = user;
    ev.Sender = user;
    ev.Content = content;
    return ev;
  }
  Result<CatchupResult> Catchup(types::Response& res, types::LogPosition from = {0, 5},
                                types::LogPosition to = {0, 9}) {
    return DeviceListCatchup(Context::Background(), keys, rooms, "@alice:test", res, from, to);
  }

  syncapi::testing::EventFactory f;
  syncapi::testing::FakeRoomserver rooms;
  FakeKeys keys;
  std::map<std::string, hollowmere::HeaderedEvent> last;
};

TEST_F(DeviceListTest, ChangedUsersWhoShareARoom) {
  keys.changed = {"@alice:test", "@bob:test", "@stranger:test"};
  keys.offset = 9;
  types::Response res;
  auto r = Catchup(res);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->HasNew);
  EXPECT_EQ(r->Position, (types::LogPosition{0, 9}));
  // Her own change too: a user always shares a room with herself.
  EXPECT_THAT(res.DeviceLists.Changed, ElementsAre("@alice:test", "@bob:test"));
  EXPECT_EQ(keys.asked.Offset, 5);
  EXPECT_EQ(keys.asked.ToOffset, 9);
}

TEST_F(DeviceListTest, FirstPositionReadsTheLogFromItsStart) {
  types::Response res;
  auto r = Catchup(res, {0, 0}, {0, 0});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(keys.asked.Partition, -1);
  EXPECT_EQ(keys.asked.Offset, -2);
  EXPECT_EQ(keys.asked.ToOffset, -1);
  // Nothing in the log: the empty position, which a token can carry.
  EXPECT_EQ(r->Position, (types::LogPosition{0, 0}));
  types::StreamingToken t;
  t.DeviceListPosition = r->Position;
  EXPECT_TRUE(types::NewStreamTokenFromString(t.String()).ok());
}

TEST_F(DeviceListTest, KeyServerFailureKeepsThePosition) {
  keys.fail = true;
  types::Response res;
  auto r = Catchup(res);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Position, (types::LogPosition{0, 9}));
  EXPECT_FALSE(DeviceOTKCounts(Context::Background(), keys, "@alice:test", "D", res).IsNil());
}

TEST_F(DeviceListTest, JoinersAndLeaversOfTheTimelines) {
  types::Response res;
  types::JoinResponse jr;
  // A leave whose reason reads "join" is a leave.
  jr.Timeline.Events = {member("@dave:test", R"({"membership":"join"})"),
                        member("@carol:test", R"({"membership":"leave","reason":"join"})"),
                        member("@bob:test", R"({"membership":"ban"})")};
  res.Rooms.Join["!both:test"] = jr;
  auto r = Catchup(res);
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(res.DeviceLists.Changed, ElementsAre("@dave:test"));
  // Carol shares !both still (the fake's state), bob too: only a user who
  // shares nothing more is "left".
  EXPECT_THAT(res.DeviceLists.Left, IsEmpty());
  types::Response res2;
  types::JoinResponse jr2;
  jr2.Timeline.Events = {member("@gone:test", R"({"membership":"leave"})")};
  res2.Rooms.Join["!both:test"] = jr2;
  ASSERT_TRUE(Catchup(res2).ok());
  EXPECT_THAT(res2.DeviceLists.Left, ElementsAre("@gone:test"));
}

TEST_F(DeviceListTest, NoChangesReadNoSharedRooms) {
  // A wake-up by a message: no key changes, no member events. The shared
  // rooms of a user in a big room cost a read of all its members.
  types::Response res;
  types::JoinResponse jr;
  hollowmere::ClientEvent msg;
  msg.Type = "m.room.message";
  msg.Content = R"({"body":"hi"})";
  jr.Timeline.Events = {msg};
  res.Rooms.Join["!both:test"] = jr;
  auto r = Catchup(res);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->HasNew);
  EXPECT_THAT(res.DeviceLists.Changed, IsEmpty());
  EXPECT_THAT(res.DeviceLists.Left, IsEmpty());
  EXPECT_EQ(rooms.SharedUsersCalls(), 0);
  // A key change does need them: the stranger shares no room.
  keys.changed = {"@bob:test", "@stranger:test"};
  keys.offset = 9;
  types::Response changed;
  ASSERT_TRUE(Catchup(changed).ok());
  EXPECT_EQ(rooms.SharedUsersCalls(), 1);
  EXPECT_THAT(changed.DeviceLists.Changed, ElementsAre("@bob:test"));
}

TEST_F(DeviceListTest, UnmovedLogIsNotAsked) {
  // The log's position is the request's own: no user changed since, and the
  // timelines' joiners and leavers are told as always.
  keys.changed = {"@bob:test"};
  keys.asked.Offset = -99;
  types::Response res;
  types::JoinResponse jr;
  jr.Timeline.Events = {member("@dave:test", R"({"membership":"join"})"),
                        member("@gone:test", R"({"membership":"leave"})")};
  res.Rooms.Join["!both:test"] = jr;
  auto r = Catchup(res, {0, 9}, {0, 9});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(keys.asked.Offset, -99);
  EXPECT_EQ(r->Position, (types::LogPosition{0, 9}));
  EXPECT_TRUE(r->HasNew);
  EXPECT_THAT(res.DeviceLists.Changed, ElementsAre("@dave:test"));
  EXPECT_THAT(res.DeviceLists.Left, ElementsAre("@gone:test"));
}

TEST_F(DeviceListTest, TrackingJoinedAndLeftRooms) {
  // Alice leaves !both: carol shared only that room with her.
  auto leave = f.Member("!both:test", "@alice:test", "leave", {last["!both:test"]});
  rooms.Add(leave);
  auto tracked = TrackChangedUsers(Context::Background(), rooms, "@alice:test", {}, {"!both:test"});
  ASSERT_TRUE(tracked.ok());
  EXPECT_THAT(tracked->Left, ElementsAre("@carol:test"));
  // Joining a room with a new face makes it changed.
  auto create = f.Create("!new:test", "@erin:test");
  rooms.Add(create);
  auto erin = f.Member("!new:test", "@erin:test", "join", {create});
  rooms.Add(erin);
  auto aliceIn = f.Member("!new:test", "@alice:test", "join", {erin});
  rooms.Add(aliceIn);
  tracked = TrackChangedUsers(Context::Background(), rooms, "@alice:test", {"!new:test"}, {});
  ASSERT_TRUE(tracked.ok());
  EXPECT_THAT(tracked->Changed, UnorderedElementsAre("@erin:test"));
}

TEST_F(DeviceListTest, OneTimeKeyCounts) {
  keys.counts = {{"signed_curve25519", 7}};
  types::Response res;
  ASSERT_TRUE(DeviceOTKCounts(Context::Background(), keys, "@alice:test", "D", res).IsNil());
  EXPECT_EQ(res.DeviceListsOTKCount, (std::map<std::string, int>{{"signed_curve25519", 7}}));
}

}  // namespace
}  // namespace korvalin::syncapi::internal
