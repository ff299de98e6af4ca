// The sync API assembled over a real sync database, an in-process message
// log and fake neighbours: the /sync long-poll, the consumers, the streams,
// the filter routes and /keys/changes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "internal/caching/timers_test.h"
#include "internal/sqlutil/fixture_test.h"
#include "syncapi/consumers/common.h"
#include "syncapi/storage/shared/database.h"
#include "syncapi/testing/harness.h"
#include "tests/testutil/testutil.h"
#include "tolvane/testing/memory_database.h"

namespace korvalin::syncapi {
namespace {

namespace bj = boost::json;
namespace rsapi = roomserver::api;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The fixture's helpers build their events in this one room. Tests that need a second room write
// its ID out and build its events through the harness.
constexpr const char* kRoom = "!room:test";

// A response reduced to its status and parsed body. Lookups take a dotted path, so a key that is
// data, such as a room ID, goes through json::EscapeKey before it joins a path.
struct Answer {
  int status = 0;
  bj::value json;
  // Null means that nothing is at the path, which tests use to check absence. The pointer leads
  // into this Answer's own json, so it must not outlive the Answer.
  const bj::value* At(std::string_view path) const { return json::Get(json, path); }
  // An absent value and one of another type both read as "", so a comparison with the expected
  // text fails with a readable message instead of throwing.
  std::string Str(std::string_view path) const {
    const bj::value* v = At(path);
    return v && v->is_string() ? std::string(v->as_string()) : "";
  }
  // The event IDs of a list of events at path ("" when absent).
  std::vector<std::string> IDs(std::string_view path) const {
    // A missing list, or a value that is no array, gives an empty result. An event without an
    // event_id makes at() throw, which ends the test rather than passing over the event.
    std::vector<std::string> out;
    const bj::value* v = At(path);
    if (!v || !v->is_array()) return out;
    for (const auto& e : v->as_array()) out.emplace_back(e.at("event_id").as_string());
    return out;
  }
};

// The error_code overload keeps a body that is not JSON from throwing: json is then null and the
// status can still be checked.
Answer parse(const http::Response& res) {
  Answer a;
  a.status = res.status;
  boost::system::error_code ec;
  a.json = bj::parse(res.body, ec);
  return a;
}

// Filters given inline are JSON, whose braces and quotes must be escaped to travel as one query
// parameter. Sync adds its query to the path as it stands, so callers escape first.
std::string Escape(const std::string& s) { return http::QueryEscape(s); }

// Sets up a fresh database, message log and harness for every test. The room helpers chain their
// events through last, so the order of the calls in a test is the order of the room's history.
// Outputs that NewEvent does not cover go in through Publish and SendEDU, and Sync reads back what
// a device would get.
class SyncAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Alice has two devices so that tests can tell news of a user from news of one device. The
    // number is the session that a TransactionID names: 11 is the device behind alice-token, 12
    // her phone.
    users.AddDevice("alice-token", "@alice:test", "ALICE", 11);
    users.AddDevice("alice-phone", "@alice:test", "PHONE", 12);
    users.AddDevice("bob-token", "@bob:test", "BOB", 21);
    users.AddDevice("carol-token", "@carol:test", "CAROL", 31);
    auto log = tolvane::Tolvane::New(std::make_shared<tolvane::testing::MemoryDatabase>());
    // A fatal assertion in SetUp also keeps the test body from running, so tests may use h without
    // checking it.
    ASSERT_TRUE(log.ok());
    std::string dsn = korvalin::testing::NewDatabase(korvalin::testing::Engine::SQLite, dir);
    // The harness gets the address of users and shares timers, so both must exist before it and
    // users must live at least as long as it does.
    h = std::make_unique<testing::Harness>(dsn, *log, &users, "test", Retry(), timers);
  }
  // SetUp calls this, not a constructor, so an override in a derived fixture takes effect. The
  // first argument counts attempts in total: with 1 a failing write is not tried again, and the
  // zero delay keeps tests quick.
  virtual consumers::RetryPolicy Retry() { return consumers::StoreRetryPolicy(1, std::chrono::milliseconds(0)); }

