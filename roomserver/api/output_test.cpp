/*
 * Checks how output messages are put together and how they travel as JSON. Small events are built
 * by a helper, placed in payloads and encoded, and the result is compared with literal JSON, with
 * expected key lists or with the record read back. The key lists also fix the order of members,
 * because a Boost.JSON object iterates in insertion order. The last test holds the text encoder to
 * the value encoder.
 */
#include "roomserver/api/output.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "hollowmere/auth_fixture_test.h"

namespace korvalin::roomserver::api {
namespace {

namespace json = boost::json;

// Builds an event from only the fields these tests look at, with a fixed sender. The same "1" goes
// to MakeEvent and to Headered, so the event and its header agree. A nullopt stateKey would give
// an event without a state key.
hollowmere::HeaderedEvent MakeHeadered(const std::string& id, const std::string& type,
                                       std::optional<std::string> stateKey) {
  hollowmere::testing::EventFields f;
  f.id = id;
  f.type = type;
  f.sender = "@alice:a";
  f.state_key = std::move(stateKey);
  return hollowmere::testing::MakeEvent("1", f).Headered("1");
}

// Keeps order and duplicates, so comparing the result also checks the order of the events.
std::vector<std::string> IDs(const std::vector<hollowmere::HeaderedEvent>& events) {
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.EventRef().EventID());
  return ids;
}

TEST(OutputNewRoomEventTest, AddsState) {
  OutputNewRoomEvent ev;
  // Event and AddStateEvents stay the same for both checks below; only the ID list changes, which
  // shows that it alone decides whether Event is appended.
  ev.Event = MakeHeadered("$topic:a", "m.room.topic", "");
  ev.AddStateEvents = {MakeHeadered("$name:a", "m.room.name", "")};

  // Both IDs are listed, so the stored $name:a comes first and Event, $topic:a, is appended after
  // it.
  ev.AddsStateEventIDs = {"$name:a", "$topic:a"};
  EXPECT_EQ(IDs(ev.AddsState()), (std::vector<std::string>{"$name:a", "$topic:a"}));

  // $topic:a is no longer listed, so Event is left out and one event remains.
  ev.AddsStateEventIDs = {"$name:a"};
  EXPECT_EQ(IDs(ev.AddsState()), (std::vector<std::string>{"$name:a"}));
}

TEST(OutputEventJSONTest, TypeAndOnlyItsPayload) {
  OutputEvent out;
  out.Type = OutputTypeRetireInviteEvent;
  // Filled by position: EventID, TargetUserID, RetiredByEventID, Membership. Reordering the
  // struct's members would silently swap these strings, as all four have the same type.
  out.RetireInviteEvent = OutputRetireInviteEvent{"$invite:a", "@bob:a", "$join:a", "join"};
  json::value v = ToJSON(out);
  EXPECT_EQ(v, json::parse(R"({"type":"retire_invite_event","retire_invite_event":
      {"EventID":"$invite:a","TargetUserID":"@bob:a","RetiredByEventID":"$join:a","Membership":"join"}})"));

  auto back = FromJSON<OutputEvent>(v);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->Type, OutputTypeRetireInviteEvent);
  ASSERT_TRUE(back->RetireInviteEvent.has_value());
  EXPECT_EQ(back->RetireInviteEvent->RetiredByEventID, "$join:a");
  // A payload whose key is absent must come back unset, not as a default record.
  EXPECT_FALSE(back->NewRoomEvent.has_value());
}

TEST(OutputEventJSONTest, NewRoomEventRoundTrip) {
  OutputEvent out;
  out.Type = OutputTypeNewRoomEvent;
  OutputNewRoomEvent& ev = out.NewRoomEvent.emplace();
  ev.Event = MakeHeadered("$topic:a", "m.room.topic", "");
  ev.RewritesState = true;
  ev.LatestEventIDs = {"$topic:a"};
  // Two IDs but one entry in AddStateEvents: $topic:a is Event itself and is not carried twice.
  ev.AddsStateEventIDs = {"$topic:a", "$name:a"};
  ev.AddStateEvents = {MakeHeadered("$name:a", "m.room.name", "")};
  ev.RemovesStateEventIDs = {"$old:a"};
  ev.LastSentEventID = "$prev:a";
  ev.StateBeforeAddsEventIDs = {"$old:a"};
  ev.StateBeforeRemovesEventIDs = {"$topic:a"};
  ev.SendAsServer = "a";
  ev.TransactionID = TransactionID{3, "t"};

  json::value v = ToJSON(out);
  std::vector<std::string> keys;
  // Collects the keys in the order they were inserted, so moving a Field in JSONFields makes the
  // comparison fail.
  for (const auto& kv : v.at("new_room_event").as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "rewrites_state", "latest_event_ids", "adds_state_event_ids",
                                            "adds_state_events", "removes_state_event_ids", "last_sent_event_id",
                                            "state_before_adds_event_ids", "state_before_removes_event_ids",
                                            "send_as_server", "transaction_id"}));
  // "type" and "new_room_event"; the seven unset payloads must add no keys, not even nulls.
  EXPECT_EQ(v.as_object().size(), 2u);

  // Goes through serialized text, so the parser is exercised along with the decoder.
  auto back = FromJSONText<OutputEvent>(json::serialize(v));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_TRUE(back->NewRoomEvent.has_value());
  const OutputNewRoomEvent& got = *back->NewRoomEvent;
  EXPECT_EQ(got.Event.EventRef().EventID(), "$topic:a");
  EXPECT_TRUE(got.RewritesState);
  EXPECT_EQ(IDs(got.AddStateEvents), (std::vector<std::string>{"$name:a"}));
  EXPECT_EQ(got.RemovesStateEventIDs, ev.RemovesStateEventIDs);
  EXPECT_EQ(got.LastSentEventID, "$prev:a");
  EXPECT_EQ(got.StateBeforeAddsEventIDs, ev.StateBeforeAddsEventIDs);
  EXPECT_EQ(got.StateBeforeRemovesEventIDs, ev.StateBeforeRemovesEventIDs);
  EXPECT_EQ(got.TransactionID, ev.TransactionID);
}

