/*
 * Drives the record walker end to end with small record types declared here, each listing its
 * fields for the walker. The writing tests compare exact text, taking it both from a built value
 * and from direct appending, so the two ways of writing must agree byte for byte. The reading
 * tests go back through the same field lists and check what is kept, replaced or refused. A change
 * to a field list has to be matched in the expected literals below it, because order and omission
 * are part of what is compared.
 */
#include "internal/json/record.h"

#include <gtest/gtest.h>

#include <cctype>

namespace korvalin::json {
namespace {

enum class Colour { kRed = 1, kBlue = 2 };

struct Inner {
  std::string name;
  static constexpr auto JSONFields() { return std::make_tuple(Field("name", &Inner::name)); }
};

// A type with a form of its own.
struct Tagged {
  std::string tag;
  boost::json::value ToJSON() const { return boost::json::array{tag}; }
  static Result<Tagged> FromJSON(const boost::json::value& v) {
    // The order of the checks matters: as_array() throws on any other kind of value, and element 0
    // may be looked at only once the size is known to be 1. The walker puts the key in front of
    // this message, giving json: "tagged": not a tag.
    if (!v.is_array() || v.as_array().size() != 1 || !v.as_array()[0].is_string()) return NewError("not a tag");
    return Tagged{std::string(v.as_array()[0].as_string())};
  }
};

struct Rec {
  std::string text;
  bool flag = false;
  int64_t count = 0;
  Colour colour = Colour::kRed;
  // Travels as nanoseconds, so 3 ms is written as 3000000; reading casts back to milliseconds and
  // drops any smaller remainder.
  std::chrono::milliseconds wait{0};
  std::optional<std::string> maybe;
  std::vector<Inner> items;
  std::map<std::string, int64_t> byName;
  std::shared_ptr<Inner> shared;
  Tagged tagged;
  boost::json::value raw;
  std::vector<std::string> names;
  std::map<std::string, std::string> labels;
  static constexpr auto JSONFields() {
    return std::make_tuple(Field("text", &Rec::text), Field("flag", &Rec::flag), Field("count", &Rec::count),
                           Field("colour", &Rec::colour), Field("wait", &Rec::wait), Field("maybe", &Rec::maybe),
                           Field("items", &Rec::items), Field("by_name", &Rec::byName), Field("shared", &Rec::shared),
                           Field("tagged", &Rec::tagged), Field("raw", &Rec::raw), OmitEmpty("names", &Rec::names),
                           OmitEmpty("labels", &Rec::labels));
  }
};

// Leaves maybe, names and labels unset on purpose: the first is a plain field and is written as
// null, while the other two are omitted when empty and do not appear at all. The quote inside text
// makes the writers escape it.
Rec Sample() {
  Rec r;
  r.text = "a\"b";
  r.flag = true;
  r.count = -5;
  r.colour = Colour::kBlue;
  r.wait = std::chrono::milliseconds(3);
  r.items = {{"x"}, {"y"}};
  r.byName = {{"k", 1}};
  r.shared = std::make_shared<Inner>(Inner{"s"});
  r.tagged = {"t"};
  r.raw = boost::json::parse(R"({"z":[1,2]})");
  return r;
}

TEST(RecordJSONTest, WritesFieldsInDeclaredOrder) {
  const char* want =
      R"({"text":"a\"b","flag":true,"count":-5,"colour":2,"wait":3000000,"maybe":null,"items":[{"name":"x"},{"name":"y"}],)"
      R"("by_name":{"k":1},"shared":{"name":"s"},"tagged":["t"],"raw":{"z":[1,2]}})";
  // Declared order survives here because Boost.JSON objects keep insertion order and the walker
  // inserts the fields from left to right.
  EXPECT_EQ(boost::json::serialize(ToJSON(Sample())), want);
  std::string text;
  AppendJSONText(text, Sample());
  EXPECT_EQ(text, want);
}

TEST(RecordJSONTest, ReadsBackWhatItWrites) {
  auto back = FromJSON<Rec>(ToJSON(Sample()));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->text, "a\"b");
  EXPECT_EQ(back->colour, Colour::kBlue);
  EXPECT_EQ(back->wait, std::chrono::milliseconds(3));
  ASSERT_EQ(back->items.size(), 2u);
  EXPECT_EQ(back->items[1].name, "y");
  EXPECT_EQ(back->byName.at("k"), 1);
  // Decoding allocates a new Inner, so the test compares its contents and not the pointer.
  ASSERT_TRUE(back->shared);
  EXPECT_EQ(back->shared->name, "s");
  EXPECT_EQ(back->tagged.tag, "t");
  EXPECT_EQ(back->raw, boost::json::parse(R"({"z":[1,2]})"));
}

