/*
 * Runs the EDU server against an in-memory message log, hand-driven timers and a fake user API,
 * then reads back the records it wrote and compares keys and parsed JSON. The fixture owns these
 * parts, and table-driven tests swap in a new store and call SetUp again for each case, while the
 * typing cache and the fake users carry over. The last two tests need no server: they check the
 * RFC 3339 functions and the typing message's JSON directly.
 */
#include "eduserver/input/input.h"

#include <gtest/gtest.h>

#include "internal/caching/timers_test.h"
#include "tolvane/testing/memory_database.h"
#include "tolvane/tolvane.h"
#include "userapi/api/fakeapi_test.h"

namespace korvalin::eduserver::input {
namespace {

namespace json = boost::json;
using std::chrono::milliseconds;

// Answers device queries from a map the test fills, in the order listed there. One fixed user ID
// stands for a failing device store.
struct Devices : userapi::api::testing::FakeUserAPI {
  std::map<std::string, std::vector<std::string>> byUser;
  int queries = 0;
  Error QueryDevices(Context, const userapi::api::QueryDevicesRequest& req,
                     userapi::api::QueryDevicesResponse& res) override {
    ++queries;
    if (req.UserID == "@broken:local") return NewError("device store down");
    // Indexing adds an empty list for an unknown user, so such a user has no devices rather than
    // causing an error.
    for (const auto& id : byUser[req.UserID]) {
      userapi::api::Device d;
      d.ID = id;
      d.UserID = req.UserID;
      res.Devices.push_back(d);
    }
    return {};
  }
};

class EDUServerTest : public ::testing::Test {
 protected:
  // Builds the log over whatever store currently points to, so a test that wants an empty log must
  // replace store before calling this again. The old server is destroyed when edu is reassigned.
  void SetUp() override {
    auto t = tolvane::Tolvane::New(store);
    ASSERT_TRUE(t.ok());
    log = *t;
    edu = std::make_unique<EDUServerInputAPI>(&cache, log, &users, "local", "KorvalinOutputTypingEvent",
                                              "KorvalinOutputSendToDeviceEvent", "KorvalinOutputReceiptEvent");
  }
  // (key, parsed value) of each message written to the topic.
  std::vector<std::pair<std::string, json::value>> Written(const std::string& topic) {
    std::vector<std::pair<std::string, json::value>> out;
    // Reads the current store, so records written before a store was replaced are no longer seen.
    // A record without a key is shown with an empty one.
    for (const auto& m : store->Stored(topic)) out.emplace_back(m.Key.value_or(""), json::parse(*m.Value));
    return out;
  }

