#include "internal/eventutil/eventutil.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "hollowmere/auth_fixture_test.h"
#include "internal/crypto.h"
#include "roomserver/api/fakeapi_test.h"

namespace korvalin::eventutil {
namespace {

namespace rsapi = roomserver::api;
using hollowmere::testing::EventFields;
using hollowmere::testing::MakeEvent;

// Answers QueryLatestEventsAndState from a fixed room and records the asks.
class RoomAPI : public rsapi::testing::FakeRoomserverAPI {
 public:
  Error QueryLatestEventsAndState(Context, const rsapi::QueryLatestEventsAndStateRequest& req,
                                  rsapi::QueryLatestEventsAndStateResponse& res) override {
    asks.push_back(req);
    if (err) return err;
    if (req.RoomID != "!room:a") return {};
    res.RoomExists = true;
    res.RoomVersion = version;
    res.LatestEvents = latest;
    res.Depth = depth;
    for (const auto& t : req.StateToFetch) {
      for (const auto& ev : state) {
        if (ev.EventRef().Type() == t.EventType && ev.EventRef().StateKeyEquals(t.StateKey)) {
          res.StateEvents.push_back(ev);
        }
      }
    }
    return {};
  }

  std::vector<rsapi::QueryLatestEventsAndStateRequest> asks;
  hollowmere::RoomVersion version;
  std::vector<hollowmere::EventReference> latest;
  int64_t depth = 0;
  std::vector<hollowmere::HeaderedEvent> state;
  Error err;
};

// A room with create, power levels, join rules and alice joined, in the
// given version.
struct Room {
  explicit Room(const hollowmere::RoomVersion& v) {
    api.version = v;
    auto add = [&](const std::string& id, const std::string& type, const std::string& key, const std::string& content) {
      EventFields f;
      f.id = id;
      f.type = type;
      f.sender = "@alice:a";
      f.state_key = key;
      f.content = content;
      f.room = "!room:a";
      auto ev = MakeEvent(v, f);
      api.state.push_back(ev.Headered(v));
      return ev;
    };
    add("$create:a", "m.room.create", "", R"({"creator":"@alice:a"})");
    add("$power:a", "m.room.power_levels", "", R"({"users":{"@alice:a":100}})");
    add("$rules:a", "m.room.join_rules", "", R"({"join_rule":"public"})");
    add("$alice:a", "m.room.member", "@alice:a", R"({"membership":"join"})");
    for (const auto& ev : api.state) latest.push_back(ev.EventRef().EventReference());
    api.latest = {latest.back()};
    api.depth = 5;
    auto keys = crypto::Ed25519Generate();
    signer.ServerName = "a";
    signer.KeyID = "ed25519:k";
    signer.PrivateKey = keys.private_key;
  }

  std::string IDOf(const std::string& type, const std::string& key) {
    for (const auto& ev : api.state) {
      if (ev.EventRef().Type() == type && ev.EventRef().StateKeyEquals(key)) return ev.EventRef().EventID();
    }
    return "";
  }

  Result<hollowmere::HeaderedEvent> Build(hollowmere::EventBuilder& b,
                                          rsapi::QueryLatestEventsAndStateResponse* res = nullptr) {
    return QueryAndBuildEvent(Context::Background(), b, signer, std::chrono::system_clock::now(), api, res);
  }

