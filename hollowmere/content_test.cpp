/*
 * Tests the content records against JSON written inline and, for power-level values, against
 * shared vector files that list inputs, expected integers and the room versions they hold for.
 * Refusals matter as much as successes here: wrong JSON types, malformed numbers and values beyond
 * int64 must fail rather than fall back to a default.
 */
#include "hollowmere/content.h"

#include <gtest/gtest.h>

#include "hollowmere/event.h"
#include "hollowmere/testdata/vectors.h"

namespace hollowmere {
namespace {

namespace json = boost::json;
using testing::LoadVector;
using testing::Str;

// Runs each string case under each listed version, then reads a whole example event, so both the
// single-value parser and the record that uses it are covered.
TEST(PowerLevelValuesTest, StringVectors) {
  auto v = LoadVector("power-level-values.json");
  const auto& sv = v.at("string_values");
  for (const auto& version : sv.at("applies_to_room_versions").as_array()) {
    for (const auto& c : sv.at("cases").as_array()) {
      auto got = ParsePowerLevelValue(c.at("string"), Str(version));
      ASSERT_TRUE(got.ok()) << Str(c.at("string"));
      EXPECT_EQ(*got, c.at("value").as_int64()) << Str(c.at("string")) << " in " << Str(version);
    }
  }
  // The example event reads with every level as its integer.
  const auto& content = sv.at("example_event").at("content");
  auto pl = PowerLevelContent::FromJSON(content, "6");
  ASSERT_TRUE(pl.ok()) << pl.error().Message();
  EXPECT_EQ(pl->Ban, 50);
  EXPECT_EQ(pl->Events.at("m.room.power_levels"), 100);
  EXPECT_EQ(pl->StateDefault, 50);
  EXPECT_EQ(pl->UserLevel("@example:localhost"), 100);
  // This user is expected at 0, the value UserLevel gives through users_default when "users" has
  // no entry.
  EXPECT_EQ(pl->UserLevel("@other:localhost"), 0);
}

TEST(PowerLevelValuesTest, FloatVectors) {
  auto v = LoadVector("power-level-values.json");
  const auto& fv = v.at("float_values");
  // The vector keeps its floats as text, so the number options are chosen here when the text is
  // parsed, not when the file is loaded.
  JSONParseOptions lax;
  lax.strict_numbers = false;
  for (const auto& version : fv.at("applies_to_room_versions").as_array()) {
    for (const auto& c : fv.at("cases").as_array()) {
      auto num = ParseJSON(Str(c.at("number_text")), lax);
      ASSERT_TRUE(num.ok());
      auto got = ParsePowerLevelValue(*num, Str(version));
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, c.at("value").as_int64());
    }
    auto ev = ParseJSON(Str(fv.at("example_event_text")), lax);
    ASSERT_TRUE(ev.ok());
    auto pl = PowerLevelContent::FromJSON(ev->at("content"), Str(version));
    ASSERT_TRUE(pl.ok()) << pl.error().Message();
    // Looks users up through UserLevel rather than in the map, so the fallback to users_default
    // counts as well.
    for (const auto& kv : fv.at("example_event_effective_user_levels").as_object()) {
      EXPECT_EQ(pl->UserLevel(kv.key()), kv.value().as_int64()) << kv.key();
    }
  }
  // Floats are invalid from version 6 on.
  EXPECT_FALSE(ParsePowerLevelValue(json::value(50.57), "6").ok());
}

// The strings fail for different reasons: "1.5" and "ten" hold non-digits, "+-1" has a second
// sign, "" and " " are empty after trimming, "1 0" has a space that trimming does not reach, and
// the run of nines overflows uint64. The boolean, null and array are kinds that are never levels.
TEST(PowerLevelValuesTest, Refusals) {
  const json::value cases[] = {json::value("1.5"), json::value("ten"),   json::value("+-1"),
                               json::value(""),    json::value(" "),     json::value("1 0"),
                               json::value(true),  json::value(nullptr), json::value("99999999999999999999"),
                               json::array{}};
  for (const auto& c : cases) EXPECT_FALSE(ParsePowerLevelValue(c, "1").ok()) << json::serialize(c);
  // The lowest int64 has a magnitude one above INT64_MAX, so it would be lost if the digits were
  // parsed as a positive int64.
  EXPECT_EQ(*ParsePowerLevelValue(json::value("-9223372036854775808"), "1"), INT64_MIN);
  // Truncation goes toward zero; rounding down would give -6.
  EXPECT_EQ(*ParsePowerLevelValue(json::value(-5.7), "1"), -5);
  // Version "1" allows floats and 1e300 is finite, so it is the range check that refuses this one.
  EXPECT_FALSE(ParsePowerLevelValue(json::value(1e300), "1").ok());
  // One bad entry fails the whole record, and so does a "users" that is not an object.
  EXPECT_FALSE(PowerLevelContent::FromJSON(json::parse(R"({"users":{"@a:b":"x"}})"), "1").ok());
  EXPECT_FALSE(PowerLevelContent::FromJSON(json::parse(R"({"users":[]})"), "1").ok());
}

TEST(PowerLevelContentTest, Defaults) {
  auto pl = PowerLevelContent::FromJSON(json::object{}, "6");
  ASSERT_TRUE(pl.ok());
  EXPECT_EQ(pl->Ban, 50);
  EXPECT_EQ(pl->Invite, 0);
  EXPECT_EQ(pl->Kick, 50);
  EXPECT_EQ(pl->Redact, 50);
  EXPECT_EQ(pl->EventsDefault, 0);
  EXPECT_EQ(pl->StateDefault, 50);
  EXPECT_EQ(pl->UsersDefault, 0);
  EXPECT_EQ(pl->NotificationLevel("room"), 50);
  EXPECT_EQ(pl->EventLevel("m.room.message", false), 0);
  EXPECT_EQ(pl->EventLevel("m.room.topic", true), 50);

  auto set = PowerLevelContent::FromJSON(
      json::parse(R"({"events":{"m.room.topic":10},"users_default":3,"notifications":{"x":1}})"), "6");
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->EventLevel("m.room.topic", true), 10);
  EXPECT_EQ(set->UserLevel("@nobody:x"), 3);
  // The input names only "x", yet "room" stays at 50 because reading adds to the preset map.
  EXPECT_EQ(set->NotificationLevel("room"), 50);
  EXPECT_EQ(set->NotificationLevel("x"), 1);
}

