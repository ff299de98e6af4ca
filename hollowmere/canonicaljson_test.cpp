#include "hollowmere/canonicaljson.h"

#include <gtest/gtest.h>

#include "hollowmere/testdata/vectors.h"

namespace hollowmere {
namespace {

using testing::LoadVector;
using testing::Str;

TEST(CanonicalJSONTest, Vectors) {
  auto v = LoadVector("canonical-json.json");
  for (const auto& c : v.at("cases").as_array()) {
    auto got = CanonicalJSON(Str(c.at("input")));
    ASSERT_TRUE(got.ok()) << Str(c.at("input")) << ": " << got.error().Message();
    EXPECT_EQ(*got, Str(c.at("canonical"))) << Str(c.at("input"));
  }
}

TEST(CanonicalJSONTest, Encoding) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      // Shortest escapes; lower-case hex; "/" and U+007F literal.
      {R"(["\u0001\u000B\u001f\b\t\n\f\r\"\\\/", "\u007f"])",
       "[\"\\u0001\\u000b\\u001f\\b\\t\\n\\f\\r\\\"\\\\/\",\"\x7f\"]"},
      // Surrogate pairs become raw UTF-8; keys sort by code point (UTF-8
      // bytes), not by UTF-16 units.
      {R"({"\ud83d\ude00":1,"\uffff":2,"a":3})", "{\"a\":3,\"\xef\xbf\xbf\":2,\"\xf0\x9f\x98\x80\":1}"},
      {" [ 1 , -0 , 2.0 , 1E2 , -9007199254740991 , true , false , null ] ",
       "[1,0,2,100,-9007199254740991,true,false,null]"},
      {R"({"b":{"d":[],"c":{}},"a":[{"z":1,"y":2}]})", R"({"a":[{"y":2,"z":1}],"b":{"c":{},"d":[]}})"},
  };
  for (const auto& c : cases) {
    auto got = CanonicalJSON(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

TEST(CanonicalJSONTest, Refusals) {
  const std::string cases[] = {
      "1.5",               // a float
      "9007199254740992",  // beyond 2^53-1
      "-9007199254740992",
      "1e300",
      "99999999999999999999999",
      R"({"a":1,"a":2})",  // duplicate key
      "\"\xc3\x28\"",      // invalid UTF-8
      "\"\xed\xa0\x80\"",  // UTF-8 encoded surrogate
      "\"\xc0\xaf\"",      // overlong
      R"("\ud800")",       // lone high surrogate
      R"("\udc00x")",      // lone low surrogate
      "\"a\x01\"",         // raw control character
      "[1,]",
      "{\"a\"}",
      "01",
      "-",
      "1.",
      "+1",
      "nul",
      "[1] 2",
      "",
      "'a'",
      "\"\\x\"",
      "NaN",
      std::string(200, '[') + std::string(200, ']'),  // too deep
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(CanonicalJSON(c).ok()) << c;
  }
}

// Room versions that do not enforce canonical JSON still need a form for
// floats and large integers so such events can be hashed.
TEST(CanonicalJSONTest, LaxNumbers) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {R"({"b":50.57,"a":9007199254740992})", R"({"a":9007199254740992,"b":50.57})"},
      {"[18446744073709551615,-9223372036854775808,1e10]", "[18446744073709551615,-9223372036854775808,10000000000]"},
  };
  for (const auto& c : cases) {
    auto got = CanonicalJSONLax(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.out);
    EXPECT_FALSE(CanonicalJSON(c.in).ok()) << c.in;
  }
  EXPECT_FALSE(CanonicalJSONLax("1e999").ok());
}

// Values made in code (not parsed) obey the same number rules.
TEST(CanonicalJSONTest, EncodeValues) {
  boost::json::object o{{"d", 3.0}, {"u", uint64_t{7}}, {"f", 0.5}};
  EXPECT_FALSE(EncodeCanonicalJSON(o).ok());
  o.erase("f");
  EXPECT_EQ(*EncodeCanonicalJSON(o), R"({"d":3,"u":7})");
  EXPECT_FALSE(EncodeCanonicalJSON(boost::json::value(int64_t{1} << 60)).ok());
  EXPECT_EQ(EncodeJSON(boost::json::object{{"z", 1.0}, {"a", 2}}), R"({"z":1,"a":2})");
}

}  // namespace
}  // namespace hollowmere