  // An empty query means no since, which is a complete sync; a since makes it incremental. The
  // call blocks until the answer is there, so a request that is meant to wait needs its own
  // thread, as in SyncLater.
  Answer Sync(const std::string& token, const std::string& query = "", Context ctx = Context::Background()) {
    return parse(h->Do("GET", "/_matrix/client/r0/sync" + (query.empty() ? "" : "?" + query), token, "", ctx));
  }
  // Runs a complete sync and keeps just its position. Taken before an event is sent, the token
  // guarantees that the event falls in the next range, whenever the next request arrives.
  std::string NextBatch(const std::string& token) { return Sync(token).Str("next_batch"); }
  // Until n device streams exist: the syncs that made them wait on them.
  void WaitForStreams(size_t n) {
    while (h->api->Notifier->StreamCount() < n) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // Runs the request on its own thread with a timeout of a minute. The future's destructor also
  // waits for that thread, so a test has to send something that ends the request, or it hangs
  // until the timeout. The strings are captured by value because the caller's may be gone by then.
  std::future<Answer> SyncLater(const std::string& token, const std::string& since) {
    return std::async(std::launch::async, [this, token, since] { return Sync(token, "timeout=60000&since=" + since); });
  }

  // A room made by alice; members join after her.
  void MakeRoom(const std::vector<std::string>& members = {}) {
    // The create event has no predecessor and alice's join names it as its own. From here on last
    // is the newest event of the room.
    create = h->events.Create(kRoom, "@alice:test");
    h->NewEvent(create);
    last = h->events.Member(kRoom, "@alice:test", "join", {create});
    h->NewEvent(last);
    for (const auto& m : members) Join(m);
  }
  void Join(const std::string& user) { Member(user, "join"); }
  // An empty sender means that users change their own membership, as in a join or leave. An invite
  // or a ban names the member who sends it. The event becomes the new last.
  hollowmere::HeaderedEvent Member(const std::string& user, const std::string& membership,
                                   const std::string& sender = "", const bj::object& extra = {}) {
    // The extra content is copied first, so the membership argument wins over a membership key
    // inside it.
    bj::object content = extra;
    content["membership"] = membership;
    // Prevs is built from the old last before the assignment replaces it, which links the new
    // event to the one before.
    last = h->events.Make({.RoomID = kRoom,
                           .Type = "m.room.member",
                           .StateKey = user,
                           .Content = content,
                           .Sender = sender.empty() ? user : sender,
                           .Prevs = {last}});
    h->NewEvent(last);
    return last;
  }
  // Given a transaction ID, the harness passes it along with the event, as if that session had
  // sent the message through the client API.
  hollowmere::HeaderedEvent Message(const std::string& body, const std::string& sender = "@alice:test",
                                    std::optional<rsapi::TransactionID> txn = std::nullopt) {
    last = h->events.Message(kRoom, sender, body, {last});
    h->NewEvent(last, {}, txn);
    return last;
  }
  // Sets state under the empty state key, so a second call with the same type replaces what the
  // first one set. The sender is left to the event builder's default.
  hollowmere::HeaderedEvent State(const std::string& type, const bj::object& content) {
    last = h->events.State(kRoom, type, "", content, {last});
    h->NewEvent(last);
    return last;
  }
  // For outputs that a test fills in itself, such as redactions, old events, invites and peeks.
  // NewEvent makes the plain new-event output.
  void Publish(const rsapi::OutputEvent& out) { h->Publish(out, kRoom); }
  // The key is a room or a user, depending on the topic. Tests sync straight after this returns,
  // so they depend on the message having been consumed by then, not merely written to the log.
  void SendEDU(const char* suffix, const std::string& key, const bj::value& v) {
    h->SendAndWait(h->cfg.Global.Kafka.TopicFor(suffix), key, bj::serialize(v));
  }
  // Goes below the storage interface to single tables and raw SQL. Tests use it to break the store
  // on purpose or to count rows that no answer shows.
  storage::shared::Database& db() { return *dynamic_cast<storage::shared::Database*>(h->api->DB.get()); }

  // Members are destroyed in reverse order, so h goes before the timers, the users and the
  // directory it works with. Moving h above them would leave it running over objects already gone.
  korvalin::testing::TempDir dir;
  testing::FakeUsers users;
  // Time here moves when a test calls Advance, so an expiry can be tested without sleeping.
  std::shared_ptr<caching::testing::ManualTimers> timers = std::make_shared<caching::testing::ManualTimers>();
  std::unique_ptr<testing::Harness> h;
  // The room's create event and its newest event. A test that builds an event by hand must set
  // last itself if later events are to follow on from it.
  hollowmere::HeaderedEvent create, last;
};

// Path of a joined room's timeline. A room the user has left is listed under rooms.leave, and
// tests build that path themselves.
std::string timeline(const char* room = kRoom) {
  return std::string("rooms.join.") + json::EscapeKey(room) + ".timeline.events";
}
std::string state(const char* room = kRoom) {
  return std::string("rooms.join.") + json::EscapeKey(room) + ".state.events";
}

TEST_F(SyncAPITest, CompleteSyncStartsTheTimelineAtTheJoin) {
  MakeRoom();
  auto m1 = Message("before bob");
  auto bobJoin = Member("@bob:test", "join");
  auto m2 = Message("after bob");
  Answer alice = Sync("alice-token");
  ASSERT_EQ(alice.status, 200) << bj::serialize(alice.json);
  // Alice's join is not kept by MakeRoom, so its place in the list is filled from the answer. The
  // comparison still fixes the length at five and the other four events in their order.
  EXPECT_EQ(alice.IDs(timeline()), (std::vector<std::string>{create->EventID(), alice.IDs(timeline())[1], m1->EventID(),
                                                             bobJoin->EventID(), m2->EventID()}));
  // The room ID is already the key of the enclosing object, so events in a sync answer leave it
  // out.
  EXPECT_FALSE(alice.At(timeline())->as_array()[0].as_object().contains("room_id"));
  Answer bob = Sync("bob-token");
  // Bob's timeline opens with his own join: the earlier message is dropped, and the cut does not
  // count as limited.
  EXPECT_EQ(bob.IDs(timeline()), (std::vector<std::string>{bobJoin->EventID(), m2->EventID()}));
  EXPECT_EQ(*bob.At("rooms.join." + json::EscapeKey(kRoom) + ".timeline.limited"), false);
  // The state before the timeline: the create event and alice's join.
  EXPECT_EQ(bob.IDs(state()).size(), 2u);
  EXPECT_TRUE(bob.At("rooms.join." + json::EscapeKey(kRoom) + ".timeline.prev_batch"));
  // Carol has no membership in the room. The join object is still present, just empty.
  Answer carol = Sync("carol-token");
  EXPECT_TRUE(carol.At("rooms.join")->as_object().empty());
}

TEST_F(SyncAPITest, LongPollWakesOnARoomEvent) {
  MakeRoom({"@bob:test"});
  // The position is taken before the message goes out, so the test holds in either order: the
  // message wakes a waiting request, or a late one finds it at once.
  std::string since = NextBatch("bob-token");
  auto waiting = SyncLater("bob-token", since);
  auto msg = Message("hello");
  Answer a = waiting.get();
  ASSERT_EQ(a.status, 200);
  EXPECT_THAT(a.IDs(timeline()), ElementsAre(msg->EventID()));
  EXPECT_NE(a.Str("next_batch"), since);
  // Alice's other device gets it too; carol, not in the room, is not woken.
  std::string carolSince = NextBatch("carol-token");
  // Nothing in this test is meant to wake carol, so cancelling her context is what ends her
  // request before its minute is up.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Read before her thread starts. Read later, the count might already include carol's stream, and
  // waiting for one more would not end.
  const size_t streams = h->api->Notifier->StreamCount();
  auto carol = std::async(std::launch::async,
                          [&, c = ctx] { return Sync("carol-token", "timeout=60000&since=" + carolSince, c); });
  WaitForStreams(streams + 1);  // carol waits
  Message("again");
  // Waiting for zero milliseconds just asks whether the answer is ready. Alice's message has been
  // published by now, so an unrelated wake-up could show here.
  EXPECT_EQ(carol.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  cancel();
  Answer carolAnswer = carol.get();
  EXPECT_EQ(carolAnswer.status, 200);
  // An ended wait gives back the position it came with, so the client's next request covers the
  // same range and skips nothing.
  EXPECT_EQ(carolAnswer.Str("next_batch"), carolSince);
  EXPECT_TRUE(carolAnswer.At("rooms.join")->as_object().empty());
}

TEST_F(SyncAPITest, WhenASyncAnswersAtOnce) {
  MakeRoom({"@bob:test"});
  // Two positions are needed: this one is behind the message "more", and now, taken after it, has
  // nothing newer.
  std::string current = NextBatch("bob-token");
  Message("more");
  std::string behind = current;
  std::string now = NextBatch("bob-token");
  struct Case {
    const char* name;
    std::string query;
    bool hasRoom;
  };
  // The cases with timeout=60000 have grounds to answer without waiting, one for its old position
  // and one for full_state. Full state lists the room although nothing happened since now, whereas
  // the plain request at the same position has no entry for it.
  const Case cases[] = {
      {"no since, no timeout: a complete sync", "", true},
      {"a timeout that is no number reads as 0", "timeout=abc&since=" + now, false},
      {"full_state answers at once", "timeout=60000&full_state=true&since=" + now, true},
      {"a since behind the current position", "timeout=60000&full_state=false&since=" + behind, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Sync("bob-token", c.query);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.At("rooms.join")->as_object().contains(kRoom), c.hasRoom) << bj::serialize(a.json);
  }
  // With nothing new, one millisecond is enough to go through the waiting path and come out at its
  // end, with the position unchanged.
  Answer timedOut = Sync("bob-token", "timeout=1&since=" + now);
  EXPECT_EQ(timedOut.Str("next_batch"), now);
}

// A waiting request ends alike whether it holds its caller's thread or is
// answered later (as the HTTP server serves it): woken with the news, or
// empty at its time-out or when its caller goes.
TEST_F(SyncAPITest, AWaitEndsAlikeHeldOrAnsweredLater) {
  MakeRoom({"@bob:test"});
  for (bool late : {false, true}) {
    SCOPED_TRACE(late ? "answered later" : "held");
    // Switches the harness between the two ways of serving a wait. The same three endings are then
    // run in both modes.
    h->suspendable = late;
    std::string since = NextBatch("bob-token");
    auto woken = SyncLater("bob-token", since);
    // Waits until the device is registered as waiting. Otherwise the message might arrive first,
    // and the request would answer at once without a wake-up being tested.
    while (h->api->Notifier->NumWaiting("@bob:test", "BOB") == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    auto msg = Message(late ? "later" : "held");
    Answer a = woken.get();
    EXPECT_THAT(a.IDs(timeline()), ElementsAre(msg->EventID()));
    // Moves past the message just received, so that the next two requests find nothing new and
    // really wait.
    since = a.Str("next_batch");

    Answer timedOut = Sync("bob-token", "timeout=1&since=" + since);
    EXPECT_EQ(timedOut.status, 200);
    EXPECT_EQ(timedOut.Str("next_batch"), since);

    auto [ctx, cancel] = WithCancel(Context::Background());
    auto gone =
        std::async(std::launch::async, [&, c = ctx] { return Sync("bob-token", "timeout=60000&since=" + since, c); });
    while (h->api->Notifier->NumWaiting("@bob:test", "BOB") == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    cancel();
    Answer ended = gone.get();
    EXPECT_EQ(ended.status, 200);
    EXPECT_EQ(ended.Str("next_batch"), since);
    EXPECT_TRUE(ended.At("rooms.join")->as_object().empty());
    // Cancelling ends the request, but its registration may go a moment later. Left over, it would
    // satisfy the next round's check for a waiting request before that request had arrived.
    while (h->api->Notifier->NumWaiting("@bob:test", "BOB") != 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
}

// A request answers at once on news of its own device, not on anyone's.
TEST_F(SyncAPITest, OnlyTheDevicesOwnNewsAnswersAtOnce) {
  // The number n goes into the message content, so the checks can tell which message an answer
  // carries and not just how many.
  auto send = [&](const std::string& user, const std::string& device, int n) {
    eduserver::api::OutputSendToDeviceEvent m{
        user, device, {"@alice:test", "m.room_key", json::RawJSON("{\"n\":" + std::to_string(n) + "}")}};
    SendEDU(eduserver::api::kOutputSendToDeviceEventTopic, user, m.ToJSON());
  };
  // Two requests in a row: the inner one fetches a position, the outer one waits on it from its
  // own thread.
  auto first = SyncLater("bob-token", NextBatch("bob-token"));
  send("@bob:test", "BOB", 1);
  Answer a = first.get();
  ASSERT_EQ(a.At("to_device.events")->as_array().size(), 1u);
  // Carol's message moves the sync API's position past bob's next_batch
  // before his next long-poll comes in: it waits for news of his own.
  send("@carol:test", "CAROL", 2);
  auto second = SyncLater("bob-token", a.Str("next_batch"));
  // The loop stops when the request waits, but also when it has already answered. Without the
  // second condition a request that answers too early would spin here forever instead of failing
  // on the next line.
  while (h->api->Notifier->NumWaiting("@bob:test", "BOB") == 0 &&
         second.wait_for(std::chrono::milliseconds(0)) == std::future_status::timeout) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  send("@bob:test", "BOB", 3);
  Answer b = second.get();
  // Returning with the position from the first answer leaves out message 1, so number 3 comes
  // alone.
  ASSERT_EQ(b.At("to_device.events")->as_array().size(), 1u) << bj::serialize(b.json);
  EXPECT_EQ(b.At("to_device.events")->as_array()[0].at("content").at("n"), 3);
  // News of his own that came between two requests answers the next at once.
  send("@bob:test", "BOB", 4);
  Answer c = Sync("bob-token", "timeout=60000&since=" + b.Str("next_batch"));
  ASSERT_EQ(c.At("to_device.events")->as_array().size(), 1u);
  EXPECT_EQ(c.At("to_device.events")->as_array()[0].at("content").at("n"), 4);
}

TEST_F(SyncAPITest, BadRequests) {
  struct Case {
    const char* name;
    std::string query;
    std::string error;
  };
  // Where an error text is given it is compared in full, so rewording the messages of the token
  // parser or the filter lookup breaks these cases. An empty text leaves just the status and
  // errcode to check.
  const Case cases[] = {
      {"a malformed since", "since=x12", "stream token must start with 's'"},
      {"since with a bad part", "since=s1_x", "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"an unknown filter", "filter=12345", "syncDB.GetFilter: sql: no rows in result set"},
      {"a filter that is no JSON", "filter=" + Escape("{nope"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Sync("alice-token", c.query);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.Str("errcode"), "M_UNKNOWN");
    if (!c.error.empty()) {
      EXPECT_EQ(a.Str("error"), c.error);
    }
  }
}

// The room has twelve events: create, join and ten messages. A limit of five leaves the last five
// messages in the timeline and marks it limited, so the create event and the join have to come as
// state.
TEST_F(SyncAPITest, InlineFilterChangesOnlyTheTimelineLimit) {
  MakeRoom();
  for (int i = 0; i < 10; ++i) Message("m" + std::to_string(i));
  Answer a = Sync("alice-token", "filter=" + Escape(R"({"room":{"timeline":{"limit":5}}})"));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.IDs(timeline()).size(), 5u);
  EXPECT_EQ(*a.At("rooms.join." + json::EscapeKey(kRoom) + ".timeline.limited"), true);
  EXPECT_EQ(a.IDs(state()).size(), 2u);  // the state filter is the default one
}

TEST_F(SyncAPITest, StoredFilterByID) {
  MakeRoom();
  for (int i = 0; i < 4; ++i) Message("m" + std::to_string(i));
  // The user ID is percent-encoded in the path: %40 is the at sign and %3A the colon. It must name
  // the owner of the token.
  Answer put = parse(h->Do("POST", "/_matrix/client/r0/user/%40alice%3Atest/filter", "alice-token",
                           R"({"room":{"timeline":{"limit":2}}})"));
  ASSERT_EQ(put.status, 200) << bj::serialize(put.json);
  Answer a = Sync("alice-token", "filter=" + put.Str("filter_id"));
  // Six events exist and two come back, which shows that the limit was read from the stored
  // filter.
  EXPECT_EQ(a.IDs(timeline()).size(), 2u);
  // Another user's filter ID is not found for this one.
  EXPECT_EQ(Sync("bob-token", "filter=" + put.Str("filter_id")).status, 400);
}

// A stored filter means what the same JSON means inline: what it leaves
// out keeps the default, the state included.
TEST_F(SyncAPITest, StoredFilterMeansItsJSONInline) {
  MakeRoom({"@bob:test"});
  State("m.room.name", bj::object{{"name", "Lounge"}});
  // More than a default timeline: the state is not all in the timeline.
  for (int i = 0; i < 25; ++i) Message("m" + std::to_string(i));
  // The order of state events may differ between two answers, so state is compared sorted. The
  // timeline is compared as it stands, since its order matters.
  auto sorted = [](std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // The filters set one thing each, or nothing, so that defaults have to fill in the rest. The
  // explicit zero limit is here to be kept apart from a limit that is absent.
  for (const char* filter : {R"({"room":{"timeline":{"limit":2}}})", "{}", R"({"room":{"timeline":{"limit":0}}})",
                             R"({"room":{"state":{"types":["m.room.name"]}}})", R"({"presence":{"limit":3}})"}) {
    SCOPED_TRACE(filter);
    Answer put = parse(h->Do("POST", "/_matrix/client/r0/user/%40alice%3Atest/filter", "alice-token", filter));
    ASSERT_EQ(put.status, 200) << bj::serialize(put.json);
    // Both kinds of request are compared because each builds its state list in its own
    // circumstances: after a cut timeline, or asked for in full.
    for (const char* fullState : {"", "&full_state=true"}) {
      Answer stored = Sync("alice-token", "filter=" + put.Str("filter_id") + fullState);
      Answer inline_ = Sync("alice-token", "filter=" + Escape(filter) + fullState);
      ASSERT_EQ(stored.status, 200);
      EXPECT_EQ(stored.IDs(timeline()), inline_.IDs(timeline())) << fullState;
      EXPECT_EQ(sorted(stored.IDs(state())), sorted(inline_.IDs(state()))) << fullState;
      // Two empty lists would also be equal, so this check keeps the comparison above from passing
      // on nothing.
      EXPECT_FALSE(stored.IDs(state()).empty()) << fullState;
    }
  }

  // A room joined after the first sync comes with its name and members.
  Answer put = parse(h->Do("POST", "/_matrix/client/r0/user/%40alice%3Atest/filter", "alice-token",
                           R"({"room":{"timeline":{"limit":1}}})"));
  const std::string byID = "filter=" + put.Str("filter_id");
  const std::string since = Sync("alice-token", byID).Str("next_batch");
  const char* kOther = "!other:test";
  // These are locals that hide the fixture's create, and the events are built directly, so last
  // stays the tip of the first room.
  auto create = h->events.Create(kOther, "@bob:test");
  auto bobJoin = h->events.Member(kOther, "@bob:test", "join", {create});
  auto name = h->events.State(kOther, "m.room.name", "", bj::object{{"name", "Kitchen"}}, {bobJoin}, "@bob:test");
  auto aliceJoin = h->events.Member(kOther, "@alice:test", "join", {name});
  for (const auto& ev : {create, bobJoin, name, aliceJoin}) h->NewEvent(ev);
  Answer next = Sync("alice-token", byID + "&since=" + since);
  ASSERT_EQ(next.status, 200);
  // A limit of one puts a single event in the timeline and leaves the others to the state. Joining
  // both lists and comparing without order checks that the four events come once each, wherever
  // they are placed.
  std::vector<std::string> seen = next.IDs(state(kOther));
  for (const auto& id : next.IDs(timeline(kOther))) seen.push_back(id);
  EXPECT_THAT(seen, UnorderedElementsAre(create->EventID(), bobJoin->EventID(), name->EventID(), aliceJoin->EventID()));
}

// A timeline holds only what the user may see of the room's history: one
// who joins within the range sees what came before the join as the room's
// history visibility allows.
struct VisibilityCase {
  // The visibility also serves as the test name's suffix, so it may hold just letters, digits and
  // underscores.
  const char* visibility;
  // Whether a message sent before the join shows up in the joining user's timeline.
  bool seesBefore;
};
class TimelineVisibilityTest : public SyncAPITest, public ::testing::WithParamInterface<VisibilityCase> {};
INSTANTIATE_TEST_SUITE_P(Visibilities, TimelineVisibilityTest,
                         ::testing::Values(VisibilityCase{"joined", false}, VisibilityCase{"invited", false},
                                           VisibilityCase{"shared", true}, VisibilityCase{"world_readable", true}),
                         [](const auto& info) { return std::string(info.param.visibility); });

TEST_P(TimelineVisibilityTest, JoinWithinTheRange) {
  MakeRoom();
  State("m.room.history_visibility", bj::object{{"history_visibility", GetParam().visibility}});
  // Bob is not in the room yet, but his position already stands before the message. The range
  // therefore holds the message, his join and the one after, and visibility alone decides about
  // the first.
  const std::string since = NextBatch("bob-token");
  auto before = Message("before bob");
  auto join = Member("@bob:test", "join");
  auto with = Message("with bob");
  Answer a = Sync("bob-token", "since=" + since);
  ASSERT_EQ(a.status, 200);
  std::vector<std::string> want;
  // Bob joins without an invite, so "invited" hides the earlier message just as "joined" does.
  if (GetParam().seesBefore) want.push_back(before->EventID());
  want.push_back(join->EventID());
  want.push_back(with->EventID());
  EXPECT_EQ(a.IDs(timeline()), want);
  // Alice, joined throughout, sees it all.
  EXPECT_THAT(Sync("alice-token").IDs(timeline()), ::testing::IsSupersetOf({before->EventID(), with->EventID()}));
}

// The waiters one message wakes share the room's read; each answer is the
// one the request would get alone, whatever its user's filter, membership,
// history visibility and device.
TEST_F(SyncAPITest, SharedRoomReadsAnswerAsEachRequestAlone) {
  MakeRoom({"@bob:test"});
  // With "joined", what a member may see depends on when they joined. A shared read must therefore
  // still be filtered for every user on its own.
  State("m.room.history_visibility", bj::object{{"history_visibility", "joined"}});
  Member("@carol:test", "invite", "@alice:test");
  const std::string since = NextBatch("alice-token");
  // The transaction ID belongs to alice's session 11. Her two devices read the same room range but
  // must get different answers, so sharing must not carry the ID across.
  Message("before carol", "@alice:test", rsapi::TransactionID{11, "txn-1"});
  Message("from bob", "@bob:test");
  Join("@carol:test");
  Message("with carol", "@alice:test", rsapi::TransactionID{11, "txn-2"});
  State("m.room.topic", bj::object{{"topic", "news"}});

  struct Case {
    const char* token;
    const char* filter;
  };
  // The first four requests use the default filter, the next two the same limit of one. The last
  // two have filters nobody else uses and so cannot share.
  const std::vector<Case> cases = {
      {"alice-token", ""},
      {"alice-phone", ""},
      {"bob-token", ""},
      {"carol-token", ""},
      {"bob-token", R"({"room":{"timeline":{"limit":1}}})"},
      {"carol-token", R"({"room":{"timeline":{"limit":1}}})"},
      {"alice-token", R"({"room":{"timeline":{"types":["m.room.message"]}}})"},
      {"carol-token", R"({"room":{"timeline":{"not_senders":["@alice:test"]},"state":{"types":["m.room.topic"]}}})"},
  };
  // Runs the requests one after another over one fixed range, so the number of shared reads does
  // not depend on timing. The bodies are kept as text to compare them whole.
  auto answers = [&] {
    std::vector<std::string> out;
    for (const Case& c : cases) {
      std::string query = "since=" + since;
      if (*c.filter) query += "&filter=" + Escape(c.filter);
      Answer a = Sync(c.token, query);
      EXPECT_EQ(a.status, 200) << c.token << " " << c.filter;
      out.push_back(bj::serialize(a.json));
    }
    return out;
  };
  auto* pdus = dynamic_cast<streams::PDUStreamProvider*>(h->api->Streams->PDUStreamProvider.get());
  ASSERT_NE(pdus, nullptr);
  // The run without sharing comes first and gives the reference. Its counter must stay at zero, or
  // it would not be a reference.
  pdus->RoomReads().SetEnabled(false);
  const std::vector<std::string> alone = answers();
  EXPECT_EQ(pdus->RoomReads().Shared(), 0u);
  pdus->RoomReads().SetEnabled(true);
  const std::vector<std::string> shared = answers();
  // Four requests with the default filter and two with a limit of one read
  // for each other.
  EXPECT_EQ(pdus->RoomReads().Shared(), 4u);
  // Comparing the serialized text covers every field, including next_batch and unsigned data.
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(shared[i], alone[i]) << cases[i].token << " " << cases[i].filter;
  }
  // Carol sees from her join on: the room shares history only with members.
  Answer carol = parse(h->Do("GET", "/_matrix/client/r0/sync?since=" + since, "carol-token"));
  // Her join, the message after it and the topic make three. The two messages before her join are
  // held back, as visibility is "joined".
  EXPECT_EQ(carol.IDs(timeline()).size(), 3u);
  // A new message: the next wake-up reads again.
  const std::string next = Sync("bob-token", "since=" + since).Str("next_batch");
  // The position next is the same for bob and alice, and the new message lies after it. A read
  // kept from the earlier range would miss it.
  auto m = Message("later");
  EXPECT_EQ(Sync("bob-token", "since=" + next).IDs(timeline()), std::vector<std::string>{m->EventID()});
  EXPECT_EQ(Sync("alice-token", "since=" + next).IDs(timeline()), std::vector<std::string>{m->EventID()});
}

// An incremental sync over several rooms answers the same whether the
// rooms without an event since its position are read or not, from every
// position and for members who stayed, left and joined.
TEST_F(SyncAPITest, RoomsWithoutNewsAnswerAsIfRead) {
  MakeRoom({"@bob:test"});
  // The fixture's last follows kRoom alone, so the newest event of the other two rooms is kept
  // here for the events that build on it.
  std::map<std::string, hollowmere::HeaderedEvent> lastOf;
  auto add = [&](const std::string& room, const hollowmere::HeaderedEvent& ev) {
    h->NewEvent(ev);
    lastOf[room] = ev;
  };
  for (const char* room : {"!other:test", "!third:test"}) {
    auto c = h->events.Create(room, "@alice:test");
    h->NewEvent(c);
    add(room, h->events.Member(room, "@alice:test", "join", {c}));
  }
  // Five positions are collected as the rooms change, so that some have news in one room, some in
  // several and the last in none.
  std::vector<std::string> since = {NextBatch("alice-token")};
  Message("one");
  since.push_back(NextBatch("alice-token"));
  add("!other:test", h->events.Message("!other:test", "@alice:test", "two", {lastOf["!other:test"]}));
  since.push_back(NextBatch("alice-token"));
  add("!third:test", h->events.State("!third:test", "m.room.topic", "", bj::object{{"topic", "t"}},
                                     {lastOf["!third:test"]}, "@alice:test"));
  // Bob leaves partway, so some of the positions lie before his leave and some after it. Carol's
  // join to the third room below does the same for a member who arrives.
  Member("@bob:test", "leave");
  since.push_back(NextBatch("alice-token"));
  add("!third:test", h->events.Member("!third:test", "@carol:test", "join", {lastOf["!third:test"]}));
  Message("three");
  since.push_back(NextBatch("alice-token"));

  auto* pdus = dynamic_cast<streams::PDUStreamProvider*>(h->api->Streams->PDUStreamProvider.get());
  ASSERT_NE(pdus, nullptr);
  // Sharing is turned off so that the two runs differ in one thing, the skipping of quiet rooms.
  pdus->RoomReads().SetEnabled(false);
  auto answers = [&] {
    std::vector<std::string> out;
    for (const char* token : {"alice-token", "bob-token", "carol-token"}) {
      // Three tokens and five positions make fifteen answers for each run. Positions from alice's
      // syncs serve the other users too, since the room stream is common to them.
      for (const std::string& s : since) {
        Answer a = Sync(token, "since=" + s);
        EXPECT_EQ(a.status, 200);
        out.push_back(bj::serialize(a.json));
      }
    }
    return out;
  };
  // Reads every room first, for the reference, and then repeats the same requests with skipping
  // on.
  pdus->RoomReads().SetSkipsQuietRooms(false);
  const std::vector<std::string> read = answers();
  EXPECT_EQ(pdus->RoomReads().Skipped(), 0u);
  pdus->RoomReads().SetSkipsQuietRooms(true);
  const std::vector<std::string> skipped = answers();
  // Without this the comparison could succeed simply because no room was ever skipped.
  EXPECT_GT(pdus->RoomReads().Skipped(), 0u);
  ASSERT_EQ(read.size(), skipped.size());
  for (size_t i = 0; i < read.size(); ++i) EXPECT_EQ(skipped[i], read[i]) << i;
  // A wake-up by one room of three reads only that room.
  const uint64_t before = pdus->RoomReads().Skipped();
  Answer latest = Sync("alice-token", "since=" + since.back());
  Message("four");
  Answer woken = Sync("alice-token", "since=" + latest.Str("next_batch"));
  EXPECT_EQ(woken.IDs(timeline()).size(), 1u);
  // Alice is in three rooms. The first of the two syncs finds news in none and skips 3; the second
  // reads the room with "four" and skips the other 2.
  EXPECT_EQ(pdus->RoomReads().Skipped() - before, 3u + 2u);
}

// A member woken by each new message has the state before it from the
// answer before, without asking the room server again; what the state says
// still decides.
TEST_F(SyncAPITest, EachWakeFollowsTheStateFromTheMessageBefore) {
  MakeRoom({"@bob:test"});
  State("m.room.history_visibility", bj::object{{"history_visibility", "joined"}});
  std::string since = NextBatch("bob-token");
  // Takes one wake-up: the answer must hold exactly the event just sent, and its position becomes
  // the start of the next step. The argument is sent before the sync inside runs.
  auto step = [&](const hollowmere::HeaderedEvent& ev) {
    Answer a = Sync("bob-token", "since=" + since);
    EXPECT_EQ(a.IDs(timeline()), std::vector<std::string>{ev->EventID()});
    since = a.Str("next_batch");
  };
  step(Message("m1"));
  // The first answer has nothing to follow on from, so it asks the room server. The count is
  // recorded rather than assumed, as the later checks need it just to stay the same.
  const int first = h->rooms.StateQueries();
  EXPECT_GE(first, 1);
  step(Message("m2"));
  // A change of the visibility itself must also be carried forward from the answer before, not
  // lead to a new query.
  step(State("m.room.history_visibility", bj::object{{"history_visibility", "world_readable"}}));
  step(Message("m3", "@bob:test"));
  // Three more answers have come since the count was taken, without a further query.
  EXPECT_EQ(h->rooms.StateQueries(), first);
  // Carol, never a member, joins: her first answer asks, and she sees the
  // room's history from then on as it is world-readable.
  const std::string carolSince = NextBatch("carol-token");
  auto m4 = Message("m4");
  auto join = Member("@carol:test", "join");
  // Under "joined" m4 would be missing here. That it is present shows that the changed visibility
  // is what decides.
  EXPECT_EQ(Sync("carol-token", "since=" + carolSince).IDs(timeline()),
            (std::vector<std::string>{m4->EventID(), join->EventID()}));
  EXPECT_GT(h->rooms.StateQueries(), first);
}

TEST_F(SyncAPITest, LastSeenOncePerPeriod) {
  h->cfg.SyncAPI.RealIPHeader = "X-Real-IP";
  Sync("alice-token");
  Sync("alice-token");
  Sync("alice-phone");
  // Three syncs by two devices give two records: the second sync with alice-token falls in the
  // same period and writes nothing.
  auto seen = users.WaitLastSeen(2);
  ASSERT_EQ(seen.size(), 2u);
  // Starts a new period by forgetting the devices seen, so the same device is recorded once more
  // as the third entry.
  h->api->RequestPool->CleanLastSeen();
  Sync("alice-token");
  seen = users.WaitLastSeen(3);
  EXPECT_EQ(seen[0].RemoteAddr, "127.0.0.1:5555");
  EXPECT_EQ(seen[2].UserID, "@alice:test");
}

TEST_F(SyncAPITest, RoutesNeedATokenAndTheirMethods) {
  struct Case {
    const char* method;
    const char* path;
    const char* token;
    int status;
  };
  // A missing token and an unknown one are both refused with 401. OPTIONS must work without a
  // token because a browser's preflight request carries none. A wrong method gives 405 even with a
  // valid token.
  const Case cases[] = {
      {"GET", "/_matrix/client/r0/sync", "", 401},
      {"GET", "/_matrix/client/r0/sync", "unknown", 401},
      {"POST", "/_matrix/client/r0/sync", "alice-token", 405},
      {"OPTIONS", "/_matrix/client/r0/sync", "", 200},
      {"GET", "/_matrix/client/r0/rooms/!x:test/messages?dir=b", "", 401},
      {"PUT", "/_matrix/client/r0/user/@alice:test/filter", "alice-token", 405},
      {"GET", "/_matrix/client/r0/keys/changes", "", 401},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h->Do(c.method, c.path, c.token).status, c.status) << c.method << " " << c.path;
  }
}

TEST_F(SyncAPITest, FilterRoutes) {
  struct Case {
    const char* name;
    const char* user;
    std::string body;
    int status;
    std::string errcode, error;
  };
  // Where errcode or error is empty, that field is not checked. The format value is matched by
  // exact case, so "Client" is refused while "federation" is accepted.
  const Case cases[] = {
      {"another user's", "%40bob%3Atest", "{}", 403, "M_FORBIDDEN", "Cannot create filters for other users"},
      {"no JSON", "%40alice%3Atest", "{", 400, "M_BAD_JSON", ""},
      {"wrong case of the format", "%40alice%3Atest", R"({"event_format":"Client"})", 400, "M_BAD_JSON",
       "Invalid filter: Bad event_format value. Must be one of [\"client\", \"federation\"]"},
      {"federation format", "%40alice%3Atest", R"({"event_format":"federation"})", 200, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a =
        parse(h->Do("POST", std::string("/_matrix/client/r0/user/") + c.user + "/filter", "alice-token", c.body));
    EXPECT_EQ(a.status, c.status) << bj::serialize(a.json);
    if (!c.errcode.empty()) {
      EXPECT_EQ(a.Str("errcode"), c.errcode);
    }
    if (!c.error.empty()) {
      EXPECT_EQ(a.Str("error"), c.error);
    }
  }
  // Stores a filter and reads it back by its ID, so the result shows what the store made of the
  // JSON, defaults included.
  auto put = [&](const std::string& body) {
    Answer a = parse(h->Do("POST", "/_matrix/client/r0/user/%40alice%3Atest/filter", "alice-token", body));
    EXPECT_EQ(a.status, 200);
    return parse(h->Do("GET", "/_matrix/client/r0/user/%40alice%3Atest/filter/" + a.Str("filter_id"), "alice-token"));
  };
  // An empty filter comes back with the default timeline limit filled in.
  EXPECT_EQ(*put("{}").At("room.timeline.limit"), 20);
  // An explicit 0 stays 0 (a zero limit is left out of the filter's JSON).
  Answer zero = put(R"({"room":{"timeline":{"limit":0}}})");
  // Both forms are accepted: the field absent or present as 0. What must not appear is the default
  // of 20.
  const bj::value* zeroLimit = zero.At("room.timeline.limit");
  EXPECT_TRUE(!zeroLimit || *zeroLimit == 0) << bj::serialize(zero.json);
  Answer id = parse(h->Do("POST", "/_matrix/client/r0/user/%40alice%3Atest/filter", "alice-token", "{}"));
  Answer other =
      parse(h->Do("GET", "/_matrix/client/r0/user/%40alice%3Atest/filter/" + id.Str("filter_id"), "bob-token"));
  // The filter ID exists, but the path names alice and the token is bob's, so the answer is a
  // refusal and not a lookup.
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.Str("error"), "Cannot get filters for other users");
  Answer none = parse(h->Do("GET", "/_matrix/client/r0/user/%40alice%3Atest/filter/999", "alice-token"));
  // An unknown ID gives status 400 although the errcode says not found; clients see this pairing,
  // so the test fixes both.
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.Str("errcode"), "M_NOT_FOUND");
  EXPECT_EQ(none.Str("error"), "No such filter");
  // The sequence %zz is no valid escape, so the user ID cannot be decoded. This answer has a
  // message field where the others have errcode and error.
  Answer badEscape = parse(h->Do("GET", "/_matrix/client/r0/user/%zz/filter/1", "alice-token"));
  EXPECT_EQ(badEscape.status, 500);
  EXPECT_TRUE(badEscape.At("message"));
}

TEST_F(SyncAPITest, KeysChanges) {
  struct Case {
    std::string query, error;
  };
  // The first two cases leave out one parameter, the last two give one that does not parse. Every
  // error text names what is at fault, and it is compared in full.
  const Case cases[] = {
      {"from=s1", "missing ?from= or ?to="},
      {"to=s1", "missing ?from= or ?to="},
      {"from=x&to=s1", "bad 'from' value"},
      {"from=s1&to=y", "bad 'to' value"},
  };
  for (const Case& c : cases) {
    Answer a = parse(h->Do("GET", "/_matrix/client/r0/keys/changes?" + c.query, "alice-token"));
    EXPECT_EQ(a.status, 400) << c.query;
    EXPECT_EQ(a.Str("errcode"), "M_INVALID_ARGUMENT_VALUE");
    EXPECT_EQ(a.Str("error"), c.error);
  }
  // Both ends are the same, so nothing can have changed. The two keys must be in the answer all
  // the same.
  Answer ok = parse(h->Do("GET", "/_matrix/client/r0/keys/changes?from=s0&to=s0", "alice-token"));
  ASSERT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.json.as_object().contains("changed"));
  EXPECT_TRUE(ok.json.as_object().contains("left"));
}

// Runs the same test for a user who leaves and one who is banned: either way the room's later
// events are not for them.
class StopsAtTest : public SyncAPITest, public ::testing::WithParamInterface<const char*> {};
INSTANTIATE_TEST_SUITE_P(LeaveAndBan, StopsAtTest, ::testing::Values("leave", "ban"));

TEST_P(StopsAtTest, IncrementalSyncStopsAtTheMembershipChange) {
  const std::string membership = GetParam();
  MakeRoom({"@bob:test"});
  std::string since = NextBatch("bob-token");
  auto before = Message("seen");
  // A ban is sent by alice, while an empty sender makes the leave bob's own.
  auto out = Member("@bob:test", membership, membership == "ban" ? "@alice:test" : "");
  Message("not for bob");
  State("m.room.topic", {{"topic", "after"}});
  Answer a = Sync("bob-token", "since=" + since);
  const std::string left = "rooms.leave." + json::EscapeKey(kRoom);
  // The change itself is included as the last event, after the message bob could still see. The
  // two events after it are cut, yet the timeline does not count as limited.
  EXPECT_EQ(a.IDs(left + ".timeline.events"), (std::vector<std::string>{before->EventID(), out->EventID()}));
  EXPECT_EQ(*a.At(left + ".timeline.limited"), false);
  // The room's state as it was up to the change: no topic set after it.
  for (const auto& ev : a.At(left + ".state.events")->as_array()) EXPECT_NE(ev.at("type"), "m.room.topic");
  EXPECT_FALSE(a.At("rooms.join")->as_object().contains(kRoom));
}

TEST_F(SyncAPITest, StateInTheTimelineIsGivenOnlyThere) {
  MakeRoom({"@bob:test"});
  std::string since = NextBatch("bob-token");
  auto topic = State("m.room.topic", {{"topic", "t"}});
  Answer a = Sync("bob-token", "since=" + since);
  EXPECT_THAT(a.IDs(timeline()), ElementsAre(topic->EventID()));
  // The topic lies within the timeline's range, so listing it under state as well would give it
  // twice.
  EXPECT_THAT(a.IDs(state()), IsEmpty());
  // A state event that replaced another carries what it replaced.
  auto topic2 = State("m.room.topic", {{"topic", "t2"}});
  Answer b = Sync("bob-token", "since=" + a.Str("next_batch"));
  const bj::value& ev = b.At(timeline())->as_array()[0];
  EXPECT_EQ(ev.at("event_id"), bj::value(topic2->EventID()));
  // The second topic has the same type and state key as the first, so it replaces it. The earlier
  // event's ID, sender and content travel in unsigned.
  EXPECT_EQ(ev.at("unsigned").at("replaces_state"), bj::value(topic->EventID()));
  EXPECT_EQ(ev.at("unsigned").at("prev_sender"), "@alice:test");
  EXPECT_EQ(ev.at("unsigned").at("prev_content").at("topic"), "t");
  // Nothing for the room in the next range: no entry.
  Answer c = Sync("bob-token", "since=" + b.Str("next_batch"));
  EXPECT_FALSE(c.At("rooms.join")->as_object().contains(kRoom));
}

TEST_F(SyncAPITest, TransactionIDReachesOnlyTheSendingDevice) {
  MakeRoom();
  std::string since = NextBatch("alice-token");
  Message("mine", "@alice:test", rsapi::TransactionID{11, "txn-7"});
  Answer same = Sync("alice-token", "since=" + since);
  Answer other = Sync("alice-phone", "since=" + since);
  // The message carries session 11, which is the device behind alice-token. The phone belongs to
  // the same user but has session 12.
  EXPECT_EQ(same.At(timeline())->as_array().back().at("unsigned").at("transaction_id"), "txn-7");
  const bj::value& ev = other.At(timeline())->as_array().back();
  // Two forms pass: no unsigned object at all, or one without the transaction ID.
  EXPECT_TRUE(!ev.as_object().contains("unsigned") || !ev.at("unsigned").as_object().contains("transaction_id"));
}

TEST_F(SyncAPITest, RedactionsComeThroughTheirRedactedEventOutput) {
  MakeRoom({"@bob:test"});
  auto secret = Message("secret");
  std::string since = NextBatch("bob-token");
  // Built by hand because it needs Redacts. The new event output and the redacted event output for
  // it are sent separately below.
  auto redaction = h->events.Make({.RoomID = kRoom,
                                   .Type = "m.room.redaction",
                                   .Sender = "@alice:test",
                                   .Prevs = {last},
                                   .Redacts = secret->EventID()});
  // The redaction becomes the tip of the room, so the events built later in this test follow it.
  last = redaction;
  h->NewEvent(redaction);  // skipped: no stream moves
  EXPECT_EQ(NextBatch("bob-token"), since);
  rsapi::OutputEvent out;
  out.Type = rsapi::OutputTypeRedactedEvent;
  out.RedactedEvent = rsapi::OutputRedactedEvent{secret->EventID(), redaction};
  Publish(out);
  Answer a = Sync("bob-token", "since=" + since);
  EXPECT_THAT(a.IDs(timeline()), ElementsAre(redaction->EventID()));
  auto stored = h->api->DB->Events(Context::Background(), {secret->EventID()});
  ASSERT_TRUE(stored.ok() && stored->size() == 1);
  // The stored message itself is changed: its content is gone, so a later sync cannot show the
  // secret.
  EXPECT_EQ((*stored)[0]->Content(), "{}");

  // Redacting an event the store never had: the redaction is stored all
  // the same.
  auto ofUnknown = h->events.Make({.RoomID = kRoom, .Type = "m.room.redaction", .Prevs = {last}, .Redacts = "$x"});
  out.RedactedEvent = rsapi::OutputRedactedEvent{"$unknown", ofUnknown};
  Publish(out);
  auto after = h->api->DB->Events(Context::Background(), {ofUnknown->EventID()});
  EXPECT_EQ(after->size(), 1u);
  // A redaction with a state key is an ordinary event.
  auto stateful = h->events.Make(
      {.RoomID = kRoom, .Type = "m.room.redaction", .StateKey = "", .Prevs = {last}, .Redacts = secret->EventID()});
  // Its state key is the empty string, which is set and so differs from having none. That is
  // enough for the plain new event output to store it.
  h->NewEvent(stateful);
  EXPECT_EQ(h->api->DB->Events(Context::Background(), {stateful->EventID()})->size(), 1u);
}

TEST_F(SyncAPITest, RewritingStatePurgesTheRoomState) {
  MakeRoom({"@bob:test"});
  State("m.room.topic", {{"topic", "gone"}});
  // Built without the State helper, since that would send an ordinary output. Here the output has
  // to carry RewritesState.
  auto name = h->events.State(kRoom, "m.room.name", "", bj::object{{"name", "N"}}, {last});
  // The fake room server must know the event, as the output names it by ID in AddsStateEventIDs.
  h->rooms.Add(name);
  rsapi::OutputEvent out;
  out.Type = rsapi::OutputTypeNewRoomEvent;
  rsapi::OutputNewRoomEvent n;
  n.Event = name;
  n.RewritesState = true;
  n.AddsStateEventIDs = {name->EventID()};
  out.NewRoomEvent = n;
  Publish(out);
  auto st = h->api->DB->GetStateEventsForRoom(Context::Background(), kRoom, hollowmere::DefaultFilter().Room.State);
  ASSERT_TRUE(st.ok());
  // Before this the room had its create event, two joins and a topic as state. What remains is the
  // one event that the output adds.
  ASSERT_EQ(st->size(), 1u);
  EXPECT_EQ((*st)[0]->EventID(), name->EventID());
}

TEST_F(SyncAPITest, OldEventsReachSyncUnlessTheyAreState) {
  MakeRoom({"@bob:test"});
  std::string since = NextBatch("bob-token");
  // Both events name the create event as predecessor, which places them early in the room's
  // history though they arrive late.
  auto oldMsg = h->events.Message(kRoom, "@alice:test", "old", {create});
  auto oldState = h->events.State(kRoom, "m.room.topic", "", bj::object{{"topic", "old"}}, {create});
  for (const auto& ev : {oldMsg, oldState}) {
    rsapi::OutputEvent out;
    out.Type = rsapi::OutputTypeOldRoomEvent;
    out.OldRoomEvent = rsapi::OutputOldRoomEvent{ev};
    Publish(out);
  }
  Answer a = Sync("bob-token", "since=" + since);
  // The old message reaches bob as news. The old topic does not, so it cannot pass for the room's
  // current one.
  EXPECT_THAT(a.IDs(timeline()), ElementsAre(oldMsg->EventID()));
}

TEST_F(SyncAPITest, PeeksAndJoins) {
  MakeRoom();
  // Fills in the one part of the output that belongs to the given type; the others stay unset.
  auto peek = [&](const std::string& type, const std::string& user, const std::string& device) {
    rsapi::OutputEvent out;
    out.Type = type;
    if (type == rsapi::OutputTypeNewPeek) out.NewPeek = rsapi::OutputNewPeek{kRoom, user, device};
    if (type == rsapi::OutputTypeRetirePeek) out.RetirePeek = rsapi::OutputRetirePeek{kRoom, user, device};
    if (type == rsapi::OutputTypeNewInboundPeek)
      out.NewInboundPeek = rsapi::OutputNewInboundPeek{kRoom, "p", "$e", "remote", 1};
    Publish(out);
  };
  std::string before = NextBatch("bob-token");
  peek(rsapi::OutputTypeNewPeek, "@bob:test", "BOB");
  Answer a = Sync("bob-token", "since=" + before);
  // Bob is not a member, so the room is listed under peek and not under join.
  EXPECT_TRUE(a.At("rooms.peek." + json::EscapeKey(kRoom)));
  peek(rsapi::OutputTypeNewInboundPeek, "", "");  // ignored
  // A remote user's join leaves bob's peek; bob's own join ends it and the
  // stream moves to the peek's end.
  auto peeksLive = [&] { return db().Peeks->SelectPeekingDevices(Context::Background())->size(); };
  Member("@far:remote", "join");
  EXPECT_EQ(peeksLive(), 1u);
  Member("@bob:test", "join");
  EXPECT_EQ(peeksLive(), 0u);
  auto maxEvent = h->api->DB->MaxStreamPositionForPDUs(Context::Background());
  // Ending a peek takes a stream position of its own. The stream therefore stands past the newest
  // event, and requests see that something changed.
  EXPECT_GT(h->api->Streams->PDUStreamProvider->LatestPosition(Context::Background()), *maxEvent);
  peek(rsapi::OutputTypeNewPeek, "@carol:test", "CAROL");
  peek(rsapi::OutputTypeRetirePeek, "@carol:test", "CAROL");
  EXPECT_EQ(peeksLive(), 0u);
}

TEST_F(SyncAPITest, FailedWriteStopsTheConsumerWithoutStoringTheOffset) {
  MakeRoom();
  // Feed the message to the handler directly: a stopped process cannot be
  // observed otherwise.
  ASSERT_TRUE(db().DB->Exec(Context::Background(), "DROP TABLE syncapi_output_room_events_topology").ok());
  // The event is built but not sent, because it goes to the handler directly in the record below.
  auto msg = h->events.Message(kRoom, "@alice:test", "lost?", {last});
  rsapi::OutputEvent out;
  out.Type = rsapi::OutputTypeNewRoomEvent;
  rsapi::OutputNewRoomEvent n;
  n.Event = msg;
  out.NewRoomEvent = n;
  consumers::ConsumerRecord rec;
  rec.Value = bj::serialize(out.ToJSON());
  // Far above the offsets that the few messages of this test reach, so finding it in the store
  // would mean that the failed message was marked as done.
  rec.Offset = 999;
  // The missing table makes the write fail, and the fixture's policy allows one attempt. The
  // exception leaves onMessage before an offset is stored, so the message would be read again
  // after a restart.
  EXPECT_THROW((void)h->api->RoomEventConsumer->onMessage(rec), PanicException);
  auto offsets = h->api->DB->PartitionOffsets(Context::Background(), h->cfg.Global.Kafka.TopicFor("OutputRoomEvent"));
  ASSERT_TRUE(offsets.ok());
  for (const auto& o : *offsets) EXPECT_LT(o.Offset, 999);
  // An unreadable message is skipped without a fault.
  rec.Value = "{not json";
  EXPECT_FALSE(h->api->RoomEventConsumer->onMessage(rec));
}

TEST_F(SyncAPITest, FailingProviderOffersTheRangeAgain) {
  MakeRoom({"@bob:test"});
  std::string since = NextBatch("bob-token");
  auto msg = Message("must arrive");
  // Renaming the table makes reads of the current state fail while keeping its rows, so the fault
  // can be undone below.
  ASSERT_TRUE(db().DB->Exec(Context::Background(), "ALTER TABLE syncapi_current_room_state RENAME TO away").ok());
  Answer failed = Sync("bob-token", "since=" + since);
  ASSERT_EQ(failed.status, 200);
  auto sinceToken = types::NewStreamTokenFromString(since);
  auto failedToken = types::NewStreamTokenFromString(failed.Str("next_batch"));
  // The answer is still 200, but the room position does not advance. Had it moved, the client
  // would go on past a message it was not given.
  EXPECT_EQ(failedToken->PDUPosition, sinceToken->PDUPosition);
  ASSERT_TRUE(db().DB->Exec(Context::Background(), "ALTER TABLE away RENAME TO syncapi_current_room_state").ok());
  Answer retried = Sync("bob-token", "since=" + failed.Str("next_batch"));
  EXPECT_THAT(retried.IDs(timeline()), ElementsAre(msg->EventID()));
}

TEST_F(SyncAPITest, InvitesAndRetiredInvites) {
  MakeRoom();
  std::string since = NextBatch("bob-token");
  // The invite is built by hand because it needs the unsigned data, which carries one state event
  // describing the room.
  auto invite = h->events.Make(
      {.RoomID = kRoom,
       .Type = "m.room.member",
       .StateKey = "@bob:test",
       .Content = bj::object{{"membership", "invite"}},
       .Sender = "@alice:test",
       .Prevs = {last},
       .Unsigned = bj::parse(
           R"({"invite_room_state":[{"type":"m.room.name","state_key":"","content":{"name":"R"},"sender":"@alice:test"}]})")});
  auto waiting = SyncLater("bob-token", since);
  rsapi::OutputEvent out;
  out.Type = rsapi::OutputTypeNewInviteEvent;
  out.NewInviteEvent = rsapi::OutputNewInviteEvent{"6", invite};
  Publish(out);
  Answer a = waiting.get();
  const bj::value* inviteState = a.At("rooms.invite." + json::EscapeKey(kRoom) + ".invite_state.events");
  ASSERT_TRUE(inviteState) << bj::serialize(a.json);
  // One more than the single event in invite_room_state.
  EXPECT_EQ(inviteState->as_array().size(), 2u);

  rsapi::OutputEvent retire;
  retire.Type = rsapi::OutputTypeRetireInviteEvent;
  retire.RetireInviteEvent = rsapi::OutputRetireInviteEvent{invite->EventID(), "@bob:test", "$by", "leave"};
  // The client knows the invite from the first answer. Retiring it must show up as a leave, or the
  // invite would stay open there.
  Publish(retire);
  Answer b = Sync("bob-token", "since=" + a.Str("next_batch"));
  const std::string left = "rooms.leave." + json::EscapeKey(kRoom) + ".timeline.events";
  ASSERT_TRUE(b.At(left)) << bj::serialize(b.json);
  const bj::value& leave = b.At(left)->as_array()[0];
  EXPECT_EQ(leave.at("content"), bj::parse(R"({"membership":"leave"})"));
  auto to = types::NewStreamTokenFromString(b.Str("next_batch"));
  // No real leave event exists for bob, so the ID is derived: a hash over the room ID followed by
  // the invite position. At position 2 the input is "!room:test2". The same position gives the
  // same ID, so repeating the request yields the same event.
  EXPECT_EQ(leave.at("event_id"), bj::value("$" + crypto::Base64URLEncodeUnpadded(crypto::SHA256(
                                                      std::string(kRoom) + std::to_string(to->InvitePosition)))));
}

TEST_F(SyncAPITest, TypingNotices) {
  MakeRoom({"@bob:test"});
  std::string since = NextBatch("bob-token");
  auto waiting = SyncLater("bob-token", since);
  eduserver::api::OutputTypingEvent ote;
  ote.Event = {"m.typing", kRoom, "@alice:test", true};
  // The expiry is taken from the test's clock, not the real one, so it is reached when Advance
  // moves that clock by 31 seconds, past the 30 set here.
  ote.ExpireTime = timers->Now() + std::chrono::seconds(30);
  SendEDU(eduserver::api::kOutputTypingEventTopic, kRoom, ote.ToJSON());
  Answer a = waiting.get();
  const std::string eph = "rooms.join." + json::EscapeKey(kRoom) + ".ephemeral.events";
  ASSERT_TRUE(a.At(eph)) << bj::serialize(a.json);
  EXPECT_EQ(a.At(eph)->as_array()[0], bj::parse(R"({"content":{"user_ids":["@alice:test"]},"type":"m.typing"})"));
  // The expiry wakes the room again, now with nobody typing.
  auto expiry = SyncLater("bob-token", a.Str("next_batch"));
  timers->Advance(std::chrono::seconds(31));
  Answer b = expiry.get();
  // The notice comes with an empty list rather than not at all: the client needs it to clear the
  // name shown before.
  EXPECT_EQ(b.At(eph)->as_array()[0].at("content").at("user_ids").as_array().size(), 0u);
  // Someone not in the room sees no typing there.
  EXPECT_FALSE(Sync("carol-token").At(eph));
}

TEST_F(SyncAPITest, Receipts) {
  MakeRoom({"@bob:test"});
  auto msg = Message("read me");
  std::string since = NextBatch("bob-token");
  for (const char* user : {"@alice:test", "@bob:test"}) {
    SendEDU(eduserver::api::kOutputReceiptEventTopic, std::string(kRoom) + ":" + user,
            eduserver::api::OutputReceiptEvent{user, kRoom, msg->EventID(), "m.read", 1234}.ToJSON());
  }
  // A receipt in a room bob is not in; it moves the receipt stream but must not add that room to
  // his answer.
  SendEDU(eduserver::api::kOutputReceiptEventTopic, "!other:test:@x",
          eduserver::api::OutputReceiptEvent{"@x:test", "!other:test", "$o", "m.read", 1}.ToJSON());
  Answer a = Sync("bob-token", "since=" + since);
  const bj::value* eph = a.At("rooms.join." + json::EscapeKey(kRoom) + ".ephemeral.events");
  ASSERT_TRUE(eph) << bj::serialize(a.json);
  // Receipts of a room are gathered in one m.receipt event: the message ID leads to m.read, which
  // holds an entry for each of the two readers.
  ASSERT_EQ(eph->as_array().size(), 1u);
  const bj::value& receipt = eph->as_array()[0];
  EXPECT_EQ(receipt.at("type"), "m.receipt");
  EXPECT_EQ(receipt.at("content").at(msg->EventID()).at("m.read").as_object().size(), 2u);
  EXPECT_FALSE(a.At("rooms.join")->as_object().contains("!other:test"));
}

TEST_F(SyncAPITest, SendToDevice) {
  std::string since = NextBatch("bob-token");
  auto waiting = SyncLater("bob-token", since);
  auto send = [&](const std::string& user, const std::string& device, int n) {
    eduserver::api::OutputSendToDeviceEvent m{
        user, device, {"@alice:test", "m.room_key", json::RawJSON("{\"n\":" + std::to_string(n) + "}")}};
    SendEDU(eduserver::api::kOutputSendToDeviceEventTopic, user, m.ToJSON());
  };
  send("@bob:test", "BOB", 1);
  Answer a = waiting.get();
  ASSERT_EQ(a.At("to_device.events")->as_array().size(), 1u);
  send("@bob:test", "BOB", 2);
  send("@bob:remote", "X", 3);  // another server's user: not stored
  Answer b = Sync("bob-token", "since=" + a.Str("next_batch"));
  ASSERT_EQ(b.At("to_device.events")->as_array().size(), 1u);
  EXPECT_EQ(b.At("to_device.events")->as_array()[0].at("content").at("n"), 2);
  // Coming back with that position acknowledges the messages before it.
  send("@bob:test", "BOB", 4);
  Answer c = Sync("bob-token", "since=" + b.Str("next_batch"));
  EXPECT_EQ(c.At("to_device.events")->as_array()[0].at("content").at("n"), 4);
  auto* sd = db().SendToDevice.get();
  auto rest = sd->SelectSendToDeviceMessages(Context::Background(), nullptr, "@bob:test", "BOB", 0, 1000);
  // Bob was sent 1, 2 and 4, and each reached him, yet two are still stored. Delivery alone does
  // not delete a message; that waits for a later position from the device.
  EXPECT_EQ(rest->second.size(), 2u);
  // Starts at -1 so that a count that was not read cannot be mistaken for zero rows.
  int64_t remote = -1;
  ASSERT_FALSE(
      db().DB
          ->QueryRow(Context::Background(), "SELECT COUNT(*) FROM syncapi_send_to_device WHERE user_id = '@bob:remote'")
          .Scan(remote));
  EXPECT_EQ(remote, 0);
}

TEST_F(SyncAPITest, AccountData) {
  MakeRoom({"@bob:test"});
  // The content is held by the fake user API. The message that announces a change carries just the
  // room and the type, as below, so the content in an answer has to come from here.
  users.SetAccountData("@bob:test", "", "m.push_rules", R"({"global":{}})");
  users.SetAccountData("@bob:test", kRoom, "m.tag", R"({"tags":{"u.work":{}}})");
  users.SetAccountData("@bob:test", "!notjoined:test", "m.tag", R"({"tags":{}})");
  Answer complete = Sync("bob-token");
  EXPECT_EQ(complete.At("account_data.events")->as_array()[0].at("type"), "m.push_rules");
  EXPECT_EQ(complete.At("rooms.join." + json::EscapeKey(kRoom) + ".account_data.events")->as_array().size(), 1u);
  // Data for a room bob has not joined must not create an entry for that room.
  EXPECT_FALSE(complete.At("rooms.join")->as_object().contains("!notjoined:test"));

  auto waiting = SyncLater("bob-token", complete.Str("next_batch"));
  SendEDU("OutputClientData", "@bob:test", bj::object{{"room_id", ""}, {"type", "m.push_rules"}});
  Answer a = waiting.get();
  EXPECT_EQ(a.At("account_data.events")->as_array()[0].at("content"), bj::parse(R"({"global":{}})"));
  SendEDU("OutputClientData", "@bob:test", bj::object{{"room_id", "!notjoined:test"}, {"type", "m.tag"}});
  Answer b = Sync("bob-token", "since=" + a.Str("next_batch"));
  EXPECT_FALSE(b.At("rooms.join")->as_object().contains("!notjoined:test"));
  // A message that cannot be read is skipped.
  SendEDU("OutputClientData", "@bob:test", bj::value("not an object"));
}

class RetryingSyncAPITest : public SyncAPITest {
 protected:
  // Allows three attempts and repairs the store between the first and the second. BeforeRetry gets
  // the number of the attempt about to start, so 2 means that one has failed and the rename makes
  // the next succeed.
  consumers::RetryPolicy Retry() override {
    consumers::RetryPolicy p = consumers::StoreRetryPolicy(3, std::chrono::milliseconds(0));
    p.BeforeRetry = [this](const Error&, int attempt) {
      if (attempt == 2) (void)db().DB->Exec(Context::Background(), "ALTER TABLE away RENAME TO syncapi_send_to_device");
    };
    return p;
  }
};

TEST_F(RetryingSyncAPITest, AToDeviceMessageOutlivesABusyDatabase) {
  // The position must be fetched before the table is renamed, as the sync would read from it.
  std::string since = NextBatch("bob-token");
  ASSERT_TRUE(db().DB->Exec(Context::Background(), "ALTER TABLE syncapi_send_to_device RENAME TO away").ok());
  eduserver::api::OutputSendToDeviceEvent m{"@bob:test", "BOB", {"@alice:test", "m.room_key", json::RawJSON("{}")}};
  // The first write fails on the missing table and the second works. That the message arrives
  // shows that the consumer did not give up or skip it.
  SendEDU(eduserver::api::kOutputSendToDeviceEventTopic, "@bob:test", m.ToJSON());
  Answer a = Sync("bob-token", "since=" + since);
  EXPECT_EQ(a.At("to_device.events")->as_array().size(), 1u) << bj::serialize(a.json);
}

TEST(RetryTest, RetriesUntilItWorksOrGivesUp) {
  int calls = 0;
  std::vector<int> before;
  consumers::ConsumerDeps d;
  d.Retry = consumers::StoreRetryPolicy(4, std::chrono::milliseconds(0));
  d.Retry.BeforeRetry = [&](const Error&, int a) { before.push_back(a); };
  // Fails on calls 1 and 2 and works on 3, so one of the four permitted attempts is left unused.
  Error err = consumers::WithRetry(d, [&]() -> Error { return ++calls < 3 ? NewError("busy") : Error(); });
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 3);
  // The hook runs ahead of attempts 2 and 3, and not ahead of the first.
  EXPECT_THAT(before, ElementsAre(2, 3));
  calls = 0;
  // The same helper takes a function that returns a Result. With every attempt failing it stops
  // after the fourth and hands back the error.
  auto r = consumers::WithRetry(d, [&]() -> Result<int> {
    ++calls;
    return NewError("down");
  });
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(calls, 4);
}

}  // namespace
}  // namespace korvalin::syncapi
