/*
 * Checks the client and stripped forms of events by building a signed state event, converting it
 * and comparing the JSON, including a trip through FromJSON and back.
 */
#include "hollowmere/clientevent.h"

#include <gtest/gtest.h>

#include "internal/crypto.h"

namespace hollowmere {
namespace {

namespace json = boost::json;

// The seed and the time are fixed, so the key is the same in each run and 42 ms is the
// "origin_server_ts" the tests expect. The empty StateKey makes this a state event.
Event StateEvent() {
  EventBuilder b;
  b.Sender = "@a:x.test";
  b.RoomID = "!r:x.test";
  b.Type = "m.room.topic";
  b.StateKey = "";
  b.Content = R"({"topic":"t"})";
  auto key = *korvalin::crypto::Ed25519FromSeed(std::string(32, '\x01'));
  auto ev = b.Build(std::chrono::system_clock::time_point(std::chrono::milliseconds(42)), "x.test", "ed25519:1",
                    key.private_key, "6");
  EXPECT_TRUE(ev.ok());
  return *ev;
}

TEST(ClientEventTest, Formats) {
  Event ev = StateEvent();
  // The setter returns an error that tests true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(ev.SetUnsignedField("age", 5));
  json::object all = ToClientEvent(ev, FormatAll).ToJSON().as_object();
  EXPECT_EQ(all.at("room_id"), "!r:x.test");
  EXPECT_EQ(all.at("event_id"), json::value(ev.EventID()));
  EXPECT_EQ(all.at("origin_server_ts"), 42);
  EXPECT_EQ(all.at("state_key"), "");
  EXPECT_EQ(all.at("content"), json::parse(R"({"topic":"t"})"));
  EXPECT_EQ(all.at("unsigned"), json::parse(R"({"age":5})"));
  EXPECT_FALSE(all.contains("redacts"));
  json::object sync = HeaderedToClientEvent(ev.Headered("6"), FormatSync).ToJSON().as_object();
  EXPECT_FALSE(sync.contains("room_id"));
  // Together with the check above, this shows that the sync form differs in size by "room_id"
  // alone.
  EXPECT_EQ(sync.size(), all.size() - 1);

  // Only "content" and "type" stay when empty.
  ClientEvent empty;
  EXPECT_EQ(json::serialize(empty.ToJSON()), R"({"content":{},"type":""})");
  ClientEvent redaction;
  redaction.Type = "m.room.redaction";
  redaction.Redacts = "$t";
  EXPECT_EQ(redaction.ToJSON().at("redacts"), "$t");
  auto back = ClientEvent::FromJSON(all);
  ASSERT_TRUE(back.ok());
  // Comparing serialized text also covers key order, which ToJSON fixes by its order of insertion.
  EXPECT_EQ(json::serialize(back->ToJSON()), json::serialize(json::value(all)));
}

TEST(ClientEventTest, ListsKeepOrderAndAreNeverNull) {
  Event a = StateEvent();
  Event b = StateEvent();
  // The unsigned field marks b, so its place in the list can be told from a's.
  ASSERT_FALSE(b.SetUnsignedField("n", 2));
  auto list = ToClientEvents({b, a}, FormatSync);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Unsigned, R"({"n":2})");
  EXPECT_TRUE(HeaderedToClientEvents({}, FormatAll).empty());
  EXPECT_EQ(json::serialize(ClientEventsToJSON({})), "[]");
  EXPECT_EQ(json::serialize(ApplicationServiceTransaction{}.ToJSON()), R"({"events":[]})");
}

TEST(StrippedStateTest, Fields) {
  InviteV2StrippedState s = NewInviteV2StrippedState(StateEvent());
  json::object j = s.ToJSON().as_object();
  EXPECT_EQ(j.size(), 4u);
  EXPECT_EQ(j.at("content"), json::parse(R"({"topic":"t"})"));
  EXPECT_EQ(j.at("state_key"), "");
  EXPECT_EQ(j.at("type"), "m.room.topic");
  EXPECT_EQ(j.at("sender"), "@a:x.test");
  auto back = InviteV2StrippedState::FromJSON(j);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Content, s.Content);
}

}  // namespace
}  // namespace hollowmere