// A string carried as JSON text.
struct TextCodec {
  static void Encode(boost::json::value& out, const std::string& text) {
    // This parse throws on malformed text, so a non-empty string given to this codec must be valid
    // JSON.
    out = text.empty() ? boost::json::value(nullptr) : boost::json::parse(text);
  }
  static Error Decode(const boost::json::value& in, std::string& out, std::string_view) {
    out = boost::json::serialize(in);
    return Error();
  }
};

struct Sparse {
  std::string id;
  int64_t limit = 0;
  std::vector<std::string> skip;
  std::string body;
  bool seen = false;
  static constexpr auto JSONFields() {
    // The emptiness test for body looks at the string itself, before the codec runs, so an empty
    // body is left out and the codec's null is not written.
    return std::make_tuple(Field("id", &Sparse::id), OmitEmpty("limit", &Sparse::limit),
                           OmitEmpty("skip", &Sparse::skip), FieldAs<TextCodec, true>("body", &Sparse::body),
                           OmitEmpty("seen", &Sparse::seen));
  }
};

TEST(RecordJSONTest, EmptyFieldsLeftOutAndFieldsInTheirOwnForm) {
  Sparse empty;
  EXPECT_EQ(boost::json::serialize(ToJSON(empty)), R"({"id":""})");
  std::string text;
  AppendJSONText(text, empty);
  EXPECT_EQ(text, R"({"id":""})");

  Sparse full{"i", 2, {"a"}, R"({"k":[1]})", true};
  const char* want = R"({"id":"i","limit":2,"skip":["a"],"body":{"k":[1]},"seen":true})";
  EXPECT_EQ(boost::json::serialize(ToJSON(full)), want);
  EXPECT_EQ(boost::json::serialize(FieldsToJSON(full)), want);
  text.clear();
  AppendJSONText(text, full);
  EXPECT_EQ(text, want);

  Sparse back;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the read
  // succeeded.
  ASSERT_FALSE(FieldsFromJSON(boost::json::parse(want).as_object(), back));
  EXPECT_EQ(back.body, R"({"k":[1]})");
  EXPECT_EQ(back.skip, std::vector<std::string>{"a"});
  // A whole number written as a float reads as an integer.
  ASSERT_FALSE(FieldsFromJSON(boost::json::parse(R"({"limit":3.0,"body":null})").as_object(), back));
  EXPECT_EQ(back.limit, 3);
  // The record is reused from the read above: a null body returns before the codec is called, so
  // the earlier text stays, while limit goes from 2 to 3.
  EXPECT_EQ(back.body, R"({"k":[1]})");
}

struct GoShaped {
  std::vector<std::string> ids;
  std::map<std::string, std::string> raw;
  std::map<std::string, std::vector<std::string>> lists;
  static constexpr auto JSONFields() {
    return std::make_tuple(FieldAs<NullWhenEmpty>("ids", &GoShaped::ids),
                           FieldAs<MapOf<RawText>>("raw", &GoShaped::raw),
                           FieldAs<MapOf<NullWhenEmpty>>("lists", &GoShaped::lists));
  }
};

