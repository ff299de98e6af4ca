#include "syncapi/types/types.h"

#include <gtest/gtest.h>

#include "syncapi/testing/events.h"

namespace korvalin::syncapi::types {
namespace {

namespace bj = boost::json;

TEST(StreamingTokenTest, ParsesAndPrints) {
  struct Case {
    const char* text;
    std::string error;  // empty: parses
    StreamingToken want;
    const char* printed;  // nullptr: the text itself
  };
  const Case cases[] = {
      {"s12_3_4_0_7_9", "", {12, 3, 4, 0, 7, 9, {}}, nullptr},
      {"s12_3_4_0_7_9.dl-0-55", "", {12, 3, 4, 0, 7, 9, {0, 55}}, nullptr},
      {"s1_2_3_4_5_6.dl-0-0", "", {1, 2, 3, 4, 5, 6, {}}, "s1_2_3_4_5_6"},
      {"s5", "", {5, 0, 0, 0, 0, 0, {}}, "s5_0_0_0_0_0"},
      {"s1_2_3_4_5_6_7_8", "", {1, 2, 3, 4, 5, 6, {}}, "s1_2_3_4_5_6"},
      {"s1_2_3_4_5_6.dl-3-7.dl-1-9", "", {1, 2, 3, 4, 5, 6, {1, 9}}, "s1_2_3_4_5_6.dl-1-9"},
      {"", "empty stream token", {}, nullptr},
      {"x1", "stream token must start with 's'", {}, nullptr},
      {"t1_2", "stream token must start with 's'", {}, nullptr},
      {"s", "strconv.ParseInt: parsing \"\": invalid syntax", {}, nullptr},
      {"s1__2", "strconv.ParseInt: parsing \"\": invalid syntax", {}, nullptr},
      {"s1_x", "strconv.ParseInt: parsing \"x\": invalid syntax", {}, nullptr},
      {"s99999999999999999999", "strconv.ParseInt: parsing \"99999999999999999999\": value out of range", {}, nullptr},
      {"s1_2_3_4_5_6.x-1-2", "unrecognised token type \"x\"", {}, nullptr},
      {"s1_2_3_4_5_6.dl-1", "invalid log position \"dl-1\"", {}, nullptr},
      {"s1_2_3_4_5_6.dl-1-2-3", "invalid log position \"dl-1-2-3\"", {}, nullptr},
      {"s1_2_3_4_5_6.dl-a-2", "strconv.ParseInt: parsing \"a\": invalid syntax", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = NewStreamTokenFromString(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(*t, c.want);
    EXPECT_EQ(t->String(), c.printed ? c.printed : c.text);
  }
}

TEST(TopologyTokenTest, ParsesPrintsAndDecrements) {
  auto t = NewTopologyTokenFromString("t3_4_5");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, (TopologyToken{3, 4}));
  EXPECT_EQ(NewTopologyTokenFromString("t7")->String(), "t7_0");
  EXPECT_EQ(NewTopologyTokenFromString("").error().Message(), "empty topology token");
  EXPECT_EQ(NewTopologyTokenFromString("s1").error().Message(), "topology token must start with 't'");
  EXPECT_FALSE(NewTopologyTokenFromString("t1_y").ok());
  EXPECT_EQ((TopologyToken{3, 4}).StreamToken(), (StreamingToken{4, 0, 0, 0, 0, 0, {}}));

  struct Case {
    TopologyToken in, want;
  };
  for (const Case& c : {Case{{1, 7}, {1, 6}}, Case{{2, 7}, {2, 6}}, Case{{10, 1}, {10, 0}}}) {
    TopologyToken t = c.in;
    t.Decrement();
    EXPECT_EQ(t, c.want) << c.in.String();
  }
}

TEST(StreamingTokenTest, ComparesAndMerges) {
  StreamingToken a{5, 0, 0, 0, 0, 0, {}};
  StreamingToken b{4, 9, 0, 0, 0, 0, {}};
  EXPECT_TRUE(a.IsAfter(b));
  EXPECT_TRUE(b.IsAfter(a));
  EXPECT_FALSE(a.IsAfter(a));
  StreamingToken dl{0, 0, 0, 0, 0, 0, {0, 5}};
  EXPECT_TRUE(dl.IsAfter(StreamingToken{}));
  EXPECT_FALSE(dl.IsAfter(StreamingToken{0, 0, 0, 0, 0, 0, {1, 2}}));

  EXPECT_TRUE(StreamingToken{}.IsEmpty());
  EXPECT_FALSE(dl.IsEmpty());
  EXPECT_FALSE(a.IsEmpty());

  StreamingToken merged = a.WithUpdates(b);
  EXPECT_EQ(merged, (StreamingToken{5, 9, 0, 0, 0, 0, {}}));
  EXPECT_EQ(a, (StreamingToken{5, 0, 0, 0, 0, 0, {}}));  // unchanged
  StreamingToken other{0, 0, 0, 0, 0, 0, {1, 99}};
  dl.ApplyUpdates(other);
  EXPECT_EQ(dl.DeviceListPosition, (LogPosition{0, 5}));  // another partition is ignored
  dl.ApplyUpdates(StreamingToken{0, 0, 0, 0, 0, 0, {0, 8}});
  EXPECT_EQ(dl.DeviceListPosition, (LogPosition{0, 8}));
}

TEST(ResponseTest, NewResponseHasItsEmptyForm) {
  Response r;
  r.NextBatch = StreamingToken{1, 2, 3, 4, 5, 6, {}};
  EXPECT_TRUE(r.IsEmpty());
  EXPECT_EQ(bj::serialize(r.ToJSON()),
            R"({"next_batch":"s1_2_3_4_5_6","account_data":{},"presence":{},)"
            R"("rooms":{"join":{},"peek":{},"invite":{},"leave":{}},"to_device":{"events":[]},"device_lists":{}})");
  r.Rooms.Peek["!p:a"] = JoinResponse{};
  r.DeviceLists.Changed = {"@u:a"};
  EXPECT_TRUE(r.IsEmpty());  // peeks and device lists do not count
  r.ToDevice.push_back({"@s:a", "m.x", json::RawJSON("{}")});
  EXPECT_FALSE(r.IsEmpty());
}

TEST(ResponseTest, RoomsAndDeviceListsEncode) {
  Response r;
  JoinResponse j;
  j.Timeline.Limited = true;
  j.Timeline.PrevBatch = TopologyToken{3, 9};
  r.Rooms.Join["!r:a"] = j;
  r.DeviceLists.Left = {"@gone:a"};
  r.DeviceListsOTKCount["signed_curve25519"] = 4;
  bj::value v = r.ToJSON();
  EXPECT_EQ(v.at("rooms").at("join").at("!r:a"),
            bj::parse(R"({"state":{"events":[]},"timeline":{"events":[],"limited":true,"prev_batch":"t3_9"},)"
                      R"("ephemeral":{"events":[]},"account_data":{"events":[]}})"));
  EXPECT_EQ(v.at("device_lists"), bj::parse(R"({"left":["@gone:a"]})"));
  EXPECT_EQ(v.at("device_one_time_keys_count"), bj::parse(R"({"signed_curve25519":4})"));
}

TEST(InviteResponseTest, StrippedStateThenTheInvite) {
  testing::EventFactory f;
  bj::value unsignedData =
      bj::parse(R"({"age":5,"invite_room_state":[{"type":"m.room.name","state_key":"","content":{"name":"N"}}]})");
  auto invite = f.Make({.RoomID = "!r:test",
                        .Type = "m.room.member",
                        .StateKey = "@bob:test",
                        .Content = bj::object{{"membership", "invite"}},
                        .Unsigned = unsignedData});
  bj::value js = NewInviteResponse(invite).ToJSON();
  const bj::array& events = js.at("invite_state").at("events").as_array();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("type"), "m.room.name");
  EXPECT_EQ(events[1].at("type"), "m.room.member");
  EXPECT_EQ(events[1].at("state_key"), "@bob:test");
  EXPECT_FALSE(events[1].as_object().contains("room_id"));
  EXPECT_FALSE(events[1].as_object().contains("unsigned"));

  auto plain = f.Member("!r:test", "@bob:test", "invite", {});
  EXPECT_EQ(NewInviteResponse(plain).InviteState.size(), 1u);
}

}  // namespace
}  // namespace korvalin::syncapi::types