  RoomAPI api;
  std::vector<hollowmere::EventReference> latest;
  hollowmere::SigningInfo signer;
};

hollowmere::EventBuilder Builder(const std::string& type, std::optional<std::string> stateKey,
                                 const std::string& content, const std::string& sender = "@alice:a") {
  hollowmere::EventBuilder b;
  b.Sender = sender;
  b.RoomID = "!room:a";
  b.Type = type;
  b.StateKey = std::move(stateKey);
  b.Content = content;
  return b;
}

TEST(QueryAndBuildEventTest, ReferencesInTheRoomsEventFormat) {
  for (const char* version : {"1", "7"}) {
    SCOPED_TRACE(version);
    Room room(version);
    auto b = Builder("m.room.message", std::nullopt, R"({"body":"hi"})");
    auto ev = room.Build(b);
    ASSERT_TRUE(ev.ok()) << ev.error().Message();
    EXPECT_EQ(ev->RoomVersion, version);
    const hollowmere::Event& e = ev->EventRef();
    EXPECT_EQ(e.Depth(), 5);
    EXPECT_EQ(b.Depth, 5);
    EXPECT_EQ(e.Origin(), "a");
    EXPECT_EQ(e.AuthEventIDs(),
              (std::vector<std::string>{room.IDOf("m.room.create", ""), room.IDOf("m.room.power_levels", ""),
                                        room.IDOf("m.room.member", "@alice:a")}));
    EXPECT_EQ(e.PrevEventIDs(), (std::vector<std::string>{room.latest.back().EventID}));
    boost::json::object obj = e.JSONObject();
    const auto& prev = obj["prev_events"].as_array();
    ASSERT_EQ(prev.size(), 1u);
    if (std::string(version) == "1") {
      EXPECT_EQ(prev[0], room.latest.back().ToJSON());  // [id, {"sha256": hash}]
      EXPECT_TRUE(obj["auth_events"].as_array()[0].is_array());
    } else {
      EXPECT_EQ(prev[0], boost::json::value(room.latest.back().EventID));
      EXPECT_TRUE(obj["auth_events"].as_array()[0].is_string());
    }
  }
}

TEST(QueryAndBuildEventTest, AtMostTwentyPreviousEvents) {
  Room room("7");
  room.api.latest.clear();
  for (int i = 0; i < 25; ++i) {
    room.api.latest.push_back({"$extremity" + std::to_string(i), std::string(32, static_cast<char>('a' + i % 26))});
  }
  room.api.depth = 0;
  auto b = Builder("m.room.message", std::nullopt, "{}");
  auto ev = room.Build(b);
  ASSERT_TRUE(ev.ok()) << ev.error().Message();
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) want.push_back("$extremity" + std::to_string(i));
  EXPECT_EQ(ev->EventRef().PrevEventIDs(), want);
  EXPECT_EQ(ev->EventRef().Depth(), 0);
}

TEST(QueryAndBuildEventTest, MemberEventsForATargetNotYetInTheRoom) {
  struct Case {
    const char* name;
    std::string sender, target, membership;
    std::vector<hollowmere::StateKeyTuple> wantAsked;
    std::vector<std::pair<std::string, std::string>> wantAuth;
  };
  const std::vector<Case> cases = {
      {"invite",
       "@alice:a",
       "@bob:b",
       "invite",
       {{"m.room.create", ""}, {"m.room.power_levels", ""}, {"m.room.member", "@alice:a"}, {"m.room.member", "@bob:b"}},
       {{"m.room.create", ""}, {"m.room.power_levels", ""}, {"m.room.member", "@alice:a"}}},
      {"join",
       "@bob:b",
       "@bob:b",
       "join",
       {{"m.room.create", ""}, {"m.room.join_rules", ""}, {"m.room.power_levels", ""}, {"m.room.member", "@bob:b"}},
       {{"m.room.create", ""}, {"m.room.join_rules", ""}, {"m.room.power_levels", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Room room("7");
    auto b = Builder("m.room.member", c.target, R"({"membership":")" + c.membership + R"("})", c.sender);
    auto ev = room.Build(b);
    ASSERT_TRUE(ev.ok()) << ev.error().Message();
    ASSERT_EQ(room.api.asks.size(), 1u);
    EXPECT_EQ(room.api.asks[0].RoomID, "!room:a");
    EXPECT_EQ(room.api.asks[0].StateToFetch, c.wantAsked);
    std::vector<std::string> wantAuth;
    for (const auto& [type, key] : c.wantAuth) wantAuth.push_back(room.IDOf(type, key));
    EXPECT_EQ(ev->EventRef().AuthEventIDs(), wantAuth);
  }
}

TEST(QueryAndBuildEventTest, FillsTheCallersResponse) {
  Room room("7");
  rsapi::QueryLatestEventsAndStateResponse res;
  auto b = Builder("m.room.topic", "", R"({"topic":"t"})");
  ASSERT_TRUE(room.Build(b, &res).ok());
  EXPECT_TRUE(res.RoomExists);
  EXPECT_EQ(res.RoomVersion, "7");
  EXPECT_EQ(res.StateEvents.size(), 3u);
}

TEST(QueryAndBuildEventTest, Failures) {
  {
    SCOPED_TRACE("create event");
    Room room("7");
    auto b = Builder("m.room.create", "", R"({"creator":"@alice:a"})");
    auto ev = room.Build(b);
    ASSERT_FALSE(ev.ok());
    EXPECT_EQ(ev.error().Message(), "expecting state tuples for event builder, got none");
    EXPECT_TRUE(room.api.asks.empty());
  }
  {
    SCOPED_TRACE("unreadable member content");
    Room room("7");
    auto b = Builder("m.room.member", "@bob:b", R"({"membership":7})");
    auto ev = room.Build(b);
    ASSERT_FALSE(ev.ok());
    EXPECT_EQ(ev.error().Message().rfind("hollowmere.StateNeededForEventBuilder: ", 0), 0u) << ev.error().Message();
    EXPECT_TRUE(room.api.asks.empty());
  }
  {
    SCOPED_TRACE("unknown room");
    Room room("7");
    auto b = Builder("m.room.message", std::nullopt, "{}");
    b.RoomID = "!nowhere:a";
    auto ev = room.Build(b);
    ASSERT_FALSE(ev.ok());
    EXPECT_EQ(ev.error(), ErrRoomNoExists);
    EXPECT_EQ(ev.error().Message(), "Room does not exist");
  }
  {
    SCOPED_TRACE("query fails");
    Room room("7");
    room.api.err = NewError("db gone");
    auto b = Builder("m.room.message", std::nullopt, "{}");
    auto ev = room.Build(b);
    ASSERT_FALSE(ev.ok());
    EXPECT_EQ(ev.error(), room.api.err);
  }
  {
    SCOPED_TRACE("unknown room version");
    Room room("7");
    room.api.version = "99";
    auto b = Builder("m.room.message", std::nullopt, "{}");
    auto ev = room.Build(b);
    ASSERT_FALSE(ev.ok());
    EXPECT_EQ(ev.error().Message(), "queryRes.RoomVersion.EventFormat: hollowmere: unsupported room version '99'");
  }
  {
    SCOPED_TRACE("a state answer without a state key");
    Room room("7");
    auto b = Builder("m.room.message", std::nullopt, "{}");
    auto needed = hollowmere::StateNeededForEventBuilder(b);
    ASSERT_TRUE(needed.ok());
    rsapi::QueryLatestEventsAndStateResponse res;
    res.RoomExists = true;
    res.RoomVersion = "7";
    EventFields f;
    f.id = "$msg";
    f.type = "m.room.message";
    f.sender = "@alice:a";
    res.StateEvents.push_back(MakeEvent("7", f).Headered("7"));
    auto ev = BuildEvent(Context::Background(), b, room.signer, std::chrono::system_clock::now(), *needed, res);
    ASSERT_FALSE(ev.ok());
    EXPECT_EQ(ev.error().Message().rfind("authEvents.AddEvent: ", 0), 0u) << ev.error().Message();
  }
}

TEST(RedactEventTest, RedactsAndRecordsTheRedaction) {
  EventFields topic;
  topic.id = "$topic";
  topic.type = "m.room.topic";
  topic.sender = "@alice:a";
  topic.state_key = "";
  topic.content = R"({"topic":"secret"})";
  auto target = MakeEvent("7", topic);

  auto wrong = RedactEvent(target, target);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(), "RedactEvent: redactionEvent isn't a redaction event, is 'm.room.topic'");

  EventFields red;
  red.id = "$red";
  red.type = "m.room.redaction";
  red.sender = "@alice:a";
  red.redacts = "$topic";
  red.content = R"({"reason":"oops"})";
  auto redaction = MakeEvent("7", red);

  auto got = RedactEvent(redaction, target);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->Redacted());
  EXPECT_EQ(got->EventID(), "$topic");
  EXPECT_EQ(got->Content(), "{}");
  boost::json::value unsignedObj = boost::json::parse(got->Unsigned());
  EXPECT_EQ(unsignedObj.at("redacted_because"), boost::json::parse(redaction.JSON()));
  EXPECT_EQ(unsignedObj.at("redacted_by"), "$red");
  EXPECT_FALSE(target.Redacted()) << "the original is left as it was";
}

TEST(WeakBooleanTest, ReadsOnlyBooleansAndOneOrZero) {
  struct Case {
    const char* doc;
    std::optional<bool> want;  // absent: rejected
  };
  const std::vector<Case> cases = {
      {"1", true}, {"true", true}, {"0", false}, {"false", false}, {R"("true")", {}}, {"null", {}},
      {"2", {}},   {"1.0", {}},    {"-1", {}},   {"[true]", {}},   {R"({})", {}},     {R"("1")", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto raw = WeakBoolean::UnmarshalJSON(c.doc);
    auto parsed = WeakBoolean::FromJSON(boost::json::parse(c.doc));
    if (c.want) {
      ASSERT_TRUE(raw.ok());
      ASSERT_TRUE(parsed.ok());
      EXPECT_EQ(raw->Value, *c.want);
      EXPECT_EQ(parsed->Value, *c.want);
      EXPECT_EQ(raw->ToJSON(), boost::json::value(*c.want));
    } else {
      EXPECT_FALSE(raw.ok());
      EXPECT_FALSE(parsed.ok());
    }
  }
  auto err = WeakBoolean::UnmarshalJSON(R"("true")");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Message(), R"(strconv.ParseBool: parsing "\"true\"": invalid syntax)");
}

TEST(RecordsTest, JSONKeys) {
  EXPECT_EQ(ProfileResponse({"mxc://a/b", "Alice"}).ToJSON(),
            boost::json::parse(R"({"avatar_url":"mxc://a/b","displayname":"Alice"})"));
  EXPECT_EQ(AvatarURL{"mxc://x"}.ToJSON(), boost::json::parse(R"({"avatar_url":"mxc://x"})"));
  EXPECT_EQ(DisplayName{"Al"}.ToJSON(), boost::json::parse(R"({"displayname":"Al"})"));
  EXPECT_EQ(CanonicalAlias{"#a:b"}.ToJSON(), boost::json::parse(R"({"alias":"#a:b"})"));
  EXPECT_EQ(GuestAccessContent{"can_join"}.ToJSON(), boost::json::parse(R"({"guest_access":"can_join"})"));
  EXPECT_EQ(HistoryVisibilityContent{"shared"}.ToJSON(), boost::json::parse(R"({"history_visibility":"shared"})"));
  EXPECT_EQ(NameContent{"N"}.ToJSON(), boost::json::parse(R"({"name":"N"})"));
  EXPECT_EQ(TopicContent{"T"}.ToJSON(), boost::json::parse(R"({"topic":"T"})"));
  EXPECT_EQ(AccountData({"!r:a", "m.tag"}).ToJSON(), boost::json::parse(R"({"room_id":"!r:a","type":"m.tag"})"));

  auto read = AccountData::FromJSON(boost::json::parse(R"({"type":"m.direct","room_id":null})"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->RoomID, "");
  EXPECT_EQ(read->Type, "m.direct");
  EXPECT_FALSE(ProfileResponse::FromJSON(boost::json::parse(R"({"displayname":5})")).ok());
  EXPECT_FALSE(NameContent::FromJSON(boost::json::parse("[]")).ok());
}

}  // namespace
}  // namespace korvalin::eventutil