TEST(RecordJSONTest, NullWhenEmptyRawTextAndMapsOfThem) {
  EXPECT_EQ(boost::json::serialize(ToJSON(GoShaped{})), R"({"ids":null,"raw":{},"lists":{}})");
  // The space in k's text disappears because the value is parsed and serialized again. Text that
  // does not parse and empty text both become null, so reading back cannot tell them apart.
  GoShaped g{{"a"}, {{"k", R"({"x": 1})"}, {"bad", "not json"}, {"none", ""}}, {{"u", {}}, {"v", {"d"}}}};
  const char* want = R"({"ids":["a"],"raw":{"bad":null,"k":{"x":1},"none":null},"lists":{"u":null,"v":["d"]}})";
  EXPECT_EQ(boost::json::serialize(ToJSON(g)), want);

  auto back = FromJSONText<GoShaped>(want);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->ids, std::vector<std::string>{"a"});
  EXPECT_EQ(back->raw.at("k"), R"({"x":1})");
  EXPECT_EQ(back->raw.at("bad"), "");  // a null value reads as the default
  // MapOf creates the entry before it looks at the value, so a null still leaves its key in the
  // map, with an empty list.
  ASSERT_EQ(back->lists.count("u"), 1u);
  EXPECT_TRUE(back->lists.at("u").empty());
  EXPECT_FALSE(FromJSONText<GoShaped>(R"({"raw":[]})").ok());
}

struct Upper {
  static void Encode(boost::json::value& out, const std::string& s) {
    std::string u = s;
    // toupper is defined only for unsigned char values and EOF, so a negative char must be cast
    // first.
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out = u;
  }
};

struct PartlyOwnReading {
  std::string name;
  std::string shout;
  static constexpr auto JSONFields() {
    // Upper has no Decode; the write-only marking makes the walker return before it would need
    // one.
    return std::make_tuple(Field("name", &PartlyOwnReading::name),
                           WrittenField<Upper>("shout", &PartlyOwnReading::shout));
  }
};

TEST(RecordJSONTest, WrittenOnlyFieldsAreLeftToTheirReader) {
  PartlyOwnReading r{"n", "hey"};
  const char* want = R"({"name":"n","shout":"HEY"})";
  EXPECT_EQ(boost::json::serialize(ToJSON(r)), want);
  std::string text;
  AppendJSONText(text, r);
  EXPECT_EQ(text, want);
  // Not read, whatever its type.
  auto back = FromJSONText<PartlyOwnReading>(R"({"name":"m","shout":5})");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->name, "m");
  EXPECT_EQ(back->shout, "");
}

TEST(RecordJSONTest, MissingAndNullKeepDefaultsUnknownIgnored) {
  // The walker looks up its own fields in the object and does not go through the object's keys, so
  // "other" is never seen.
  auto r = FromJSONText<Rec>(R"({"count":null,"other":1,"maybe":"m"})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->count, 0);
  EXPECT_EQ(r->maybe, "m");
  EXPECT_FALSE(r->shared);
}

TEST(RecordJSONTest, WrongTypesFailNamingTheKey) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"text":1})", R"(json: "text" must be a string)"},
      {R"({"flag":"x"})", R"(json: "flag" must be a boolean)"},
      {R"({"count":1.5})", R"(json: "count" must be an integer)"},
      {R"({"items":{}})", R"(json: "items" must be a list)"},
      {R"({"names":"a"})", R"(json: "names" must be a list of strings)"},
      {R"({"names":["a",1]})", R"(json: "names" must be a list of strings)"},
      {R"({"names":[null]})", R"(json: "names" must be a list of strings)"},
      {R"({"labels":{"a":null}})", R"(json: "labels" must be an object of strings)"},
      {R"({"labels":{"a":1}})", R"(json: "labels" must be an object of strings)"},
      {R"({"count":1e30})", R"(json: "count" must be an integer)"},
      {R"({"items":[{"name":2}]})", R"(json: "name" must be a string)"},
      {R"({"by_name":[]})", R"(json: "by_name" must be an object)"},
      {R"({"tagged":"t"})", R"(json: "tagged": not a tag)"},
      {R"([])", R"(json: "record" must be an object)"},
  };
  for (const auto& [text, want] : cases) {
    auto r = FromJSONText<Rec>(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().Message(), want) << text;
  }
  // Fails in the parser before any field is read; the message is the library's own, so only the
  // failure is checked.
  EXPECT_FALSE(FromJSONText<Rec>("{").ok());
}

}  // namespace
}  // namespace korvalin::json
