/*
 * Checks the identifier conversions and the room version table against rows written here and
 * against vector files loaded by name. Most tests go both ways, reading a value and writing it
 * back, and error messages are compared as exact text, so rewording one in the library breaks a
 * row. ASSERT macros stand before accesses that need a successful result, because a failed one
 * leaves the test at once.
 */
#include "hollowmere/identifiers.h"

#include <gtest/gtest.h>

#include "hollowmere/roomversion.h"
#include "hollowmere/testdata/vectors.h"
#include "internal/crypto.h"

namespace hollowmere {
namespace {

using testing::LoadVector;
using testing::Str;

TEST(SplitIDTest, Table) {
  // An empty err marks a row that must succeed; otherwise local and server are not looked at.
  struct Case {
    char sigil;
    std::string id;
    std::string local, server, err;
  };
  const Case cases[] = {
      {'@', "@a:b:c", "a", "b:c", ""},
      {'@', "a:b", "", "", "hollowmere: invalid ID \"a:b\" doesn't start with \"@\""},
      {'@', "", "", "", "hollowmere: invalid ID \"\" doesn't start with \"@\""},
      {'@', "@ab", "", "", "hollowmere: invalid ID \"@ab\" missing ':'"},
      {'!', "!room:example.org", "room", "example.org", ""},
      {'#', "#:x", "", "x", ""},
      {'@', "@\"q\":s", "\"q\"", "s", ""},
      {'@', "@x\n", "", "", "hollowmere: invalid ID \"@x\\n\" missing ':'"},
      // Quoted as Go's %q: printable UTF-8 as it is, other runes and bytes
      // escaped.
      {'@', "@\xc3\xa9\xe2\x80\x8b\xff", "", "", "hollowmere: invalid ID \"@\xc3\xa9\\u200b\\xff\" missing ':'"},
  };
  for (const auto& c : cases) {
    auto r = SplitID(c.sigil, c.id);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.id << ": " << r.error().Message();
      EXPECT_EQ(r->localpart, c.local) << c.id;
      EXPECT_EQ(r->server, c.server) << c.id;
    } else {
      ASSERT_FALSE(r.ok()) << c.id;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// Server names may carry ports and IPv6 literals: everything after the first
// ":" of an ID is the server.
TEST(SplitIDTest, ValidServerNamesVector) {
  auto v = LoadVector("identifiers.json");
  for (const auto& name : v.at("valid_server_names").as_array()) {
    // The first ":" is the one added here, so colons inside the name, as before a port, must all
    // end up in the server part.
    auto r = SplitID('@', "@alice:" + Str(name));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->localpart, "alice");
    EXPECT_EQ(r->server, Str(name));
  }
}

TEST(Base64BytesTest, Vectors) {
  auto v = LoadVector("base64.json");
  for (const auto& c : v.at("cases").as_array()) {
    Base64Bytes b{Str(c.at("input"))};
    EXPECT_EQ(b.Encode(), Str(c.at("unpadded_base64")));
    auto back = Base64Bytes::Decode(Str(c.at("unpadded_base64")));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->bytes, b.bytes);
  }
}

TEST(Base64BytesTest, ReadingRules) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  };
  // "-_8" stands for the six-bit values 62, 63 and 60, that is 111110 111111 111100. The first 16
  // bits are fb ff and the two left over are zero. "+/8" has the same values in the standard
  // alphabet.
  const Case cases[] = {
      {"Zm9vYmE", true, "fooba"}, {"Zm9vYmE=", false, ""},  // padding refused
      {"-_8", true, "\xfb\xff"},                            // URL-safe when "-" or "_" is present
      {"+/8", true, "\xfb\xff"},                            // standard otherwise
      {"+_8", false, ""},                                   // mixed alphabets
      {"Zm9v!", false, ""},
  };
  for (const auto& c : cases) {
    auto r = Base64Bytes::Decode(c.text);
    // EXPECT lets the remaining rows run after a mismatch, which is why the bytes are read only
    // under the check below.
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (r.ok()) {
      EXPECT_EQ(r->bytes, c.bytes) << c.text;
    }
  }
  // Written back always as standard unpadded base64.
  EXPECT_EQ(Base64Bytes::Decode("-_8")->ToJSON(), boost::json::value("+/8"));
  // A JSON number is turned away by type, before any decoding.
  EXPECT_FALSE(Base64Bytes::FromJSON(boost::json::value(3)).ok());
}

TEST(TimestampTest, MillisecondsSinceEpoch) {
  // The last six digits, 456789 ns, are below a millisecond and must vanish rather than round.
  auto t = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'600'000'000'123'456'789LL));
  EXPECT_EQ(AsTimestamp(t), 1'600'000'000'123ULL);
  EXPECT_EQ(Time(1'600'000'000'123ULL).time_since_epoch(), std::chrono::milliseconds(1'600'000'000'123LL));
}