  std::shared_ptr<tolvane::testing::MemoryDatabase> store = std::make_shared<tolvane::testing::MemoryDatabase>();
  std::shared_ptr<tolvane::Tolvane> log;
  std::shared_ptr<caching::testing::ManualTimers> timers = std::make_shared<caching::testing::ManualTimers>();
  // The cache is declared before edu, as is users, because the server holds plain pointers to
  // both; members are destroyed in reverse order, so the server goes first.
  caching::EDUCache cache{timers};
  Devices users;
  std::unique_ptr<EDUServerInputAPI> edu;
};

hollowmere::Timestamp Millis(caching::TimePoint t) { return hollowmere::AsTimestamp(t); }

TEST_F(EDUServerTest, TypingNotices) {
  // The manual clock stands at 1700000000 s, which is what makes the fixed expiry texts below
  // possible.
  const hollowmere::Timestamp now = Millis(timers->Now());
  struct Case {
    const char* name;
    bool typing;
    hollowmere::Timestamp origin;
    int64_t timeout;
    json::value expire;
    std::vector<std::string> typingAfter;
  };
  // 1700000000 s is 2023-11-14T22:13:20Z.
  const Case cases[] = {
      {"typing with a fraction", true, now, 30500, json::value("2023-11-14T22:13:50.5Z"), {"@u:local"}},
      {"stopped", false, now, 0, nullptr, {}},
      {"already expired", true, now - 5000, 1000, json::value("2023-11-14T22:13:16Z"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case lets the check below count exactly one message.
    store = std::make_shared<tolvane::testing::MemoryDatabase>();
    SetUp();
    api::InputTypingEventRequest req{{"@u:local", "!r:local", c.typing, c.timeout, c.origin}};
    api::InputTypingEventResponse res;
    ASSERT_FALSE(edu->InputTypingEvent(Context::Background(), req, res));
    auto written = Written("KorvalinOutputTypingEvent");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].first, "!r:local");
    json::value want = json::object{
        {"event",
         json::object{{"type", "m.typing"}, {"room_id", "!r:local"}, {"user_id", "@u:local"}, {"typing", c.typing}}},
        {"ExpireTime", c.expire}};
    EXPECT_EQ(written[0].second, want) << json::serialize(written[0].second);
    EXPECT_EQ(cache.GetTypingUsers("!r:local"), c.typingAfter);
  }
}

// Checks the cache between the two notices, so an empty list at the end proves a removal and not a
// start that was never recorded. Starting and stopping each write a message, hence two.
TEST_F(EDUServerTest, StoppingRemovesTheTypingUser) {
  api::InputTypingEventResponse res;
  hollowmere::Timestamp now = Millis(timers->Now());
  ASSERT_FALSE(edu->InputTypingEvent(Context::Background(), {{"@u:local", "!r:local", true, 30000, now}}, res));
  ASSERT_EQ(cache.GetTypingUsers("!r:local").size(), 1u);
  ASSERT_FALSE(edu->InputTypingEvent(Context::Background(), {{"@u:local", "!r:local", false, 0, now}}, res));
  EXPECT_TRUE(cache.GetTypingUsers("!r:local").empty());
  EXPECT_EQ(Written("KorvalinOutputTypingEvent").size(), 2u);
}

TEST_F(EDUServerTest, SendToDeviceFanOut) {
  users.byUser["@three:local"] = {"A", "B", "C"};
  struct Case {
    const char* name;
    std::string user, device;
    std::vector<std::string> devicesWritten;
    bool fails;
  };
  // The server is named "local", so only the part after the colon decides whether "*" is expanded.
  // The remote case keeps "*" as its one device, and the user without devices succeeds with
  // nothing written. The three failing cases stop at the ID split or the device query, both ahead
  // of the first write.
  const Case cases[] = {
      {"every device of a local user", "@three:local", "*", {"A", "B", "C"}, false},
      {"one device", "@three:local", "B", {"B"}, false},
      {"every device of a remote user", "@far:remote", "*", {"*"}, false},
      {"a local user without devices", "@none:local", "*", {}, false},
      {"no sigil", "alice", "A", {}, true},
      {"no server", "@alice", "A", {}, true},
      {"device store down", "@broken:local", "*", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<tolvane::testing::MemoryDatabase>();
    SetUp();
    // Going through the helper also covers the encoding of the content and the filling of the
    // request.
    Error err = api::SendToDevice(Context::Background(), *edu, "@sender:local", c.user, c.device, "m.room_key",
                                  json::object{{"k", 1}});
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Message();
    auto written = Written("KorvalinOutputSendToDeviceEvent");
    // This must be an ASSERT: the loop indexes devicesWritten by the position of each written
    // message, so the sizes have to match before it starts.
    ASSERT_EQ(written.size(), c.devicesWritten.size());
    for (size_t i = 0; i < written.size(); ++i) {
      EXPECT_EQ(written[i].first, c.user);
      json::value want = json::object{{"user_id", c.user},
                                      {"device_id", c.devicesWritten[i]},
                                      {"sender", "@sender:local"},
                                      {"type", "m.room_key"},
                                      {"content", json::object{{"k", 1}}}};
      EXPECT_EQ(written[i].second, want) << json::serialize(written[i].second);
    }
  }
}

// The room ID and the user ID contain colons themselves, so the key "!r:a:@u:b" is compared as a
// whole.
TEST_F(EDUServerTest, ReceiptIsKeyedByRoomAndUser) {
  ASSERT_FALSE(api::SendReceipt(Context::Background(), *edu, "@u:b", "!r:a", "$e", "m.read", 1234));
  auto written = Written("KorvalinOutputReceiptEvent");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].first, "!r:a:@u:b");
  EXPECT_EQ(
      written[0].second,
      (json::value(json::object{
          {"user_id", "@u:b"}, {"room_id", "!r:a"}, {"event_id", "$e"}, {"type", "m.read"}, {"timestamp", 1234}})));
}

TEST_F(EDUServerTest, WriteFailureIsReturnedAndKeepsTheCacheChange) {
  // One failure is enough, since a typing notice makes a single write.
  store->FailNextStores(1);
  api::InputTypingEventResponse res;
  Error err =
      edu->InputTypingEvent(Context::Background(), {{"@u:local", "!r:local", true, 30000, Millis(timers->Now())}}, res);
  EXPECT_TRUE(err);
  // The user is still listed as typing, because the cache was updated before the write was tried.
  EXPECT_EQ(cache.GetTypingUsers("!r:local").size(), 1u);
}

TEST(RFC3339Test, FormatsAndParses) {
  using std::chrono::nanoseconds;
  const caching::TimePoint base = caching::TimePoint(std::chrono::seconds(1'700'000'000));
  struct Case {
    caching::TimePoint t;
    const char* text;
  };
  // Each text must format and parse back to the same time. 123 ms keeps all its digits, 500 ms
  // loses two zeros, and 1000 ns needs its leading zeros. That last step is a whole microsecond,
  // so it also survives a clock with microsecond ticks.
  const Case cases[] = {
      {base, "2023-11-14T22:13:20Z"},
      {base + milliseconds(500), "2023-11-14T22:13:20.5Z"},
      {base + milliseconds(123), "2023-11-14T22:13:20.123Z"},
      {base + std::chrono::duration_cast<caching::TimePoint::duration>(nanoseconds(1000)),
       "2023-11-14T22:13:20.000001Z"},
      {caching::TimePoint(), "1970-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api::FormatRFC3339(c.t), c.text);
    auto back = api::ParseRFC3339(c.text);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, c.t) << c.text;
  }
  // Two hours ahead of UTC, 00:13:20.5 on the 15th is 22:13:20.5Z on the 14th, half a second after
  // base.
  auto offset = api::ParseRFC3339("2023-11-15T00:13:20.5+02:00");
  ASSERT_TRUE(offset.ok());
  EXPECT_EQ(*offset, base + milliseconds(500));
  // In order: no text, a date alone, no zone, a point without digits, month 13, ten fraction
  // digits, and text after the zone.
  for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-11-14T22:13:20.Z", "2023-13-14T22:13:20Z",
                          "2023-11-14T22:13:20.1234567890Z", "2023-11-14T22:13:20Zjunk"}) {
    EXPECT_FALSE(api::ParseRFC3339(bad).ok()) << bad;
  }
}

TEST(OutputTypingEventTest, RoundTrips) {
  api::OutputTypingEvent in;
  in.Event = {"m.typing", "!r:a", "@u:a", true};
  // The 250 ms make sure the fraction survives the trip through text.
  in.ExpireTime = caching::TimePoint(std::chrono::seconds(1'700'000'000)) + milliseconds(250);
  auto out = api::OutputTypingEvent::FromJSON(in.ToJSON());
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(out->Event.UserID, "@u:a");
  EXPECT_TRUE(out->Event.Typing);
  EXPECT_EQ(out->ExpireTime, in.ExpireTime);
  // The event here has no type, room or user, and reading still succeeds: absent keys are allowed,
  // and a null expiry reads as none.
  auto stopped = api::OutputTypingEvent::FromJSON(json::parse(R"({"event":{"typing":false},"ExpireTime":null})"));
  ASSERT_TRUE(stopped.ok());
  EXPECT_FALSE(stopped->ExpireTime);
  // A key that is present with the wrong type is an error, so the text "yes" does not pass for a
  // boolean.
  EXPECT_FALSE(api::OutputTypingEvent::FromJSON(json::parse(R"({"event":{"typing":"yes"}})")).ok());
}

}  // namespace
}  // namespace korvalin::eduserver::input