TEST(OutputEventJSONTest, PayloadKeys) {
  // One message kind with its expected outer key and the keys inside its payload, in order. Six of
  // the eight kinds are listed; new_room_event and retire_invite_event have tests of their own
  // above.
  struct Case {
    OutputEvent ev;
    std::string key;
    std::vector<std::string> payloadKeys;
  };
  // Lets each event be built by statements inside the initializer list: the setter changes a fresh
  // event, which is then returned.
  auto make = [](auto setter) {
    OutputEvent e;
    setter(e);
    return e;
  };
  std::vector<Case> cases = {
      {make([](OutputEvent& e) {
         e.Type = OutputTypeOldRoomEvent;
         // A default payload is enough here. The optional is set, so its key is written even
         // though the members hold their defaults.
         e.OldRoomEvent.emplace();
       }),
       "old_room_event",
       {"event"}},
      {make([](OutputEvent& e) {
         e.Type = OutputTypeNewInviteEvent;
         e.NewInviteEvent.emplace();
       }),
       "new_invite_event",
       {"room_version", "event"}},
      {make([](OutputEvent& e) {
         e.Type = OutputTypeRedactedEvent;
         e.RedactedEvent.emplace();
       }),
       "redacted_event",
       {"RedactedEventID", "RedactedBecause"}},
      {make([](OutputEvent& e) {
         e.Type = OutputTypeNewPeek;
         e.NewPeek.emplace();
       }),
       "new_peek",
       {"RoomID", "UserID", "DeviceID"}},
      {make([](OutputEvent& e) {
         e.Type = OutputTypeNewInboundPeek;
         e.NewInboundPeek.emplace();
       }),
       "new_inbound_peek",
       {"RoomID", "PeekID", "LatestEventID", "ServerName", "RenewalInterval"}},
      {make([](OutputEvent& e) {
         e.Type = OutputTypeRetirePeek;
         e.RetirePeek.emplace();
       }),
       "retire_peek",
       {"RoomID", "UserID", "DeviceID"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    json::value v = ToJSON(c.ev);
    // A failed ASSERT leaves the whole test, so the later cases do not run; the trace above names
    // the case that failed.
    ASSERT_EQ(v.as_object().size(), 2u);
    // The payload's key and the type string are the same text, so one expected value serves for
    // both.
    EXPECT_EQ(v.at("type").as_string(), c.key);
    std::vector<std::string> keys;
    for (const auto& kv : v.at(c.key).as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, c.payloadKeys);
    auto back = FromJSON<OutputEvent>(v);
    EXPECT_TRUE(back.ok()) << back.error().Message();
  }
}

// Outputs are written as text; the text must read back as the value.
TEST(OutputEventJSONTest, TextIsTheValue) {
  std::vector<OutputEvent> cases;
  OutputEvent full;
  full.Type = OutputTypeNewRoomEvent;
  OutputNewRoomEvent& ev = full.NewRoomEvent.emplace();
  ev.Event = MakeHeadered("$topic:a", "m.room.topic", "");
  ev.RewritesState = true;
  ev.LatestEventIDs = {"$topic:a", "$other:a"};
  ev.AddsStateEventIDs = {"$topic:a", "$name:a"};
  ev.AddStateEvents = {MakeHeadered("$name:a", "m.room.name", ""), MakeHeadered("$m:a", "m.room.member", "@b:a")};
  // Needs escaping in JSON: a quote, a newline and a control character, followed by a two-byte
  // UTF-8 letter that must survive. The colon also ends the \xa9 escape, since it is not a hex
  // digit.
  ev.LastSentEventID = "$pr\"ev\n\u0001\xc3\xa9:a";
  ev.SendAsServer = "a";
  // The ID is t, a backslash and x, so the backslash has to be doubled in the text.
  ev.TransactionID = TransactionID{3, "t\\x"};
  cases.push_back(full);

  OutputEvent bare;
  bare.Type = OutputTypeNewRoomEvent;
  // A default payload covers empty lists, an Event that was never filled and an unset
  // TransactionID.
  bare.NewRoomEvent.emplace();
  cases.push_back(bare);

  OutputEvent invite;
  invite.Type = OutputTypeNewInviteEvent;
  invite.NewInviteEvent = OutputNewInviteEvent{"6", MakeHeadered("$inv:a", "m.room.member", "@c:a")};
  cases.push_back(invite);

  OutputEvent peek;
  peek.Type = OutputTypeNewInboundPeek;
  peek.NewInboundPeek = OutputNewInboundPeek{"!r:a", "p", "$l:a", "b", 42};
  cases.push_back(peek);

  OutputEvent none;
  // No payload is set, so "type" is the only member and the text must close properly without a
  // second one.
  none.Type = "unknown";
  cases.push_back(none);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.Type);
    const std::string text = c.ToJSONText();
    // With an error code parse reports bad text instead of throwing, so the assertion can print
    // the text that failed.
    boost::system::error_code ec;
    json::value parsed = json::parse(text, ec);
    ASSERT_FALSE(ec) << text;
    // Boost.JSON compares objects by key whatever the order, so this checks content and not the
    // order of members.
    EXPECT_EQ(parsed, ToJSON(c)) << text;
  }
}

}  // namespace
}  // namespace korvalin::roomserver::api