TEST(StateKeyTupleTest, JSONKeys) {
  StateKeyTuple t{"m.room.member", "@a:b"};
  // Comparing serialized text also fixes the member order, because Boost.JSON objects keep the
  // order of insertion.
  EXPECT_EQ(boost::json::serialize(t.ToJSON()), R"({"EventType":"m.room.member","StateKey":"@a:b"})");
  auto back = StateKeyTuple::FromJSON(t.ToJSON());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, t);
}

TEST(EventReferenceTest, JSONIsPair) {
  // 32 bytes are 256 bits, which take 43 base64 characters once the padding is left off.
  EventReference ref{"$abc:x", std::string(32, '\x01')};
  auto j = ref.ToJSON();
  EXPECT_EQ(boost::json::serialize(j), R"(["$abc:x",{"sha256":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE"}])");
  auto back = EventReference::FromJSON(j);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, ref);
  // An array with one element fails the size check, so the absent hash object is never touched.
  EXPECT_FALSE(EventReference::FromJSON(boost::json::parse(R"(["$a"])")).ok());
}

TEST(RoomVersionTest, Table) {
  using SR = StateResAlgorithmVersion;
  using EF = EventFormatVersion;
  using ID = EventIDFormatVersion;
  using RA = RedactionAlgorithmVersion;
  // One expected line of the version table; the four flags are in the order in which the loop
  // checks them.
  struct Row {
    const char* v;
    SR sr;
    EF ef;
    ID id;
    RA ra;
    bool strict, canonical, notifications, knock;
  };
  const Row rows[] = {
      {"1", SR::V1, EF::V1, ID::V1, RA::V1, false, false, false, false},
      {"2", SR::V2, EF::V1, ID::V1, RA::V1, false, false, false, false},
      {"3", SR::V2, EF::V2, ID::V2, RA::V1, false, false, false, false},
      {"4", SR::V2, EF::V2, ID::V3, RA::V1, false, false, false, false},
      {"5", SR::V2, EF::V2, ID::V3, RA::V1, true, false, false, false},
      {"6", SR::V2, EF::V2, ID::V3, RA::V2, true, true, true, false},
      {"7", SR::V2, EF::V2, ID::V3, RA::V2, true, true, true, true},
  };
  auto supported = SupportedRoomVersions();
  // The size together with the lookup of all seven rows shows that the table holds these versions
  // and no others. A new version needs a row here and a new count.
  EXPECT_EQ(supported.size(), 7u);
  for (const auto& r : rows) {
    RoomVersion v(r.v);
    // This has to precede supported[v], which would insert a default entry for a version that is
    // absent.
    ASSERT_TRUE(supported.count(v)) << r.v;
    EXPECT_TRUE(supported[v].Stable);
    EXPECT_EQ(*v.StateResAlgorithm(), r.sr) << r.v;
    EXPECT_EQ(*v.EventFormat(), r.ef) << r.v;
    EXPECT_EQ(*v.EventIDFormat(), r.id) << r.v;
    EXPECT_EQ(*v.RedactionAlgorithm(), r.ra) << r.v;
    EXPECT_EQ(*v.StrictValidityChecking(), r.strict) << r.v;
    EXPECT_EQ(*v.EnforceCanonicalJSON(), r.canonical) << r.v;
    EXPECT_EQ(*v.PowerLevelsIncludeNotifications(), r.notifications) << r.v;
    EXPECT_EQ(*v.AllowKnocking(), r.knock) << r.v;
  }
}

// Valid version strings the table does not hold are unsupported.
TEST(RoomVersionTest, UnknownVersions) {
  auto v = LoadVector("identifiers.json");
  for (const auto& s : v.at("valid_room_version_strings").as_array()) {
    RoomVersion rv(Str(s));
    // "1" is the one string skipped as supported; every other string in the vector must be
    // refused.
    if (rv == RoomVersion("1")) continue;
    auto r = rv.EventFormat();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "hollowmere: unsupported room version '" + Str(s) + "'");
    // As gives a null pointer when the error is of another type, so it is tested before Version is
    // read. Callers can thus get the rejected version without parsing the message.
    auto* typed = korvalin::As<UnsupportedRoomVersionError>(r.error());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->Version, rv);
  }
  // Another getter must report the same error, not just EventFormat.
  EXPECT_EQ(RoomVersion("99").StateResAlgorithm().error().Message(), "hollowmere: unsupported room version '99'");
}

}  // namespace
}  // namespace hollowmere
