/*
 * Checks ObjectReader in both dialects: what is read, what stays untouched and how failures are
 * worded. ReadAll pushes one JSON body through a full chain of reads into a Record, whose preset
 * values show whether a member was left alone. The last tests cover numbers written as floats,
 * nested objects and the functions that read a single member.
 */
#include "internal/json/reader.h"

#include <gtest/gtest.h>

namespace korvalin::json {
namespace {

// The 7 and "old" are there to be noticed: a read that wrongly cleared its target would replace
// them with 0 or an empty list.
struct Record {
  std::string s;
  std::optional<std::string> opt;
  bool b = false;
  int64_t n = 7;
  int32_t small = 0;
  std::vector<std::string> list{"old"};
  std::map<std::string, std::string> map;
};

// The order of the chain matters to the failure cases: when several members are wrong, the one
// read first here supplies the error.
Error ReadAll(const boost::json::value& v, Dialect d, Record& r) {
  return ObjectReader(v, d)
      .String("s", &r.s)
      .String("opt", &r.opt)
      .Bool("b", &r.b)
      .Int("n", &r.n)
      .Int("small", &r.small)
      .StringList("list", &r.list)
      .StringMap("map", &r.map)
      .Err();
}

TEST(ObjectReaderTest, ReadsMembersAndKeepsAbsentAndNull) {
  for (Dialect d : {Dialect::kRecords, Dialect::kClientBody}) {
    Record r;
    // The member "unknown" has no matching read and must not cause an error.
    ASSERT_FALSE(ReadAll(boost::json::parse(R"({"s":"x","opt":"y","b":true,"n":-3,"small":4,"list":["a","b"],
                                               "map":{"k":"v"},"unknown":[1]})"),
                         d, r));
    EXPECT_EQ(r.s, "x");
    EXPECT_EQ(r.opt, "y");
    EXPECT_TRUE(r.b);
    EXPECT_EQ(r.n, -3);
    EXPECT_EQ(r.small, 4);
    EXPECT_EQ(r.list, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.map.at("k"), "v");

    Record kept;
    // Null counts as absent, so the presets of the new Record must survive.
    ASSERT_FALSE(ReadAll(boost::json::parse(R"({"s":null,"n":null,"list":null})"), d, kept));
    EXPECT_EQ(kept.n, 7);
    EXPECT_EQ(kept.list, std::vector<std::string>{"old"});
    EXPECT_FALSE(kept.opt);
    // A null body reads as an object without members.
    EXPECT_FALSE(ReadAll(boost::json::value(nullptr), d, kept));
  }
}

// Each dialect keeps the words its callers have always answered with.
TEST(ObjectReaderTest, FailureWords) {
  struct Case {
    const char* body;
    Dialect dialect;
    const char* want;
  };
  // The dialects part over numbers and elements. The client dialect refuses 1.0 because it is
  // stored as a double, and 9223372036854775808 because it is 2^63, one more than int64 can hold.
  // For a bad list element it names the element's kind, where the records dialect names the
  // member.
  const Case cases[] = {
      {R"({"s":1})", Dialect::kRecords, R"(json: "s" must be a string)"},
      {R"({"b":"x"})", Dialect::kRecords, R"(json: "b" must be a boolean)"},
      {R"({"n":1.5})", Dialect::kRecords, R"(json: "n" must be an integer)"},
      {R"({"n":1e30})", Dialect::kRecords, R"(json: "n" must be an integer)"},
      {R"({"list":"a"})", Dialect::kRecords, R"(json: "list" must be a list of strings)"},
      {R"({"list":["a",1]})", Dialect::kRecords, R"(json: "list" must be a list of strings)"},
      {R"({"map":{"k":1}})", Dialect::kRecords, R"(json: "map" must be an object of strings)"},
      {R"({"s":1})", Dialect::kClientBody, R"(json: cannot decode number into the field "s" of type string)"},
      {R"({"b":"x"})", Dialect::kClientBody, R"(json: cannot decode string into the field "b" of type bool)"},
      {R"({"n":1.0})", Dialect::kClientBody, R"(json: cannot decode number into the field "n" of type integer)"},
      {R"({"n":9223372036854775808})", Dialect::kClientBody,
       R"(json: cannot decode number into the field "n" of type integer)"},
      {R"({"list":{}})", Dialect::kClientBody, R"(json: cannot decode object into the field "list" of type array)"},
      {R"({"list":[true]})", Dialect::kClientBody,
       R"(json: cannot decode bool into an element of the field "list" of type string)"},
      {R"([1])", Dialect::kClientBody, "json: cannot decode array into an object"},
      // The first failure is the one kept.
      {R"({"s":1,"b":"x"})", Dialect::kRecords, R"(json: "s" must be a string)"},
  };
  for (const auto& c : cases) {
    // A fresh Record and reader for each case, so no error carries over from the one before.
    Record r;
    Error err = ReadAll(boost::json::parse(c.body), c.dialect, r);
    ASSERT_TRUE(err) << c.body;
    EXPECT_EQ(err.Message(), c.want) << c.body;
  }
}

TEST(ObjectReaderTest, IntegersWrittenAsFloatsInRecords) {
  int64_t n = 0;
  // The parsed value is a temporary that lives until the end of this statement, which is long
  // enough for the reader that points into it.
  ASSERT_FALSE(ObjectReader(boost::json::parse(R"({"n":3.0})")).Int("n", &n).Err());
  EXPECT_EQ(n, 3);
}

TEST(ObjectReaderTest, NestedAndRawMembers) {
  auto v = boost::json::parse(R"({"o":{"x":"y"},"a":[1],"z":null})");
  ObjectReader r(v.as_object());
  std::string x;
  // The nested reader keeps its own error, and returning Err from the callback is what hands it to
  // r.
  r.Object("o", [&](const boost::json::value& o) { return ObjectReader(o).String("x", &x).Err(); });
  EXPECT_EQ(x, "y");
  // A null member is present for Has but has no value for Value.
  EXPECT_TRUE(r.Has("z"));
  EXPECT_EQ(r.Value("z"), nullptr);
  ASSERT_NE(r.Array("a"), nullptr);
  // Asking for the array as an object returns nullptr and also leaves the error that is checked
  // next.
  EXPECT_EQ(r.Obj("a"), nullptr);
  ASSERT_TRUE(r.Err());
  EXPECT_EQ(r.Err().Message(), R"(json: "a" must be an object)");

  // These calls build a new reader each time, so the failure kept in r does not affect them.
  const boost::json::object* o = nullptr;
  EXPECT_FALSE(ReadObject(v.as_object(), "o", o));
  EXPECT_NE(o, nullptr);
  EXPECT_TRUE(ReadString(v.as_object(), "a", x));
  bool b = false;
  EXPECT_TRUE(ReadBool(v.as_object(), "o", b));
}

}  // namespace
}  // namespace korvalin::json