TEST(MemberContentTest, OmitsEmptyKeys) {
  MemberContent m;
  m.Membership = "join";
  EXPECT_EQ(json::serialize(m.ToJSON()), R"({"membership":"join"})");
  m.DisplayName = "A";
  m.AvatarURL = "mxc://x/y";
  m.Reason = "r";
  m.IsDirect = true;
  // Every optional field is now set, so the round trip below would show any key lost in either
  // direction.
  m.ThirdPartyInvite = MemberThirdPartyInvite{"Bob", {"@b:c", json::object{{"s", json::object{{"k", "v"}}}}, "tok"}};
  auto j = m.ToJSON();
  auto back = MemberContent::FromJSON(j);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(json::serialize(back->ToJSON()), json::serialize(j));
  EXPECT_EQ(back->ThirdPartyInvite->Signed.Token, "tok");
  EXPECT_FALSE(MemberContent::FromJSON(json::parse(R"({"membership":1})")).ok());
  EXPECT_FALSE(MemberContent::FromJSON(json::parse(R"({"is_direct":"yes"})")).ok());
  EXPECT_FALSE(MemberContent::FromJSON(json::parse("[]")).ok());
}

TEST(CreateContentTest, WrongTypesFail) {
  auto c = CreateContent::FromJSON(json::parse(
      R"({"creator":"@a:b","m.federate":false,"room_version":"5","predecessor":{"room_id":"!o:b","event_id":"$e"}})"));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Creator, "@a:b");
  // Comparing the optional with false passes only if it holds a value; an absent "m.federate"
  // would fail here.
  EXPECT_EQ(c->Federate, false);
  EXPECT_EQ(c->RoomVersion, "5");
  EXPECT_EQ(c->Predecessor->EventID, "$e");
  auto minimal = CreateContent::FromJSON(json::parse(R"({"creator":"@a:b"})"));
  ASSERT_TRUE(minimal.ok());
  // Absence is kept as an empty optional and not filled in with a default version.
  EXPECT_FALSE(minimal->RoomVersion.has_value());
  // Each input has one key of the wrong JSON type. The number 5 for "room_version" is refused even
  // though the string "5" is accepted above.
  for (const char* bad :
       {R"({"creator":1})", R"({"m.federate":"no"})", R"({"room_version":5})", R"({"predecessor":"x"})"}) {
    EXPECT_FALSE(CreateContent::FromJSON(json::parse(bad)).ok()) << bad;
  }
}

TEST(ThirdPartyInviteContentTest, PublicKeys) {
  auto c = ThirdPartyInviteContent::FromJSON(json::parse(
      R"({"display_name":"b...","key_validity_url":"https://x","public_key":"AAAA","public_keys":[{"public_key":"-_8","key_validity_url":"https://y"}]})"));
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->PublicKeys.size(), 1u);
  // In URL-safe base64, "-_8" stands for the six-bit values 62, 63 and 60. Their first 16 bits are
  // the bytes fb ff, and the two bits left over are zero.
  EXPECT_EQ(c->PublicKeys[0].PublicKey.bytes, "\xfb\xff");
  // Decoding takes the URL-safe alphabet, but encoding writes the standard one, so "-_8" comes
  // back as "+/8".
  EXPECT_EQ(c->ToJSON().at("public_keys").at(0).at("public_key"), "+/8");
  // Padded base64 is refused, and with it the whole content.
  EXPECT_FALSE(ThirdPartyInviteContent::FromJSON(json::parse(R"({"public_keys":[{"public_key":"AA=="}]})")).ok());
}

TEST(JoinRuleAndHistoryTest, Read) {
  EXPECT_EQ(JoinRuleContent::FromJSON(json::parse(R"({"join_rule":"knock"})"))->JoinRule, "knock");
  EXPECT_FALSE(JoinRuleContent::FromJSON(json::parse(R"({"join_rule":[]})")).ok());
  EXPECT_EQ(HistoryVisibilityContent::FromJSON(json::parse(R"({"history_visibility":"invited"})"))->HistoryVisibility,
            "invited");
}

}  // namespace
}  // namespace hollowmere
