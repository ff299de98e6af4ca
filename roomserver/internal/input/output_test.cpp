/*
 * Checks how Inputer::WriteOutputEvents turns output events into producer messages, log lines and
 * changes of the server ACL cache. Each test builds a WriterFixture, whose fake producer keeps the
 * encoded messages and can be told to fail, then calls WriteOutputEvents and looks at what was
 * sent, logged or cached. The helpers above the tests build small events with fixed IDs that the
 * expectations repeat.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hollowmere/auth_fixture_test.h"
#include "internal/log.h"
#include "roomserver/internal/input/input.h"

namespace korvalin::roomserver::input {
namespace {

// Holds the encoded text rather than the record, so a test can compare it after the call has
// ended.
struct SentMessage {
  std::string topic, key, value;
};

// Records what it is handed; fails when told to, after taking the records.
class FakeProducer final : public consumers::LogProducer {
 public:
  Error Close() override { return {}; }
  Result<consumers::SendResult> SendMessage(consumers::ProducerRecord& msg) override {
    // Goes through the batch method, so a single send is recorded, counted and failed in the same
    // way.
    KV_TRY(SendMessages(std::span<consumers::ProducerRecord>(&msg, 1)));
    return consumers::SendResult{};
  }
  Error SendMessages(std::span<consumers::ProducerRecord> msgs) override {
    // Runs before anything is counted or recorded, so a test can look at other state at the moment
    // of the hand-over.
    if (onSend) onSend();
    ++calls;
    for (auto& m : msgs) {
      auto key = m.Key->Encode();
      auto value = m.Value->Encode();
      // A key or value that fails to encode is recorded as "?", which makes the comparison in the
      // test fail instead of dropping the message.
      sent.push_back({m.Topic, key.ok() ? *key : "?", value.ok() ? *value : "?"});
    }
    return fail;
  }
  std::vector<SentMessage> sent;
  int calls = 0;
  // Left at its default it means success.
  Error fail;
  std::function<void()> onSend;
};

// The state key is set even when it is empty, so "" still makes a state event. The event is built
// and headered with the same room version.
hollowmere::HeaderedEvent StateEvent(const std::string& id, const std::string& type, const std::string& stateKey,
                                     const std::string& content, const std::string& room = "!r:a") {
  hollowmere::testing::EventFields f;
  f.id = id;
  f.type = type;
  f.sender = "@u:a";
  f.state_key = stateKey;
  f.content = content;
  f.room = room;
  return hollowmere::testing::MakeEvent("7", f).Headered("7");
}

api::OutputEvent NewRoomEvent(const hollowmere::HeaderedEvent& ev) {
  api::OutputEvent out;
  out.Type = api::OutputTypeNewRoomEvent;
  out.NewRoomEvent.emplace();
  out.NewRoomEvent->Event = ev;
  // The event names itself as the one state event it adds; the log test reads this back as
  // adds_state 1 and removes_state 0.
  out.NewRoomEvent->AddsStateEventIDs = {ev.EventRef().EventID()};
  out.NewRoomEvent->SendAsServer = "a";
  return out;
}

api::OutputEvent RetireInvite() {
  api::OutputEvent out;
  out.Type = api::OutputTypeRetireInviteEvent;
  out.RetireInviteEvent = api::OutputRetireInviteEvent{"$inv", "@t:a", "$join", "join"};
  return out;
}

// Both lists allow everyone and deny one server each, so asking about evil.org and bad.org tells
// which list is in force.
const char* kDenyEvil = R"({"allow":["*"],"deny":["evil.org"]})";
const char* kDenyBad = R"({"allow":["*"],"deny":["bad.org"]})";

// The Inputer holds pointers to the producer and the ACLs beside it. They are declared before it
// and so outlive it, and a copied fixture would still point into the first one.
struct WriterFixture {
  WriterFixture() {
    r.Producer = &producer;
    r.ACLs = &acls;
    r.OutputRoomEventTopic = "KorvalinOutputRoomEvent";
  }
  FakeProducer producer;
  acls::ServerACLs acls;
  Inputer r;
};

TEST(WriteOutputEventsTest, MessagesKeyedByRoomInListOrder) {
  WriterFixture f;
  auto member = StateEvent("$m", "m.room.member", "@u:a", R"({"membership":"join"})");
  ASSERT_FALSE(f.r.WriteOutputEvents("!r:a", {NewRoomEvent(member), RetireInvite()}));
  // Both updates must go out in one call to the producer, not one call each.
  ASSERT_EQ(f.producer.calls, 1);
  // Has to stop the test on a mismatch, as the elements are indexed below.
  ASSERT_EQ(f.producer.sent.size(), 2u);
  for (const SentMessage& m : f.producer.sent) {
    EXPECT_EQ(m.topic, "KorvalinOutputRoomEvent");
    EXPECT_EQ(m.key, "!r:a");
  }
  auto first = api::OutputEvent::FromJSON(boost::json::parse(f.producer.sent[0].value));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Type, "new_room_event");
  ASSERT_TRUE(first->NewRoomEvent);
  EXPECT_EQ(first->NewRoomEvent->Event.EventRef().Type(), "m.room.member");
  // Compares parsed values, so the order of the object's members and the spacing do not matter.
  EXPECT_EQ(boost::json::parse(f.producer.sent[1].value),
            boost::json::parse(R"({"type":"retire_invite_event","retire_invite_event":)"
                               R"({"EventID":"$inv","TargetUserID":"@t:a","RetiredByEventID":"$join",)"
                               R"("Membership":"join"}})"));
}

TEST(WriteOutputEventsTest, LogLineFields) {
  WriterFixture f;
  // Must exist before the write, as it collects the lines logged during it.
  LogCapture cap;
  auto member = StateEvent("$m", "m.room.member", "@u:a", R"({"membership":"join"})");
  // The join rule is an object instead of a string, to show that content_value then holds its JSON
  // text, {"odd":1}.
  auto rules = StateEvent("$j", "m.room.join_rules", "", R"({"join_rule":{"odd":1}})");
  ASSERT_FALSE(f.r.WriteOutputEvents("!r:a", {NewRoomEvent(member), NewRoomEvent(rules), RetireInvite()}));
  std::vector<LogEntry> lines;
  for (const LogEntry& e : cap.Entries()) {
    // Keeps just the lines about producing, so other log output does not upset the count.
    if (e.message == "Producing to topic 'KorvalinOutputRoomEvent'") lines.push_back(e);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, Level::Info);
  EXPECT_EQ(cap.Field(lines[0], "room_id"), "!r:a");
  EXPECT_EQ(cap.Field(lines[0], "type"), "new_room_event");
  EXPECT_EQ(cap.Field(lines[0], "event_type"), "m.room.member");
  EXPECT_EQ(cap.Field(lines[0], "event_id"), "$m");
  EXPECT_EQ(cap.Field(lines[0], "state_key"), "@u:a");
  EXPECT_EQ(cap.Field(lines[0], "content_value"), "join");
  EXPECT_EQ(cap.Field(lines[0], "adds_state"), "1");
  EXPECT_EQ(cap.Field(lines[0], "removes_state"), "0");
  EXPECT_EQ(cap.Field(lines[0], "send_as_server"), "a");
  EXPECT_EQ(cap.Field(lines[0], "sender"), "@u:a");
  EXPECT_EQ(cap.Field(lines[1], "content_value"), R"({"odd":1})");
  EXPECT_EQ(cap.Field(lines[2], "type"), "retire_invite_event");
  // A retired invite carries no room event, so its line has no event ID to show.
  EXPECT_EQ(cap.Field(lines[2], "event_id"), "");
}

// A producer that tells which messages failed gets one error line each;
// one that cannot tell gets none, and either way the caller has its error.
TEST(WriteOutputEventsTest, EachFailedMessageIsLogged) {
  auto member = StateEvent("$m", "m.room.member", "@u:a", R"({"membership":"join"})");
  auto rules = StateEvent("$j", "m.room.join_rules", "", R"({"join_rule":"public"})");
  const std::vector<api::OutputEvent> updates = {NewRoomEvent(member), NewRoomEvent(rules), RetireInvite()};
  for (bool perMessage : {true, false}) {
    WriterFixture f;
    // The numbers are positions in the batch: messages 0 and 2 fail and message 1 does not, so two
    // error lines are expected for three updates. The other form is a plain error without
    // positions.
    f.producer.fail = perMessage ? MakeError<consumers::ProducerErrors>(std::vector<consumers::ProducerErrors::Failed>{
                                       {0, NewError("broker gone")}, {2, NewError("too large")}})
                                 : NewError("log down");
    LogCapture cap;
    Error err = f.r.WriteOutputEvents("!r:a", updates);
    // The producer's error has to reach the caller unchanged in both forms.
    EXPECT_EQ(err, f.producer.fail);
    std::vector<LogEntry> lines;
    for (const LogEntry& e : cap.Entries()) {
      if (e.message == "Write to kafka failed") lines.push_back(e);
    }
    if (!perMessage) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, Level::Error);
    EXPECT_EQ(cap.Field(lines[0], "error"), "broker gone");
    EXPECT_EQ(cap.Field(lines[0], "message_bytes"), std::to_string(f.producer.sent[0].value.size()));
    EXPECT_EQ(cap.Field(lines[1], "error"), "too large");
    // The second line belongs to message 2, so its size is compared with sent[2]; using the line's
    // own position would pick the wrong message. The fake records messages even when it fails,
    // which makes the sizes available here.
    EXPECT_EQ(cap.Field(lines[1], "message_bytes"), std::to_string(f.producer.sent[2].value.size()));
  }
}

// Only an m.room.server_acl event with an empty state key may change the cache, and it does so
// even when the producer fails.
TEST(WriteOutputEventsTest, ServerACLCache) {
  struct Case {
    const char* name;
    std::vector<api::OutputEvent> updates;
    Error producerError;
    bool evilBanned, badBanned;
  };
  // In the case with two ACLs the first denies evil.org and the second bad.org. The second
  // replaces the first instead of adding to it, so at the end just bad.org is banned.
  const std::vector<Case> cases = {
      {"ACL with empty state key",
       {NewRoomEvent(StateEvent("$acl", "m.room.server_acl", "", kDenyEvil))},
       {},
       true,
       false},
      {"ACL with a state key is ignored",
       {NewRoomEvent(StateEvent("$acl", "m.room.server_acl", "x", kDenyEvil))},
       {},
       false,
       false},
      {"other state event", {NewRoomEvent(StateEvent("$t", "m.room.topic", "", kDenyEvil))}, {}, false, false},
      {"two ACLs: the later wins",
       {NewRoomEvent(StateEvent("$acl1", "m.room.server_acl", "", kDenyEvil)),
        NewRoomEvent(StateEvent("$acl2", "m.room.server_acl", "", kDenyBad))},
       {},
       false,
       true},
      {"applied after a failed hand-over",
       {NewRoomEvent(StateEvent("$acl", "m.room.server_acl", "", kDenyEvil))},
       NewError("broker gone"),
       true,
       false},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since all cases share the same checks.
    SCOPED_TRACE(c.name);
    // A new fixture per case starts with an empty ACL cache, so a ban from one case cannot show up
    // in the next.
    WriterFixture f;
    f.producer.fail = c.producerError;
    // The cache must not change before the messages are handed over.
    f.producer.onSend = [&] { EXPECT_FALSE(f.acls.IsServerBannedFromRoom("evil.org", "!r:a")); };
    Error err = f.r.WriteOutputEvents("!r:a", c.updates);
    // A case with a default error expects success; the failing case expects its own error back,
    // and the cache checks below still apply to it.
    EXPECT_EQ(err, c.producerError);
    EXPECT_EQ(f.acls.IsServerBannedFromRoom("evil.org", "!r:a"), c.evilBanned);
    EXPECT_EQ(f.acls.IsServerBannedFromRoom("bad.org", "!r:a"), c.badBanned);
  }
}

}  // namespace
}  // namespace korvalin::roomserver::input
