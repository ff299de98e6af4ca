// Inbound transactions: the body's limits and parsing, the result of each
// PDU, the per-room ordering of input, expiry of queued PDUs, and the
// EDUs.

#include "federationapi/routing/send.h"

#include <gtest/gtest.h>

#include <thread>

#include "federationapi/routing/fakeroomserver_test.h"
#include "federationapi/routing/fixture_test.h"
#include "internal/metrics/metrics.h"

namespace korvalin::federationapi::testing {
namespace {

// The room and user IDs below spell out this same name. Changing it here alone would make those
// users foreign to the sender and their EDUs would be dropped.
constexpr const char* kRemote = "remote.test";

// A remote server with a room it made, which this server holds up to its
// newest event.
struct SendTest : ::testing::Test {
  RemoteServer remote{kRemote};
  // Declared before `local`, which is given its address in SetUp; members are destroyed in reverse
  // order, so the fake outlives the server using it.
  FakeRoomserver rs;
  LocalServer local;
  RoomBuilder room{"!room:remote.test"};
  const std::string creator = "@creator:remote.test";

  // The room is created before AddRoom, which needs at least one event to find the newest.
  void SetUp() override {
    local.AddRemote(remote);
    room.Create(remote.Key, creator);
    AddRoom(room);
    local.Start(&rs);
  }
  // Makes the fake hold all the room's events and sets the last as its latest. The room must not
  // be empty, because back() is called on its events.
  void AddRoom(const RoomBuilder& r) {
    for (const auto& e : r.Events) rs.Hold(e);
    rs.rooms[r.RoomID].latest = {r.Events.back().EventReference()};
  }
  // A message on top of the room's newest event.
  Event Message(RoomBuilder& r, const std::string& body = "hi") {
    return r.Next(remote.Key, creator, "m.room.message", std::nullopt, json::object{{"body", body}});
  }
  // Signs as the remote server and returns once the request is answered, so a test that wants to
  // act meanwhile has to call it from a thread. Cancelling `ctx` stands for the client going away.
  Answer Send(const json::array& pdus, const json::array& edus = {}, const std::string& txn = "t1",
              Context ctx = kCtx) {
    http::Request req =
        remote.Signed("PUT", "/_matrix/federation/v1/send/" + txn, json::object{{"pdus", pdus}, {"edus", edus}});
    req.ctx = ctx;
    return local.Do(std::move(req));
  }
  // Turns the event's text back into a JSON value, so that it is embedded in the "pdus" list as an
  // object and not as a string.
  static json::value PDU(const Event& e) { return json::parse(e.JSON()); }
};

// The value of one series of the process's metrics; "0" when absent.
std::string Metric(const std::string& series) {
  // The registry is shared by the whole process and its counters carry over between tests, so
  // callers compare values before and after instead of expecting absolute numbers.
  std::string text = metrics::DefaultRegistry().Serialize();
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    // The last line may lack a newline; it then ends with the text.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    // The added space makes the match cover the full series name. Without it, a longer name that
    // starts with the same characters would match too.
    if (line.rfind(series + " ", 0) == 0) return std::string(line.substr(series.size() + 1));
    start = end + 1;
  }
  // Lets callers run std::stoi on a counter that has not been written yet.
  return "0";
}

// Probes both sides of each limit: 50 PDUs with 100 EDUs pass, while 51 or 101 fail the whole
// request. The malformed bodies separate M_NOT_JSON, for a body of the wrong shape, from
// M_BAD_JSON, for too many entries or a PDU with bad JSON.
TEST_F(SendTest, BodyLimitsAndParsing) {
  json::array fiftyPDUs, fiftyOnePDUs, hundredEDUs, hundredOneEDUs;
  // These PDUs have no room_id and therefore get no result, which is why the answer at the limits
  // is still an empty "pdus" object.
  for (int i = 0; i < 50; i++) fiftyPDUs.push_back(json::object{{"no_room", i}});
  fiftyOnePDUs = fiftyPDUs;
  fiftyOnePDUs.push_back(json::object{});
  for (int i = 0; i < 100; i++) hundredEDUs.push_back(json::object{{"edu_type", "x.unknown"}, {"content", {}}});
  hundredOneEDUs = hundredEDUs;
  hundredOneEDUs.push_back(json::object{{"edu_type", "x.unknown"}});
  // A float breaks the canonical JSON of room version 6.
  json::object floaty = PDU(Message(room)).as_object();
  // The rest of the event is an ordinary message in a room the server holds. One such PDU fails
  // the request as a whole with status 400, instead of getting an error entry of its own.
  floaty["content"] = json::object{{"n", 1.5}};

  struct Case {
    std::string name;
    json::value body;
    int status;
    std::string errcode, error;  // error: the start of the text
  } cases[] = {
      {"at the limits", json::object{{"pdus", fiftyPDUs}, {"edus", hundredEDUs}}, 200, "", ""},
      {"51 PDUs", json::object{{"pdus", fiftyOnePDUs}}, 400, "M_BAD_JSON", "max 50 pdus / 100 edus"},
      {"101 EDUs", json::object{{"edus", hundredOneEDUs}}, 400, "M_BAD_JSON", "max 50 pdus / 100 edus"},
      {"empty object", json::object{}, 200, "", ""},
      {"empty lists", json::object{{"pdus", json::array{}}, {"edus", json::array{}}}, 200, "", ""},
      {"not an object", json::array{1}, 400, "M_NOT_JSON", "The request body could not be decoded into valid JSON. "},
      {"pdus not a list", json::object{{"pdus", 5}}, 400, "M_NOT_JSON",
       "The request body could not be decoded into valid JSON. "},
      {"EDU type not a string", json::object{{"edus", json::array{json::object{{"edu_type", 5}}}}}, 400, "M_NOT_JSON",
       "The request body could not be decoded into valid JSON. "},
      {"bad JSON in a PDU", json::object{{"pdus", json::array{floaty}}}, 400, "M_BAD_JSON", "PDU contains bad JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Signed directly, not through Send, which would wrap everything in a well-formed object with
    // both lists and so could not produce these bodies.
    Answer a = local.Do(remote.Signed("PUT", "/_matrix/federation/v1/send/limits", c.body));
    EXPECT_EQ(a.status, c.status) << a.raw;
    if (c.status == 200) {
      EXPECT_EQ(a.raw, R"({"pdus":{}})");
    } else {
      EXPECT_EQ(a.Errcode(), c.errcode) << a.raw;
      // rfind with position 0 tests for a prefix, so the table need not spell out whatever follows
      // the fixed text.
      EXPECT_EQ(a.Error().rfind(c.error, 0), 0u) << a.raw;
    }
  }
  // Covers all the cases together: neither the accepted bodies nor the refused ones put anything
  // into the room server.
  EXPECT_TRUE(rs.Inputs().empty());
}

// Seven PDUs go in and five results come out: accepted, rejected, forged, banned and left. The
// event of the unknown room and the one without a room_id get no entry at all.
TEST_F(SendTest, EachPDUGetsItsResult) {
  // A room that bans the origin, one this server has left, one it never
  // heard of.
  RoomBuilder banned{"!banned:remote.test"}, left{"!left:remote.test"}, unknown{"!unknown:remote.test"};
  // All three rooms get their events, but `unknown` is deliberately not passed to AddRoom, so the
  // fake has no record of it.
  for (RoomBuilder* r : {&banned, &left, &unknown}) r->Create(remote.Key, creator);
  AddRoom(banned);
  AddRoom(left);
  rs.rooms[banned.RoomID].banned = {kRemote};
  // Makes processEvent stop at its joined-to-room query, which gives the "not found" error
  // expected below.
  rs.rooms[left.RoomID].joined = false;

  Event accepted = Message(room, "accepted");
  // Built on the accepted event, which precedes it in the same transaction, so it is expected to
  // take the direct path. The metric label work="direct" below depends on that.
  Event rejected = room.Next(remote.Key, creator, "m.room.message", std::nullopt, json::object{{"body", "no"}},
                             std::vector<Event>{accepted});
  // Makes the fake refuse this one event with the given text when it is put in.
  rs.refuse[rejected.EventID()] = "eventauth: not allowed";
  // Signed under the remote's name with a key that is not the remote's.
  TestServerKey impostor{kRemote};
  Event forged = room.Next(impostor, creator, "m.room.message", std::nullopt, json::object{{"body", "forged"}},
                           std::vector<Event>{accepted}, false);
  Event inBanned = Message(banned);
  Event inLeft = Message(left);
  Event inUnknown = Message(unknown);
  json::object noRoom = PDU(Message(room)).as_object();
  // The room ID is removed from the finished JSON, since the builder makes events that belong to
  // its room.
  noRoom.erase("room_id");

  // Read before sending, because the check at the end is on the increase.
  const std::string rejectedBefore =
      Metric(R"(korvalin_federationapi_process_event_count{outcome="rejected",work="direct"})");
  // The order in the list matters: the rejected event follows the one it builds on, and the list
  // of inputs below is compared in this order.
  Answer a =
      Send(json::array{PDU(accepted), PDU(rejected), PDU(forged), PDU(inBanned), PDU(inLeft), PDU(inUnknown), noRoom});
  ASSERT_EQ(a.status, 200) << a.raw;
  const json::object& results = a.body.at("pdus").as_object();
  EXPECT_EQ(results.size(), 5u) << a.raw;
  EXPECT_EQ(json::serialize(results.at(accepted.EventID())), "{}");
  // An event the rules refuse is answered like an accepted one.
  EXPECT_EQ(json::serialize(results.at(rejected.EventID())), "{}");
  // Checks just that there is an error text, without fixing its wording.
  EXPECT_NE(results.at(forged.EventID()).at("error").as_string(), "");
  EXPECT_EQ(results.at(inBanned.EventID()).at("error").as_string(), "Forbidden by server ACLs");
  EXPECT_EQ(results.at(inLeft.EventID()).at("error").as_string(), "room \"!left:remote.test\" not found");
  EXPECT_FALSE(results.contains(inUnknown.EventID()));

  // The refused event is in this list because the fake receives it before refusing. The forged,
  // banned and left-room events must be stopped earlier and so be absent.
  std::vector<std::string> put;
  for (const auto& in : rs.Inputs()) put.push_back(in.Event->EventRef().EventID());
  EXPECT_EQ(put, (std::vector<std::string>{accepted.EventID(), rejected.EventID()}));
  for (const auto& in : rs.Inputs()) EXPECT_EQ(in.Kind, rsapi::KindNew);
  EXPECT_EQ(std::stoi(Metric(R"(korvalin_federationapi_process_event_count{outcome="rejected",work="direct"})")),
            std::stoi(rejectedBefore) + 1);
}

TEST_F(SendTest, APDUWithANegativeDepthIsRefusedAndTheOthersGoOn) {
  // The last argument sets the depth of -1; the body and the signing key are ordinary, so the
  // depth is what the refusal turns on.
  Event deep = room.Next(remote.Key, creator, "m.room.message", std::nullopt, json::object{{"body", "deep"}},
                         std::nullopt, false, -1);
  Event next = Message(room, "next");
  Answer a = Send(json::array{PDU(deep), PDU(next)});
  ASSERT_EQ(a.status, 200) << a.raw;
  // Refused as it is read, like any event that does not parse.
  EXPECT_EQ(a.raw, R"({"pdus":{")" + next.EventID() + R"(":{}}})");
  // A single input shows that the refused PDU neither reached the room server nor kept the one
  // after it from doing so.
  ASSERT_EQ(rs.Inputs().size(), 1u);
  EXPECT_EQ(rs.Inputs()[0].Event->EventRef().EventID(), next.EventID());
}

// A typing EDU that tells the test, once it reaches the EDU server, that
// the PDUs of its transaction are queued.
json::array queuedMarker(const std::string& roomID) {
  // The user belongs to the sending server, because the notice must pass the origin check to
  // arrive. For the same reason the room passed in must not be one whose ACL bans that server.
  return json::array{json::object{
      {"edu_type", "m.typing"},
      {"content", json::object{{"room_id", roomID}, {"user_id", "@marker:remote.test"}, {"typing", true}}}}};
}

// One room's PDUs are put in one at a time, in the order they were queued,
// whichever transaction brought them.
TEST_F(SendTest, OneRoomAtATimeAcrossTransactions) {
  Event first = Message(room, "first");
  Event second = Message(room, "second");
  // Guards the two flags, which are touched by the thread running the input, the thread handling
  // the EDU and the test's own thread.
  std::mutex mu;
  std::condition_variable cv;
  bool firstStarted = false, secondQueued = false;
  rs.onInput = [&](const rsapi::InputRoomEventsRequest& req) {
    // Only the first event's input is held up. Letting the second wait as well would stall it for
    // no purpose.
    if (req.InputRoomEvents.front().Event->EventRef().EventID() != first.EventID()) return;
    // Hold the first input until the second transaction's PDU is queued
    // behind it: a second worker on the room would put it in meanwhile.
    std::unique_lock<std::mutex> lock(mu);
    firstStarted = true;
    cv.notify_all();
    // Waiting releases the mutex, so the typing hook can set the flag. The limit of 30 seconds
    // keeps a broken build from hanging; its outcome is not examined here, since the checks at the
    // end decide.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return secondQueued; });
  };
  std::thread t1([&] { Send(json::array{PDU(first)}, {}, "t1"); });
  {
    std::unique_lock<std::mutex> lock(mu);
    // The second transaction must not start until the first event is being put in, or the two
    // could be queued in either order.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return firstStarted; }));
  }
  // Installed before the second thread starts, so the marker cannot arrive unnoticed. The first
  // transaction carries no EDUs and cannot set it off.
  local.edu.onTyping = [&] {
    std::lock_guard<std::mutex> g(mu);
    secondQueued = true;
    cv.notify_all();
  };
  std::thread t2([&] { Send(json::array{PDU(second)}, queuedMarker(room.RoomID), "t2"); });
  t1.join();
  t2.join();
  EXPECT_FALSE(rs.overlapped);
  std::vector<std::string> put;
  for (const auto& in : rs.Inputs()) put.push_back(in.Event->EventRef().EventID());
  // Read after both joins, when both requests have been answered and no further input is expected.
  EXPECT_EQ(put, (std::vector<std::string>{first.EventID(), second.EventID()}));
}

// Different rooms are put in at the same time: the first room's input
// waits for the second's to start.
TEST_F(SendTest, RoomsRunInParallel) {
  RoomBuilder other{"!other:remote.test"};
  other.Create(remote.Key, creator);
  AddRoom(other);
  Event inRoom = Message(room), inOther = Message(other);
  std::mutex mu;
  std::condition_variable cv;
  bool otherStarted = false, sawOther = false;
  // Works whichever room starts first. If the other room is ahead, its flag is already set and the
  // wait ends at once. If rooms ran one after another with this one first, the wait would last 30
  // seconds and return false.
  rs.onInput = [&](const rsapi::InputRoomEventsRequest& req) {
    std::unique_lock<std::mutex> lock(mu);
    if (req.InputRoomEvents.front().Event->EventRef().RoomID() == other.RoomID) {
      otherStarted = true;
      cv.notify_all();
      return;
    }
    // With a predicate, wait_for returns the predicate's final value, so a timeout is recorded as
    // false.
    sawOther = cv.wait_for(lock, std::chrono::seconds(30), [&] { return otherStarted; });
  };
  Answer a = Send(json::array{PDU(inRoom), PDU(inOther)});
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(sawOther);
}

// A PDU still queued when its request ends is not processed; one already
// being processed completes.
TEST_F(SendTest, QueuedPDUsExpireWithTheirRequest) {
  // Both events belong to one room, so the second has to wait in the queue for as long as the
  // first is held in its input.
  Event running = Message(room, "running");
  Event queued = Message(room, "queued");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, started = false;
  rs.onInput = [&](const rsapi::InputRoomEventsRequest& req) {
    // The queued event must not reach this point at all; if it did, returning at once would let it
    // complete and the checks below would report it.
    if (req.InputRoomEvents.front().Event->EventRef().EventID() != running.EventID()) return;
    std::unique_lock<std::mutex> lock(mu);
    started = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
  };
  // Plain variables: lambdas below take them.
  auto cancellable1 = WithCancel(kCtx);
  // The pairs are taken apart by hand because C++17 does not let a lambda capture structured
  // bindings, and the thread bodies capture these contexts.
  auto cancellable2 = WithCancel(kCtx);
  Context ctx1 = cancellable1.first, ctx2 = cancellable2.first;
  CancelFunc cancel1 = cancellable1.second, cancel2 = cancellable2.second;
  Answer a1, a2;
  // The thread writes a1 by reference, so the test must not read it before the join. The same goes
  // for a2.
  std::thread t1([&] { a1 = Send(json::array{PDU(running)}, {}, "t1", ctx1); });
  {
    std::unique_lock<std::mutex> lock(mu);
    // From here on the first event is past the queue, which makes it the one that has to complete
    // despite the cancellation.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return started; }));
  }
  bool queuedUp = false;
  local.edu.onTyping = [&] {
    std::lock_guard<std::mutex> g(mu);
    queuedUp = true;
    cv.notify_all();
  };
  std::thread t2([&] { a2 = Send(json::array{PDU(queued)}, queuedMarker(room.RoomID), "t2", ctx2); });
  {
    std::unique_lock<std::mutex> lock(mu);
    // Proves that the second PDU is in the queue before anything is cancelled. Otherwise the
    // request could end before queueing it, and expiry in the queue would go untested.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return queuedUp; }));
  }
  // Taken while the second event is still stuck behind the first, so its expiry cannot have been
  // counted yet.
  const std::string expiredBefore = Metric(R"(korvalin_federationapi_recv_pdus{status="expired"})");
  // Both clients go away.
  cancel1();
  cancel2();
  {
    // The release comes after both cancellations on purpose. The other way round, the queued event
    // could be taken up while its context was still live, and it would be processed.
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  t1.join();
  t2.join();
  // The event whose input had begun is answered as accepted, although its request was cancelled in
  // the meantime.
  EXPECT_EQ(json::serialize(a1.body.at("pdus").at(running.EventID())), "{}");
  // The text speaks of a deadline although the context was cancelled; the expected wording is the
  // same for an expired PDU here.
  EXPECT_EQ(a2.body.at("pdus").at(queued.EventID()).at("error").as_string(), "context deadline exceeded");
  ASSERT_EQ(rs.Inputs().size(), 1u);
  EXPECT_EQ(rs.Inputs().front().Event->EventRef().EventID(), running.EventID());
  // The input ran under a context of its own, not the request's.
  EXPECT_FALSE(rs.inputContexts.front().Done());
  EXPECT_EQ(std::stoi(Metric(R"(korvalin_federationapi_recv_pdus{status="expired"})")), std::stoi(expiredBefore) + 1);
}

// Each case sends its EDUs in one transaction and inspects what the fake servers recorded. Cases
// that should pass something on sit beside ones that differ in a single respect, such as the
// user's server or the room's ACL.
TEST_F(SendTest, EDUsReachTheirComponents) {
  const std::string user = "@u:remote.test", other = "@o:elsewhere.test";
  // The EDU's own origin names a server that is not the sender. The cases still pass, which shows
  // that this field plays no part in the origin check.
  auto edu = [](const std::string& type, json::value content) {
    return json::object{{"edu_type", type}, {"origin", "ignored.test"}, {"content", std::move(content)}};
  };
  // Nests the users as room, then "m.read", then user, the shape parseReceipts walks.
  auto receipt = [](const std::string& roomID, json::object users) {
    return json::object{{roomID, json::object{{"m.read", std::move(users)}}}};
  };
  // The timestamp is fixed at 1234, and the receipt case below looks for that value.
  auto read = [](std::vector<std::string> ids) {
    json::array a;
    for (auto& id : ids) a.emplace_back(id);
    return json::object{{"data", json::object{{"ts", 1234}}}, {"event_ids", std::move(a)}};
  };
  RoomBuilder banned{"!banned:remote.test"};
  banned.Create(remote.Key, creator);
  AddRoom(banned);
  // The room is otherwise held like the first one, so the ban is what makes the notices and
  // receipts in it disappear.
  rs.rooms[banned.RoomID].banned = {kRemote};

  struct Case {
    std::string name;
    json::array edus;
    // ASSERT macros inside these lambdas leave just the lambda, so the loop goes on to the next
    // case after a failure.
    std::function<void(FakeEDUServer&, FakeKeyServer&)> check;
  } cases[] = {
      {"typing of the origin's user",
       {edu("m.typing", json::object{{"room_id", room.RoomID}, {"user_id", user}, {"typing", true}})},
       [&](FakeEDUServer& e, FakeKeyServer&) {
         ASSERT_EQ(e.typing.size(), 1u);
         EXPECT_EQ(e.typing[0].UserID, user);
         EXPECT_EQ(e.typing[0].RoomID, room.RoomID);
         EXPECT_TRUE(e.typing[0].Typing);
         // Fixes the value of kTypingTimeoutMS, which the EDU itself does not carry.
         EXPECT_EQ(e.typing[0].TimeoutMS, 30000);
       }},
      {"typing stopped",
       {edu("m.typing", json::object{{"room_id", room.RoomID}, {"user_id", user}, {"typing", false}})},
       [](FakeEDUServer& e, FakeKeyServer&) {
         // A stop notice has to be passed on like a start; dropping it would leave the user shown
         // as typing until the timeout.
         ASSERT_EQ(e.typing.size(), 1u);
         EXPECT_FALSE(e.typing[0].Typing);
       }},
      {"typing of another server's user",
       {edu("m.typing", json::object{{"room_id", room.RoomID}, {"user_id", other}, {"typing", true}})},
       [](FakeEDUServer& e, FakeKeyServer&) { EXPECT_TRUE(e.typing.empty()); }},
      {"typing in a room whose ACL bans the origin",
       {edu("m.typing", json::object{{"room_id", banned.RoomID}, {"user_id", user}, {"typing", true}})},
       [](FakeEDUServer& e, FakeKeyServer&) { EXPECT_TRUE(e.typing.empty()); }},
      {"a receipt of three events",
       {edu("m.receipt", receipt(room.RoomID, json::object{{user, read({"$a", "$b", "$c"})}}))},
       [&](FakeEDUServer& e, FakeKeyServer&) {
         // One receipt with three event IDs becomes three calls that share user, room, type and
         // time. Finding "$c" at index 2 confirms the order of the list.
         ASSERT_EQ(e.receipts.size(), 3u);
         for (const auto& r : e.receipts) {
           EXPECT_EQ(r.Type, "m.read");
           EXPECT_EQ(r.Timestamp, 1234u);
           EXPECT_EQ(r.UserID, user);
           EXPECT_EQ(r.RoomID, room.RoomID);
         }
         EXPECT_EQ(e.receipts[2].EventID, "$c");
       }},
      {"receipts of users of two servers",
       {edu("m.receipt", receipt(room.RoomID, json::object{{user, read({"$a"})}, {other, read({"$b"})}}))},
       [&](FakeEDUServer& e, FakeKeyServer&) {
         // Both receipts are in the same room and EDU, so this shows that a foreign user costs
         // only that user's receipt.
         ASSERT_EQ(e.receipts.size(), 1u);
         EXPECT_EQ(e.receipts[0].UserID, user);
       }},
      {"receipt types other than m.read",
       {edu("m.receipt", json::object{{room.RoomID, json::object{{"m.hidden", json::object{{user, read({"$a"})}}}}}})},
       [](FakeEDUServer& e, FakeKeyServer&) { EXPECT_TRUE(e.receipts.empty()); }},
      {"receipts in a room whose ACL bans the origin",
       {edu("m.receipt", receipt(banned.RoomID, json::object{{user, read({"$a"})}}))},
       [](FakeEDUServer& e, FakeKeyServer&) { EXPECT_TRUE(e.receipts.empty()); }},
      {"to-device for two users with two devices each",
       {edu("m.direct_to_device",
            json::object{
                {"sender", user},
                {"type", "m.x"},
                {"message_id", "m1"},
                {"messages", json::object{{"@a:local.test", json::object{{"D1", {{"k", 1}}}, {"D2", {{"k", 2}}}}},
                                          {"@b:local.test", json::object{{"D3", {{"k", 3}}}, {"*", {{"k", 4}}}}}}}})},
       [&](FakeEDUServer& e, FakeKeyServer&) {
         // Two users with two devices each make four messages. The "*" entry counts as one of
         // them: it is passed on as a device ID and not expanded.
         ASSERT_EQ(e.toDevice.size(), 4u);
         for (const auto& m : e.toDevice) {
           EXPECT_EQ(m.SendToDeviceEvent.Sender, user);
           EXPECT_EQ(m.SendToDeviceEvent.Type, "m.x");
         }
         // Index 0 is expected to be device D1 of @a, so this check relies on users and devices
         // being visited in that order.
         EXPECT_EQ(e.toDevice[0].SendToDeviceEvent.Content.Text(), R"({"k":1})");
       }},
      {"to-device from another server's user",
       {edu("m.direct_to_device", json::object{{"sender", other},
                                               {"type", "m.x"},
                                               {"messages", json::object{{"@a:local.test", {{"D1", {{"k", 1}}}}}}}})},
       [](FakeEDUServer& e, FakeKeyServer&) { EXPECT_TRUE(e.toDevice.empty()); }},
      {"to-device for users of other servers",
       {edu("m.direct_to_device",
            json::object{{"sender", user},
                         {"type", "m.x"},
                         {"messages", json::object{{"@a:local.test", {{"D1", {{"k", 1}}}}},
                                                   {"@x:elsewhere.test", {{"D2", {{"k", 2}}}}}}}})},
       [](FakeEDUServer& e, FakeKeyServer&) {
         // The message for @x:elsewhere.test is dropped because that server is not the
         // transaction's destination, while the one beside it is delivered.
         ASSERT_EQ(e.toDevice.size(), 1u);
         EXPECT_EQ(e.toDevice[0].UserID, "@a:local.test");
       }},
      {"a device-list update of the origin's user",
       {edu("m.device_list_update",
            json::object{{"user_id", user}, {"device_id", "D"}, {"stream_id", 7}, {"prev_id", json::array{6}}})},
       [&](FakeEDUServer&, FakeKeyServer& k) {
         ASSERT_EQ(k.updates.size(), 1u);
         EXPECT_EQ(k.updates[0].UserID, user);
         // Checks that the stream ID comes through parsing unchanged.
         EXPECT_EQ(k.updates[0].StreamID, 7);
       }},
      {"a device-list update of another server's user",
       {edu("m.device_list_update", json::object{{"user_id", other}, {"device_id", "D"}, {"stream_id", 1}})},
       [](FakeEDUServer&, FakeKeyServer& k) { EXPECT_TRUE(k.updates.empty()); }},
      {"malformed contents drop only their EDU",
       {edu("m.typing", json::object{{"room_id", 5}}), edu("m.receipt", json::array{}),
        edu("m.direct_to_device", "nope"), edu("m.device_list_update", json::object{{"user_id", 1}}),
        edu("m.typing", json::object{{"room_id", room.RoomID}, {"user_id", user}, {"typing", true}})},
       [](FakeEDUServer& e, FakeKeyServer& k) {
         // The four malformed EDUs come first and fail to parse, so the one typing notice recorded
         // must be the fifth, which shows that the loop carried on past them.
         EXPECT_EQ(e.typing.size(), 1u);
         EXPECT_TRUE(e.receipts.empty());
         EXPECT_TRUE(e.toDevice.empty());
         EXPECT_TRUE(k.updates.empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes keep adding to their records, so these are emptied before each case for the counts
    // to apply to that case alone.
    local.edu.typing.clear();
    local.edu.receipts.clear();
    local.edu.toDevice.clear();
    local.keys.updates.clear();
    Answer a = Send({}, c.edus);
    EXPECT_EQ(a.status, 200) << a.raw;
    // Dropped and malformed EDUs give the same answer as delivered ones, so the sender cannot tell
    // them apart.
    EXPECT_EQ(a.raw, R"({"pdus":{}})");
    c.check(local.edu, local.keys);
  }
}

TEST_F(SendTest, EDUDeliveryDetails) {
  const std::string user = "@u:remote.test";
  // The second receipt input fails: the third is not made.
  local.edu.failReceiptAfter = 1;
  // All three IDs sit in one receipt, since processReceiptEvent gives up within a single user's
  // list; IDs spread over several users would still be tried.
  json::object data{{"data", json::object{{"ts", 5}}}, {"event_ids", json::array{"$a", "$b", "$c"}}};
  json::object content{{room.RoomID, json::object{{"m.read", json::object{{user, data}}}}}};
  Answer a = Send({}, json::array{json::object{{"edu_type", "m.receipt"}, {"content", content}}});
  EXPECT_EQ(a.status, 200);
  // "$a" is recorded, "$b" fails and "$c" is not attempted, leaving one receipt. The request is
  // still answered with 200.
  EXPECT_EQ(local.edu.receipts.size(), 1u);

  // A device-list update outlives the request that brought it; the
  // wake-up EDU is only counted.
  const std::string edusBefore = Metric("korvalin_federationapi_recv_edus");
  // Structured bindings will do here, as no lambda captures them.
  auto [ctx, cancel] = WithCancel(kCtx);
  a = Send({},
           json::array{json::object{{"edu_type", "m.device_list_update"},
                                    {"content", json::object{{"user_id", user}, {"device_id", "D"}, {"stream_id", 2}}}},
                       json::object{{"edu_type", "org.matrix.korvalin.wakeup"}, {"origin", kRemote}}},
           "t2", ctx);
  // Cancelled after the answer has come back. The context recorded by the key server must still be
  // open afterwards, which holds because processDeviceListUpdate passes it through WithoutCancel.
  cancel();
  ASSERT_EQ(local.keys.updateContexts.size(), 1u);
  EXPECT_FALSE(local.keys.updateContexts[0].Done());
  // Two EDUs were sent, and the wake-up counts although no branch handles its type, because the
  // counter is raised before the type is examined.
  EXPECT_EQ(std::stoi(Metric("korvalin_federationapi_recv_edus")), std::stoi(edusBefore) + 2);
}

}  // namespace
}  // namespace korvalin::federationapi::testing
