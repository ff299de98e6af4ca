/*
 * Checks the default filter, decoding JSON over it, and the event format check. An Error tests
 * true when it holds a failure, so EXPECT_FALSE on one means success and EXPECT_TRUE means a
 * refusal.
 */
#include "hollowmere/filter.h"

#include <gtest/gtest.h>

namespace hollowmere {
namespace {

namespace json = boost::json;

TEST(FilterTest, DefaultFilter) {
  Filter f = DefaultFilter();
  EXPECT_EQ(f.EventFormat, "client");
  EXPECT_EQ(f.Presence.Limit, 20);
  EXPECT_EQ(f.AccountData.Limit, 20);
  EXPECT_EQ(f.Room.Ephemeral.Limit, 20);
  EXPECT_EQ(f.Room.Timeline.Limit, 20);
  EXPECT_EQ(f.Room.AccountData.Limit, 20);
  EXPECT_EQ(f.Room.State.Limit, 2147483647);
  // Absent, not empty: an empty list would match nothing.
  for (const auto* l : {&f.Room.Timeline.Senders, &f.Room.Timeline.Types, &f.Room.State.Senders, &f.Room.State.NotTypes,
                        &f.Presence.Types, &f.Room.Rooms, &f.EventFields}) {
    EXPECT_FALSE(l->has_value());
  }
  EXPECT_FALSE(f.Room.State.ContainsURL.has_value());
  EXPECT_FALSE(f.Validate());
}

TEST(FilterTest, DecodeOverDefaultKeepsAbsentLists) {
  Filter f = DefaultFilter();
  ASSERT_FALSE(f.UpdateFromJSON(
      json::parse(R"({"room":{"timeline":{"limit":5,"types":[]},"state":{"senders":["@a:b"],"contains_url":true}}})")));
  // The JSON names limit and types but not senders: 20 gives way to 5, types becomes a present
  // empty list, and senders stays absent.
  EXPECT_EQ(f.Room.Timeline.Limit, 5);
  ASSERT_TRUE(f.Room.Timeline.Types.has_value());
  EXPECT_TRUE(f.Room.Timeline.Types->empty());
  EXPECT_FALSE(f.Room.Timeline.Senders.has_value());
  EXPECT_EQ(f.Room.State.Senders, std::vector<std::string>{"@a:b"});
  EXPECT_EQ(f.Room.State.Limit, 2147483647);
  EXPECT_EQ(f.Room.State.ContainsURL, true);
  EXPECT_EQ(f.EventFormat, "client");
  // Written back, absent lists stay absent.
  json::object j = f.ToJSON();
  EXPECT_FALSE(j.at("room").at("timeline").as_object().contains("senders"));
  EXPECT_EQ(j.at("room").at("timeline").at("types"), json::array{});
  // Starts from a plain Filter, not the default one, so equal text shows that the JSON alone
  // carries the values.
  Filter again;
  ASSERT_FALSE(again.UpdateFromJSON(j));
  EXPECT_EQ(json::serialize(again.ToJSON()), json::serialize(j));

  // Three refusals: a list entry that is not a string, a limit given as text, and a top level that
  // is not an object.
  EXPECT_TRUE(f.UpdateFromJSON(json::parse(R"({"room":{"timeline":{"types":[1]}}})")));
  EXPECT_TRUE(f.UpdateFromJSON(json::parse(R"({"presence":{"limit":"x"}})")));
  EXPECT_TRUE(f.UpdateFromJSON(json::parse("[]")));
}

TEST(FilterTest, EventFormatValidation) {
  for (const char* ok : {"", "client", "federation"}) {
    Filter f;
    f.EventFormat = ok;
    EXPECT_FALSE(f.Validate()) << ok;
  }
  Filter bad;
  bad.EventFormat = "xml";
  EXPECT_EQ(bad.Validate().Message(), R"(Bad event_format value. Must be one of ["client", "federation"])");
}

}  // namespace
}  // namespace hollowmere
