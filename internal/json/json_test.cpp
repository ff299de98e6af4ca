/*
 * Exercises path access, raw JSON, encoding and the Go print forms. The path tests each work on a
 * fresh copy of the small document from Doc, so edits in one do not show in another. Where Set
 * returns an Error, true means it was refused.
 */
#include "internal/json/json.h"

#include <gtest/gtest.h>

namespace korvalin::json {
namespace {

// Holds a key with a dot in it and an array that mixes a number and an object, so that escaping
// and array steps can both be tested.
boost::json::value Doc() {
  return boost::json::parse(R"({"content":{"body":"hi","m.relates_to":{"rel_type":"x"}},"list":[1,{"a":2}]})");
}

TEST(JSONPathTest, SplitHonoursEscapedDots) {
  EXPECT_EQ(SplitPath("a.b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SplitPath(R"(content.m\.relates_to.rel_type)"),
            (std::vector<std::string>{"content", "m.relates_to", "rel_type"}));
  EXPECT_EQ(SplitPath(R"(a\\.b)"), (std::vector<std::string>{"a\\", "b"}));
  EXPECT_EQ(SplitPath(EscapeKey("m.a\\b")), (std::vector<std::string>{"m.a\\b"}));
}

TEST(JSONPathTest, Get) {
  auto d = Doc();
  ASSERT_NE(Get(d, "content.body"), nullptr);
  EXPECT_EQ(Get(d, "content.body")->as_string(), "hi");
  EXPECT_EQ(Get(d, R"(content.m\.relates_to.rel_type)")->as_string(), "x");
  EXPECT_EQ(Get(d, "list.1.a")->as_int64(), 2);
  // The list has two elements, so 2 is the first index past the end. Get answers nullptr there,
  // although Set accepts the same index as an append.
  EXPECT_EQ(Get(d, "list.2"), nullptr);
  EXPECT_EQ(Get(d, "list.x"), nullptr);
  EXPECT_EQ(Get(d, "content.body.deeper"), nullptr);
  EXPECT_EQ(Get(d, "missing"), nullptr);
}

TEST(JSONPathTest, SetCreatesObjectsAndRefusesScalars) {
  auto d = Doc();
  ASSERT_FALSE(Set(d, "unsigned.age", 5));
  EXPECT_EQ(Get(d, "unsigned.age")->as_int64(), 5);
  ASSERT_FALSE(Set(d, "list.0", "first"));
  EXPECT_EQ(Get(d, "list.0")->as_string(), "first");
  ASSERT_FALSE(Set(d, "list.2", true));  // appends
  EXPECT_EQ(d.at("list").as_array().size(), 3u);
  // The list has three elements by now; 3 would append, but 9 would leave a gap and is refused.
  EXPECT_TRUE(Set(d, "list.9", 1));
  EXPECT_TRUE(Set(d, "content.body.x", 1));
  EXPECT_TRUE(Set(d, "list.a", 1));
}

TEST(JSONPathTest, Delete) {
  auto d = Doc();
  EXPECT_TRUE(Delete(d, R"(content.m\.relates_to)"));
  EXPECT_EQ(Get(d, R"(content.m\.relates_to)"), nullptr);
  EXPECT_TRUE(Delete(d, "list.0"));
  // Removing element 0 moved {"a":2} from index 1 to index 0.
  EXPECT_EQ(Get(d, "list.0.a")->as_int64(), 2);
  EXPECT_FALSE(Delete(d, "list.5"));
  EXPECT_FALSE(Delete(d, "nope.deeper"));
}

TEST(RawJSONTest, KeepsTextAndValidates) {
  RawJSON ok(R"({ "b":1,  "a":2 })");
  EXPECT_TRUE(ok.Valid());
  // Spacing and member order survive because the text is stored as given, not written again from a
  // parsed value.
  EXPECT_EQ(ok.Text(), R"({ "b":1,  "a":2 })");
  RawJSON bad("not json");
  EXPECT_FALSE(bad.Valid());
  EXPECT_FALSE(bad.Value().ok());
  EXPECT_FALSE(RawJSON::Parse("{").ok());
  EXPECT_TRUE(RawJSON::Parse("[1]").ok());
}

TEST(MarshalTest, RefusesNonFinite) {
  // Boost.JSON writes the double 2.5 with an exponent, as 2.5E0.
  EXPECT_EQ(*Marshal(boost::json::parse(R"({"a":[1,2.5]})")), R"({"a":[1,2.5E0]})");
  boost::json::object o;
  o["x"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(Marshal(o).ok());
  boost::json::array a{std::numeric_limits<double>::infinity()};
  EXPECT_FALSE(Marshal(a).ok());
}

TEST(GoFormsTest, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"h\xc3\xa9llo \xe2\x98\x83", "\"h\xc3\xa9llo \xe2\x98\x83\""},
      {"\xc2\x85", R"("\u0085")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoQuote(c.in), c.want) << c.in;
}

TEST(GoFormsTest, Lists) {
  EXPECT_EQ(GoBytes("ab"), "[97 98]");
  EXPECT_EQ(GoBytes(""), "[]");
  EXPECT_EQ(GoBytes("\xff"), "[255]");
  EXPECT_EQ(GoStrings({"a", "b"}), "[a b]");
  EXPECT_EQ(GoStrings({}), "[]");
  EXPECT_EQ(GoMap(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}), "map[a:1 b:2]");
  EXPECT_EQ(GoMap(std::map<std::string, std::string>{}), "map[]");
  // Integer keys sort by value, so 5 comes before 12; as text the order would be the reverse.
  EXPECT_EQ(GoMap(std::map<int64_t, std::string>{{12, "@b:hs"}, {5, "@a:hs"}}), "map[5:@a:hs 12:@b:hs]");
}

}  // namespace
}  // namespace korvalin::json
