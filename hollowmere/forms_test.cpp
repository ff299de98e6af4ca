// The JSON forms of the federation records declared by their field lists:
// the bytes each writes, and reading them back.

#include <gtest/gtest.h>

#include <functional>

#include "hollowmere/federationtypes.h"
#include "hollowmere/msctypes.h"

namespace hollowmere {
namespace {

PublicRoom FullRoom() {
  PublicRoom r;
  r.Aliases = {"#a:x"};
  r.CanonicalAlias = "#a:x";
  r.Name = "N";
  r.JoinedMembersCount = 3;
  r.RoomID = "!r:x";
  r.Topic = "T";
  r.WorldReadable = true;
  r.GuestCanJoin = true;
  r.AvatarURL = "mxc://x/y";
  return r;
}

constexpr const char* kEmptyRoom =
    R"({"num_joined_members":0,"room_id":"","world_readable":false,"guest_can_join":false)";
constexpr const char* kFullRoom =
    R"({"aliases":["#a:x"],"canonical_alias":"#a:x","name":"N","num_joined_members":3,"room_id":"!r:x",)"
    R"("topic":"T","world_readable":true,"guest_can_join":true,"avatar_url":"mxc://x/y")";

template <class T>
std::string Bytes(const T& v) {
  return boost::json::serialize(v.ToJSON());
}

// Reads text back and writes it again.
template <class T>
std::string RoundTrip(const std::string& text) {
  auto r = T::FromJSON(boost::json::parse(text));
  if (!r.ok()) return "error: " + r.error().Message();
  return Bytes(*r);
}

struct Case {
  const char* name;
  std::string bytes;
  std::string want;
  std::function<std::string(const std::string&)> roundTrip;
};

TEST(RecordFormsTest, BytesAsWrittenAndReadBack) {
  MSC2836EventRelationshipsRequest rel{"$e", 2, 3, 4, true, false, true, false, "down", "b", true};
  MSC2946SpacesRequest spaces;
  MSC2946SpacesRequest spacesFull{{"!a"}, 5, 6, "x"};
  MSC2946Room room;
  MSC2946Room roomFull;
  static_cast<PublicRoom&>(roomFull) = FullRoom();
  roomFull.NumRefs = 2;
  roomFull.RoomType = "m.space";
  MSC2946StrippedEvent stripped{"m.space.child", "!c:x", R"({"via":["x"]})", "@u:x", "!r:x"};
  MSC2946StrippedEvent strippedBare;
  MSC2946SpacesResponse answer{{room}, {}, "n"};
  RespPublicRooms rooms;
  RespPublicRooms roomsFull{{FullRoom()}, "n", "p", 9};
  EDU edu{"m.typing", "a.example", "", ""};
  EDU eduFull{"m.typing", "a.example", "b.example", R"({"typing":true})"};
  RespStateIDs stateIDs{{"$s"}, {}};
  MissingEvents missing{10, 2, {"$e"}, {"$l1", "$l2"}};
  RespDirectory directory{"!r:x", {"x", "y"}};
  RespProfile profile;
  RespProfile profileFull{"Alice", "mxc://x/a"};

  const Case cases[] = {
      {"relationships request", Bytes(rel),
       R"({"event_id":"$e","max_depth":2,"max_breadth":3,"limit":4,"depth_first":true,"recent_first":false,)"
       R"("include_parent":true,"include_children":false,"direction":"down","batch":"b","auto_join":true})",
       RoundTrip<MSC2836EventRelationshipsRequest>},
      {"spaces request", Bytes(spaces), R"({"limit":0,"batch":""})", RoundTrip<MSC2946SpacesRequest>},
      {"spaces request, full", Bytes(spacesFull),
       R"({"exclude_rooms":["!a"],"max_rooms_per_space":5,"limit":6,"batch":"x"})", RoundTrip<MSC2946SpacesRequest>},
      {"spaces room", Bytes(room), std::string(kEmptyRoom) + R"(,"num_refs":0})", RoundTrip<MSC2946Room>},
      {"spaces room, full", Bytes(roomFull), std::string(kFullRoom) + R"(,"num_refs":2,"room_type":"m.space"})",
       RoundTrip<MSC2946Room>},
      {"stripped event", Bytes(stripped),
       R"({"type":"m.space.child","state_key":"!c:x","content":{"via":["x"]},"sender":"@u:x","room_id":"!r:x"})",
       RoundTrip<MSC2946StrippedEvent>},
      {"stripped event, no content", Bytes(strippedBare),
       R"({"type":"","state_key":"","content":null,"sender":"","room_id":""})", RoundTrip<MSC2946StrippedEvent>},
      {"spaces answer", Bytes(answer),
       R"({"rooms":[)" + std::string(kEmptyRoom) + R"(,"num_refs":0}],"events":[],"next_batch":"n"})",
       RoundTrip<MSC2946SpacesResponse>},
      {"public room", Bytes(PublicRoom{}), std::string(kEmptyRoom) + "}", RoundTrip<PublicRoom>},
      {"public room, full", Bytes(FullRoom()), std::string(kFullRoom) + "}", RoundTrip<PublicRoom>},
      {"public rooms", Bytes(rooms), R"({"chunk":[]})", RoundTrip<RespPublicRooms>},
      {"public rooms, full", Bytes(roomsFull),
       R"({"chunk":[)" + std::string(kFullRoom) +
           R"(}],"next_batch":"n","prev_batch":"p","total_room_count_estimate":9})",
       RoundTrip<RespPublicRooms>},
      {"EDU", Bytes(edu), R"({"edu_type":"m.typing","origin":"a.example"})", RoundTrip<EDU>},
      {"EDU, full", Bytes(eduFull),
       R"({"edu_type":"m.typing","origin":"a.example","destination":"b.example","content":{"typing":true}})",
       RoundTrip<EDU>},
      {"state IDs", Bytes(stateIDs), R"({"pdu_ids":["$s"],"auth_chain_ids":[]})", RoundTrip<RespStateIDs>},
      {"missing events", Bytes(missing),
       R"({"limit":10,"min_depth":2,"earliest_events":["$e"],"latest_events":["$l1","$l2"]})",
       RoundTrip<MissingEvents>},
      {"directory", Bytes(directory), R"({"room_id":"!r:x","servers":["x","y"]})", RoundTrip<RespDirectory>},
      {"profile", Bytes(profile), "{}", RoundTrip<RespProfile>},
      {"profile, full", Bytes(profileFull), R"({"displayname":"Alice","avatar_url":"mxc://x/a"})",
       RoundTrip<RespProfile>},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.bytes, c.want) << c.name;
    EXPECT_EQ(c.roundTrip(c.want), c.want) << c.name;
  }
}

TEST(RecordFormsTest, ReadingFailures) {
  auto notObject = MSC2946SpacesRequest::FromJSON(boost::json::parse("[]"));
  ASSERT_FALSE(notObject.ok());
  EXPECT_EQ(notObject.error().Message(), "hollowmere: a spaces request must be a JSON object");

  auto wrongType = MSC2836EventRelationshipsRequest::FromJSON(boost::json::parse(R"({"limit":"x"})"));
  ASSERT_FALSE(wrongType.ok());
  EXPECT_EQ(wrongType.error().Message(), R"(json: "limit" must be an integer)");

  // Other servers may write a whole number as a float.
  auto floatLimit = MSC2836EventRelationshipsRequest::FromJSON(boost::json::parse(R"({"limit":4.0})"));
  ASSERT_TRUE(floatLimit.ok());
  EXPECT_EQ(floatLimit->Limit, 4);

  // As other servers' lists always were: every entry a string.
  auto nullID = RespStateIDs::FromJSON(boost::json::parse(R"({"pdu_ids":["$a",null]})"));
  ASSERT_FALSE(nullID.ok());
  EXPECT_EQ(nullID.error().Message(), R"(json: "pdu_ids" must be a list of strings)");

  auto badRooms = RespPublicRooms::FromJSON(boost::json::parse(R"({"chunk":{}})"));
  ASSERT_FALSE(badRooms.ok());
  EXPECT_EQ(badRooms.error().Message(), R"(json: "chunk" must be a list)");
}

}  // namespace
}  // namespace hollowmere
