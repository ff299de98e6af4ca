// What a received PDU needs before the room server can take it: its
// missing auth events, the events before it after a gap, and the state
// before those, fetched from remote servers that sign with their own keys.

#include <gtest/gtest.h>

#include <thread>

#include "federationapi/routing/fakeroomserver_test.h"
#include "federationapi/routing/fixture_test.h"
#include "federationapi/routing/send.h"
#include "hollowmere/auth.h"
#include "internal/log.h"

namespace korvalin::federationapi::testing {
namespace {

constexpr const char* kRemote = "remote.test";  // sends the transactions
constexpr const char* kOther = "other.test";    // made the room and its events

using hollowmere::EventsJSON;
std::vector<std::string> IDs(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.EventID());
  return out;
}
std::vector<std::string> InputIDs(const std::vector<rsapi::InputRoomEvent>& inputs) {
  std::vector<std::string> out;
  for (const auto& in : inputs) out.push_back(in.Event->EventRef().EventID());
  return out;
}

// A room made by kOther with 14 members besides its creator (18 state
// events), which a transaction from kRemote continues.
struct RecoveryTest : ::testing::Test {
  RemoteServer remote{kRemote};
  RemoteServer other{kOther};
  FakeRoomserver rs;
  LocalServer local;
  RoomBuilder room{"!room:other.test"};
  const std::string creator = "@creator:other.test";

  void SetUp() override {
    local.AddRemote(remote);
    local.AddRemote(other);
    room.Create(other.Key, creator);
    for (int i = 0; i < 14; i++) {
      std::string m = "@m" + std::to_string(i) + ":other.test";
      room.Next(other.Key, m, "m.room.member", m, json::object{{"membership", "join"}});
    }
    rs.rooms[room.RoomID];
    local.Start(&rs);
  }

  // This server holds the room's events up to and including index last,
  // with the state after each.
  void HoldUpTo(size_t last) {
    for (size_t i = 0; i <= last; i++) {
      rs.Hold(room.Events[i]);
      rs.stateAfter[room.Events[i].EventID()] = room.StateBefore(i + 1);
    }
    rs.rooms[room.RoomID].latest = {room.Events[last].EventReference()};
  }
  Event Message(const std::string& body, std::optional<std::vector<Event>> prev = std::nullopt) {
    return room.Next(other.Key, creator, "m.room.message", std::nullopt, json::object{{"body", body}}, prev);
  }
  Answer Send(const Event& e) {
    return local.Do(remote.Signed("PUT", "/_matrix/federation/v1/send/t", json::object{{"pdus", EventsJSON({e})}}));
  }
  // The error of the PDU's result, "" for {}.
  static std::string Result(const Answer& a, const Event& e) {
    const json::value* r = a.body.as_object().at("pdus").as_object().if_contains(e.EventID());
    if (!r) return "<absent>";
    const json::value* err = r->as_object().if_contains("error");
    return err ? std::string(err->as_string()) : "";
  }
  // A transaction from kRemote, to call its operations directly.
  std::shared_ptr<routing::txnReq> Transaction(routing::txnFederationClient* client,
                                               transactions::MutexByRoom* roomsMu) {
    auto t = std::make_shared<routing::txnReq>();
    t->Transaction.Origin = kRemote;
    t->Transaction.Destination = kLocalName;
    t->rsAPI = &rs;
    t->keys = local.keyRing.get();
    t->federation = client;
    t->roomsMu = roomsMu;
    return t;
  }
  void ServeMissingEvents(const std::vector<Event>& events) {
    remote.On("/_matrix/federation/v1/get_missing_events/", [events](const http::Request&) {
      return RemoteServer::JSONAnswer(200, json::object{{"events", EventsJSON(events)}});
    });
  }
  void ServeStateIDs(const std::vector<Event>& state, const std::vector<Event>& auth = {}) {
    json::array pdus, chain;
    for (const auto& e : state) pdus.emplace_back(e.EventID());
    for (const auto& e : auth) chain.emplace_back(e.EventID());
    remote.On("/_matrix/federation/v1/state_ids/", [pdus, chain](const http::Request&) {
      return RemoteServer::JSONAnswer(200, json::object{{"pdu_ids", pdus}, {"auth_chain_ids", chain}});
    });
  }
};

TEST_F(RecoveryTest, MissingAuthEventsComeFromTheOriginThenTheEventsServer) {
  // The power levels are the one auth event this server lacks.
  const Event powerLevels = room.Events[2];
  HoldUpTo(room.Events.size() - 1);
  {
    std::lock_guard<std::mutex> g(rs.mu);
    rs.events.erase(powerLevels.EventID());
  }
  auto answerWith = [](json::value pdu) {
    return [pdu](const http::Request&) {
      return RemoteServer::JSONAnswer(
          200, json::object{{"origin", kRemote}, {"origin_server_ts", 1}, {"pdus", json::array{pdu}}});
    };
  };
  // The power levels under their own ID with a signature that is not the
  // event's server's.
  json::object forgedPL = json::parse(powerLevels.JSON()).as_object();
  forgedPL["signatures"] = json::object{{kOther, json::object{{"ed25519:test", "AAAA"}}}};
  const std::string plPath = "/_matrix/federation/v1/event/" + http::PathEscape(powerLevels.EventID());

  struct Case {
    std::string name;
    std::function<void(RemoteServer& origin, RemoteServer& eventServer)> script;
    std::string fetchedFrom;  // "" when no server gave it
  } cases[] = {
      {"the origin has it", [&](RemoteServer& o, RemoteServer&) { o.Know({powerLevels}); }, kRemote},
      {"only the event's server has it", [&](RemoteServer&, RemoteServer& s) { s.Know({powerLevels}); }, kOther},
      {"the origin answers no event",
       [&](RemoteServer& o, RemoteServer& s) {
         o.On(plPath, [](const http::Request&) {
           return RemoteServer::JSONAnswer(200, json::object{{"origin", kRemote}, {"pdus", json::array{}}});
         });
         s.Know({powerLevels});
       },
       kOther},
      {"the origin's copy is not signed by its server",
       [&](RemoteServer& o, RemoteServer& s) {
         o.On(plPath, answerWith(forgedPL));
         s.Know({powerLevels});
       },
       kOther},
      {"the origin answers with another event",
       [&](RemoteServer& o, RemoteServer& s) {
         o.On(plPath, answerWith(json::parse(room.Events[3].JSON())));
         s.Know({powerLevels});
       },
       kOther},
      {"nobody has it", [](RemoteServer&, RemoteServer&) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteServer origin{kRemote}, eventServer{kOther};
    origin.Key = remote.Key;
    eventServer.Key = other.Key;
    LocalServer here;
    here.AddRemote(origin);
    here.AddRemote(eventServer);
    FakeRoomserver fresh;
    fresh.CopyFrom(rs);
    here.Start(&fresh);
    c.script(origin, eventServer);

    Event e = room.Next(other.Key, creator, "m.room.message", std::nullopt, json::object{{"body", c.name}},
                        std::nullopt, false);
    Answer a = here.Do(origin.Signed("PUT", "/_matrix/federation/v1/send/t", json::object{{"pdus", EventsJSON({e})}}));
    ASSERT_EQ(a.status, 200) << a.raw;
    auto inputs = fresh.Inputs();
    if (c.fetchedFrom.empty()) {
      EXPECT_EQ(Result(a, e), "t.retrieveMissingAuthEvents: Event refers to 1 auth_events which we failed to fetch");
      EXPECT_TRUE(inputs.empty());
      continue;
    }
    EXPECT_EQ(Result(a, e), "");
    // The auth event is stored as an outlier before the event itself.
    ASSERT_EQ(InputIDs(inputs), (std::vector<std::string>{powerLevels.EventID(), e.EventID()}));
    EXPECT_EQ(inputs[0].Kind, rsapi::KindOutlier);
    EXPECT_EQ(inputs[1].Kind, rsapi::KindNew);
    RemoteServer& source = c.fetchedFrom == kRemote ? origin : eventServer;
    EXPECT_EQ(source.Count(plPath), 1);
  }
}

TEST_F(RecoveryTest, AFetchedEventWithANegativeDepthIsNotTaken) {
  HoldUpTo(room.Events.size() - 1);
  // New power levels, signed by their server but with a negative depth,
  // are the auth event this server lacks.
  Event deep = room.Next(other.Key, creator, "m.room.power_levels", "", json::object{{"users", {{creator, 100}}}},
                         std::nullopt, true, -1);
  remote.Know({deep});
  other.Know({deep});
  Event e = Message("after");
  Answer a = Send(e);
  EXPECT_EQ(Result(a, e), "t.retrieveMissingAuthEvents: Event refers to 1 auth_events which we failed to fetch");
  EXPECT_TRUE(rs.Inputs().empty());
}

TEST_F(RecoveryTest, AuthEventsAreFetchedOnceAndEachMissingOneCounts) {
  HoldUpTo(room.Events.size() - 1);
  const Event create = room.Events[0], join = room.Events[1], pl = room.Events[2], jr = room.Events[3];
  // The event lists the power levels twice and names the join rules too;
  // this server holds only the create event (and the state after the join
  // rules, the event's prev).
  {
    std::lock_guard<std::mutex> g(rs.mu);
    rs.events = {{create.EventID(), create.Headered("6")}};
    rs.haveState = {room.Events.back().EventID()};
  }
  auto e = korvalin::testing::TryBuildEvent(
      {.RoomID = room.RoomID,
       .Type = "m.room.message",
       .Content = json::object{{"body", "x"}},
       .Sender = creator,
       .PrevEvents = json::array{room.Events.back().EventID()},
       .AuthEvents = json::array{create.EventID(), pl.EventID(), pl.EventID(), join.EventID(), jr.EventID()},
       .Depth = room.Events.back().Depth() + 1,
       .Time = std::chrono::system_clock::now(),
       .Origin = kOther,
       .KeyID = other.Key.ID,
       .PrivateKey = other.Key.Pair.private_key});
  ASSERT_TRUE(e.ok());

  // Only the join rules can be had.
  remote.Know({jr});
  Answer a = Send(*e);
  EXPECT_EQ(Result(a, *e), "t.retrieveMissingAuthEvents: Event refers to 2 auth_events which we failed to fetch");
  EXPECT_EQ(InputIDs(rs.Inputs()), (std::vector<std::string>{jr.EventID()}));
  EXPECT_EQ(rs.Inputs().front().Kind, rsapi::KindOutlier);
  // The twice-listed auth event was asked for once of each server.
  EXPECT_EQ(remote.Count("/_matrix/federation/v1/event/" + http::PathEscape(pl.EventID())), 1);
  EXPECT_EQ(other.Count("/_matrix/federation/v1/event/" + http::PathEscape(pl.EventID())), 1);
}

// A federation client whose every call fails with the context's deadline,
// counting the calls.
class DeadlineClient final : public routing::txnFederationClient {
 public:
  Result<hollowmere::Transaction> GetEvent(Context, const hollowmere::ServerName&, const std::string&) override {
    calls++;
    return Errorf("GET matrix://x/…: {}", ErrDeadlineExceeded);
  }
  Result<hollowmere::RespMissingEvents> LookupMissingEvents(Context, const hollowmere::ServerName&, const std::string&,
                                                            const hollowmere::MissingEvents&,
                                                            const hollowmere::RoomVersion&) override {
    calls++;
    return Errorf("POST matrix://x/…: {}", ErrDeadlineExceeded);
  }
  Result<hollowmere::RespState> LookupState(Context, const hollowmere::ServerName&, const std::string&,
                                            const std::string&, const hollowmere::RoomVersion&) override {
    calls++;
    return ErrDeadlineExceeded;
  }
  Result<hollowmere::RespStateIDs> LookupStateIDs(Context, const hollowmere::ServerName&, const std::string&,
                                                  const std::string&) override {
    calls++;
    return ErrDeadlineExceeded;
  }
  int calls = 0;
};

TEST_F(RecoveryTest, ADeadlineStopsTheWholePDU) {
  HoldUpTo(room.Events.size() - 1);
  Event gapped = Message("after a gap", std::vector<Event>{Message("unseen")});
  {
    std::lock_guard<std::mutex> g(rs.mu);
    rs.events.erase(room.Events[2].EventID());  // one auth event missing too
  }
  for (bool missingAuth : {true, false}) {
    SCOPED_TRACE(missingAuth ? "missing auth events" : "missing prev events");
    if (!missingAuth) rs.Hold(room.Events[2]);
    DeadlineClient client;
    transactions::MutexByRoom roomsMu;
    auto t = Transaction(&client, &roomsMu);
    std::string work;
    Error err = t->processEvent(kCtx, gapped, &work);
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Message();
    // Two servers could be asked (the origin and the event's server):
    // after the deadline nobody else is.
    EXPECT_EQ(client.calls, 1);
    if (missingAuth) {
      EXPECT_EQ(err.Message().rfind("t.retrieveMissingAuthEvents: ", 0), 0u) << err.Message();
      EXPECT_EQ(work, "missing_auth_events");
    } else {
      EXPECT_TRUE(As<routing::missingPrevEventsError>(err)) << err.Message();
      EXPECT_EQ(work, "missing_prev_events");
    }
  }
  EXPECT_TRUE(rs.Inputs().empty());
}

// A server that takes the fetch of what its PDU lacks and never answers
// holds up its room only for the fetch budget: a valid PDU of the same
// room from another server is stored right after.
TEST_F(RecoveryTest, ASilentServerHoldsItsRoomOnlyForTheFetchBudget) {
  HoldUpTo(room.Events.size() - 1);
  const Event front = room.Events.back();
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, released = false, answered = false;
  remote.On("/_matrix/federation/v1/get_missing_events/", [&](const http::Request& req) {
    std::unique_lock<std::mutex> lock(mu);
    asked = true;
    cv.notify_all();
    req.ctx.Wait(lock, cv, [&] { return released; });
    answered = true;
    cv.notify_all();
    return RemoteServer::JSONAnswer(500, json::object{{"errcode", "M_UNKNOWN"}, {"error", "late"}});
  });
  LocalServer here;
  here.cfg.FederationAPI.FetchBudget = std::chrono::seconds(1);
  here.AddRemote(remote);
  here.AddRemote(other);
  here.Start(&rs);

  Event gapped = Message("after a gap", std::vector<Event>{Message("unseen")});
  Answer stalled;
  std::thread t1([&] {
    stalled =
        here.Do(remote.Signed("PUT", "/_matrix/federation/v1/send/t1", json::object{{"pdus", EventsJSON({gapped})}}));
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return asked; }));
  }
  Event valid = Message("from the room's own server", std::vector<Event>{front});
  Answer sent;
  std::thread t2([&] {
    sent = here.Do(other.Signed("PUT", "/_matrix/federation/v1/send/t2", json::object{{"pdus", EventsJSON({valid})}}));
  });
  // The budget and a few seconds more; without the budget the fetch would
  // hold the room for the PDU's whole 5-minute limit.
  EXPECT_TRUE(rs.WaitForInputs(1, std::chrono::seconds(6)));
  {
    // The silent server's handler uses this frame's lock and flags: it
    // must be done with them before the test ends.
    std::unique_lock<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return answered; }));
  }
  t1.join();
  t2.join();
  EXPECT_EQ(InputIDs(rs.Inputs()), (std::vector<std::string>{valid.EventID()}));
  EXPECT_EQ(Result(sent, valid), "");
  EXPECT_EQ(Result(stalled, gapped).rfind("unable to get prev_events for event", 0), 0u) << Result(stalled, gapped);
  EXPECT_NE(Result(stalled, gapped).find("context deadline exceeded"), std::string::npos) << Result(stalled, gapped);
}

TEST_F(RecoveryTest, MissingEventsAreAskedBetweenTheFrontAndThePDU) {
  HoldUpTo(room.Events.size() - 1);
  const Event front = room.Events.back();
  Event unseen = Message("unseen");
  Event e = Message("after a gap");

  std::vector<json::value> bodies;
  std::mutex mu;
  auto record = [&](RemoteServer& r, int status, json::value answer) {
    r.On("/_matrix/federation/v1/get_missing_events/", [&, status, answer](const http::Request& req) {
      std::lock_guard<std::mutex> g(mu);
      bodies.push_back(json::parse(req.body));
      return RemoteServer::JSONAnswer(status, answer);
    });
  };
  // The origin's answer holds nothing before the PDU; the event's server
  // is not asked once one server answered.
  record(remote, 200, json::object{{"events", json::array{}}});
  record(other, 200, json::object{{"events", EventsJSON({unseen})}});
  Answer a = Send(e);
  EXPECT_EQ(Result(a, e), "unable to get prev_events for event \"" + e.EventID() +
                              "\": called /get_missing_events but server remote.test didn't return any "
                              "prev_events with IDs [" +
                              unseen.EventID() + "]");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], json::value(json::object{{"limit", 20},
                                                {"min_depth", 0},
                                                {"earliest_events", json::array{front.EventID().c_str()}},
                                                {"latest_events", json::array{e.EventID().c_str()}}}))
      << json::serialize(bodies[0]);

  // Neither server answers: both are asked, in order.
  bodies.clear();
  record(remote, 500, json::object{{"errcode", "M_UNKNOWN"}, {"error", "down"}});
  record(other, 502, json::object{{"errcode", "M_UNKNOWN"}, {"error", "down too"}});
  a = Send(e);
  EXPECT_EQ(Result(a, e).rfind("unable to get prev_events for event \"" + e.EventID() + "\": ", 0), 0u) << Result(a, e);
  EXPECT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(rs.Inputs().empty());
}

// The gap is one event whose prev this server holds with its state: that
// state is used as it is, with no lock and no resolution, and the PDU
// becomes the room's front.
TEST_F(RecoveryTest, AGapAfterAKnownEventUsesItsLocalState) {
  HoldUpTo(room.Events.size() - 1);
  const Event front = room.Events.back();
  Event unseen = Message("unseen");
  Event e = Message("after a gap");
  ServeMissingEvents({unseen});

  transactions::MutexByRoom roomsMu;
  roomsMu.Lock(room.RoomID);  // a lock the recovery must not need
  auto client = routing::FederationClientFor(local.client.get());
  auto t = Transaction(client.get(), &roomsMu);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::string work;
  std::thread run([&] {
    Error e2 = t->processEvent(kCtx, e, &work);
    std::lock_guard<std::mutex> g(mu);
    err = e2;
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
  }
  roomsMu.Unlock(room.RoomID);
  run.join();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(work, "missing_prev_events");
  EXPECT_EQ(remote.Count("/_matrix/federation/v1/state"), 0);

  auto inputs = rs.Inputs();
  ASSERT_EQ(InputIDs(inputs), (std::vector<std::string>{unseen.EventID(), e.EventID()}));
  EXPECT_EQ(inputs[0].Kind, rsapi::KindOld);
  EXPECT_TRUE(inputs[0].HasState);
  EXPECT_EQ(inputs[0].StateEventIDs, IDs(rs.stateAfter[front.EventID()]));
  EXPECT_EQ(inputs[1].Kind, rsapi::KindNew);
  EXPECT_FALSE(inputs[1].HasState);
}

TEST_F(RecoveryTest, ABackwardsExtremityWithoutPrevEvents) {
  // A room this server joined but of which it holds nothing yet.
  RoomBuilder fresh{"!fresh:other.test"};
  fresh.Create(other.Key, creator);
  Event e = fresh.Next(other.Key, creator, "m.room.message", std::nullopt, json::object{{"body", "x"}});
  rs.rooms[fresh.RoomID];
  // Its auth events are here as outliers, with no state.
  for (int i = 0; i < 3; i++) rs.Hold(fresh.Events[i], "6", false);
  // No prev events, and not a create event.
  Event orphan = korvalin::testing::BuildEvent({.RoomID = fresh.RoomID,
                                                .Type = "m.room.message",
                                                .Content = json::object{{"body", "orphan"}},
                                                .Sender = creator,
                                                .AuthEvents = json::array{fresh.Events[0].EventID()},
                                                .Time = std::chrono::system_clock::now(),
                                                .Origin = kOther,
                                                .KeyID = other.Key.ID,
                                                .PrivateKey = other.Key.Pair.private_key});
  Event afterOrphan = fresh.Next(other.Key, creator, "m.room.message", std::nullopt, json::object{{"body", "y"}},
                                 std::vector<Event>{orphan}, false);

  // The create event heads the gap: the room server takes it alone with an
  // empty state, then the rest at the front.
  ServeMissingEvents({fresh.Events.begin(), fresh.Events.end() - 1});
  Answer a = Send(e);
  EXPECT_EQ(Result(a, e), "");
  auto inputs = rs.Inputs();
  ASSERT_FALSE(inputs.empty());
  EXPECT_EQ(inputs[0].Event->EventRef().EventID(), fresh.Events[0].EventID());
  EXPECT_EQ(inputs[0].Kind, rsapi::KindOld);
  EXPECT_TRUE(inputs[0].HasState);
  EXPECT_TRUE(inputs[0].StateEventIDs.empty());
  std::vector<std::string> rest = InputIDs({inputs.begin() + 1, inputs.end()});
  std::vector<std::string> want = IDs({fresh.Events.begin() + 1, fresh.Events.end()});
  EXPECT_EQ(rest, want);
  for (size_t i = 1; i < inputs.size(); i++) EXPECT_EQ(inputs[i].Kind, rsapi::KindNew);

  ServeMissingEvents({orphan});
  a = Send(afterOrphan);
  EXPECT_EQ(Result(a, afterOrphan), "expected 0 states but got 0");
}

// The state before the gap comes from the origin by IDs: what this server
// holds is taken from it, the rest fetched one by one (at most 8 at once)
// or, when most of it is missing, asked for whole.
TEST_F(RecoveryTest, TheStateBeforeAGapComesFromTheOrigin) {
  // The 18 state events, those a message of the creator needs first.
  std::vector<Event> state = room.StateBefore(room.Events.size());
  ASSERT_EQ(state.size(), 18u);
  auto rank = [&](const Event& ev) {
    if (ev.Type() == "m.room.create") return 0;
    if (ev.Type() == "m.room.power_levels") return 1;
    if (ev.StateKeyEquals(creator)) return 2;
    return 3;
  };
  std::stable_sort(state.begin(), state.end(), [&](const Event& a, const Event& b) { return rank(a) < rank(b); });
  struct Case {
    std::string name;
    size_t wanted, held;  // IDs in the answer; of those, held here
    bool whole;           // fetched with /state
    int concurrent;       // single fetches in flight at once
  } cases[] = {
      {"18 wanted, 9 missing", 18, 9, false, 8}, {"17 wanted, 9 missing", 17, 8, true, 0},
      {"8 missing", 18, 10, false, 8},           {"3 missing", 18, 15, false, 3},
      {"none missing", 18, 18, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteServer origin{kRemote};
    origin.Key = remote.Key;
    LocalServer here;
    here.AddRemote(origin);
    here.AddRemote(other);
    FakeRoomserver rs2;
    rs2.rooms[room.RoomID];
    here.Start(&rs2);
    // This server holds the create event only as its front; the room's
    // state before the gap is unknown here.
    std::vector<Event> wanted(state.begin(), state.begin() + c.wanted);
    for (size_t i = 0; i < c.held; i++) rs2.Hold(wanted[i], "6", false);
    rs2.rooms[room.RoomID].latest = {room.Events[0].EventReference()};

    RoomBuilder r = room;
    Event before = r.Next(other.Key, creator, "m.room.message", std::nullopt, json::object{{"body", "before"}});
    Event unseen = r.Next(other.Key, creator, "m.room.message", std::nullopt, json::object{{"body", "unseen"}});
    Event e = r.Next(other.Key, creator, "m.room.message", std::nullopt, json::object{{"body", "pdu"}});
    origin.On("/_matrix/federation/v1/get_missing_events/", [unseen](const http::Request&) {
      return RemoteServer::JSONAnswer(200, json::object{{"events", EventsJSON({unseen})}});
    });
    json::array pdus;
    for (const auto& s : wanted) pdus.emplace_back(s.EventID());
    origin.On("/_matrix/federation/v1/state_ids/", [pdus](const http::Request&) {
      return RemoteServer::JSONAnswer(200, json::object{{"pdu_ids", pdus}, {"auth_chain_ids", json::array{}}});
    });
    RoomBuilder forAuth = room;
    std::vector<Event> chain = forAuth.AuthChain(wanted);
    origin.On("/_matrix/federation/v1/state/", [wanted, chain](const http::Request&) {
      return RemoteServer::JSONAnswer(200,
                                      json::object{{"pdus", EventsJSON(wanted)}, {"auth_chain", EventsJSON(chain)}});
    });
    origin.Know(state);
    origin.Know({before});
    if (c.concurrent > 0) origin.HoldEvents(c.concurrent);

    Answer a = here.Do(origin.Signed("PUT", "/_matrix/federation/v1/send/t", json::object{{"pdus", EventsJSON({e})}}));
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(Result(a, e), "");
    EXPECT_EQ(origin.Count("/_matrix/federation/v1/state/"), c.whole ? 1 : 0);
    // The missing state events, one request each, and the prev event.
    const int singles = c.whole ? 0 : static_cast<int>(c.wanted - c.held);
    EXPECT_EQ(origin.Count("/_matrix/federation/v1/event/"), singles + 1);
    if (c.concurrent > 0) EXPECT_EQ(origin.MaxConcurrentEvents(), c.concurrent);

    auto inputs = rs2.Inputs();
    ASSERT_GE(inputs.size(), 2u);
    const auto& extremity = inputs[inputs.size() - 2];
    EXPECT_EQ(extremity.Event->EventRef().EventID(), unseen.EventID());
    EXPECT_EQ(extremity.Kind, rsapi::KindOld);
    std::vector<std::string> stateIDs = extremity.StateEventIDs;
    std::sort(stateIDs.begin(), stateIDs.end());
    std::vector<std::string> want = IDs(wanted);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(stateIDs, want);
    // What was not held here goes in as outliers first.
    for (size_t i = 0; i + 2 < inputs.size(); i++) EXPECT_EQ(inputs[i].Kind, rsapi::KindOutlier);
    EXPECT_EQ(inputs.back().Event->EventRef().EventID(), e.EventID());
    EXPECT_EQ(inputs.back().Kind, rsapi::KindNew);
  }
}

TEST_F(RecoveryTest, StateThatCannotBeHadIsLeftOut) {
  const std::vector<Event> state = room.StateBefore(room.Events.size());
  for (const auto& s : state) rs.Hold(s, "6", false);
  rs.rooms[room.RoomID].latest = {room.Events[0].EventReference()};
  Event before = Message("before");
  Event unseen = Message("unseen");
  Event e = Message("pdu");
  ServeMissingEvents({unseen});
  // A member nobody can give, beside the state this server holds.
  RoomBuilder r = room;
  Event ghost = r.Next(other.Key, "@ghost:other.test", "m.room.member", "@ghost:other.test",
                       json::object{{"membership", "join"}});
  std::vector<Event> answer = state;
  answer.push_back(ghost);
  ServeStateIDs(answer);

  struct Case {
    std::string name;
    bool signedBefore;  // the prev event verifies
  } cases[] = {{"the prev event verifies", true}, {"the prev event does not verify", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoomserver rs2;
    rs2.CopyFrom(rs);
    LocalServer here;
    here.AddRemote(remote);
    here.AddRemote(other);
    here.Start(&rs2);
    if (c.signedBefore) {
      remote.Know({before});
    } else {
      // The prev event under its own ID with the content changed after
      // signing: it is left out of the state it would have been part of.
      remote.On("/_matrix/federation/v1/event/" + http::PathEscape(before.EventID()), [before](const http::Request&) {
        json::object o = json::parse(before.JSON()).as_object();
        o["signatures"] = json::object{{kOther, json::object{{"ed25519:test", "AAAA"}}}};
        return RemoteServer::JSONAnswer(200, json::object{{"origin", kRemote}, {"pdus", json::array{o}}});
      });
    }
    LogCapture logs;
    Answer a = here.Do(remote.Signed("PUT", "/_matrix/federation/v1/send/t", json::object{{"pdus", EventsJSON({e})}}));
    EXPECT_EQ(Result(a, e), "");
    EXPECT_TRUE(logs.Contains(Level::Warn, "Missing state event in createRespStateFromStateIDs: " + ghost.EventID()));
    auto inputs = rs2.Inputs();
    ASSERT_GE(inputs.size(), 2u);
    const auto& extremity = inputs[inputs.size() - 2];
    EXPECT_EQ(std::count(extremity.StateEventIDs.begin(), extremity.StateEventIDs.end(), ghost.EventID()), 0);
    EXPECT_EQ(extremity.StateEventIDs.size(), state.size());
  }
}

// Two prev events before the gap: their states are resolved together and
// the extremity must be allowed by the result.
TEST_F(RecoveryTest, SeveralStatesAreResolvedAndTheExtremityChecked) {
  HoldUpTo(room.Events.size() - 1);
  const Event front = room.Events.back();
  // A fork: one side known here, the other only to the origin.
  RoomBuilder side = room;
  Event sideEvent = side.Next(other.Key, creator, "m.room.topic", "", json::object{{"topic", "side"}});
  remote.Know({sideEvent});
  ServeStateIDs(room.StateBefore(room.Events.size()));

  struct Case {
    std::string name;
    std::string sender;
    std::string result;
  } cases[] = {
      {"allowed", creator, ""},
      {"a sender who is not in the room", "@stranger:other.test", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoomserver rs2;
    rs2.CopyFrom(rs);
    LocalServer here;
    here.AddRemote(remote);
    here.AddRemote(other);
    here.Start(&rs2);
    RoomBuilder r = room;
    Event merge = r.Next(other.Key, c.sender, "m.room.message", std::nullopt, json::object{{"body", "merge"}},
                         std::vector<Event>{front, sideEvent});
    Event e = r.Next(other.Key, creator, "m.room.message", std::nullopt, json::object{{"body", "pdu"}});
    remote.On("/_matrix/federation/v1/get_missing_events/", [merge](const http::Request&) {
      return RemoteServer::JSONAnswer(200, json::object{{"events", EventsJSON({merge})}});
    });
    Answer a = here.Do(remote.Signed("PUT", "/_matrix/federation/v1/send/t", json::object{{"pdus", EventsJSON({e})}}));
    // A refusal by the rules answers like success, and nothing is put in.
    EXPECT_EQ(Result(a, e), c.result);
    auto inputs = rs2.Inputs();
    if (c.sender != creator) {
      EXPECT_TRUE(inputs.empty()) << inputs.size();
      continue;
    }
    ASSERT_GE(inputs.size(), 2u);
    const auto& extremity = inputs[inputs.size() - 2];
    EXPECT_EQ(extremity.Event->EventRef().EventID(), merge.EventID());
    // The resolved state holds the side's topic.
    EXPECT_EQ(std::count(extremity.StateEventIDs.begin(), extremity.StateEventIDs.end(), sideEvent.EventID()), 1);
  }
}

TEST(TxnReqTest, CacheKeepsTheFirstCopyAndServersComeInOrder) {
  routing::txnReq t;
  t.Transaction.Origin = kRemote;
  TestServerKey k{kOther};
  RoomBuilder r{"!r:other.test"};
  r.Create(k, "@c:other.test");
  HeaderedEvent first = r.Events[0].Headered("6");
  HeaderedEvent second = r.Events[0].Redact().Headered("6");
  EXPECT_TRUE(t.cacheAndReturn(first).EventRef().SameAs(first.EventRef()));
  EXPECT_TRUE(t.cacheAndReturn(second).EventRef().SameAs(first.EventRef()));

  EXPECT_EQ(t.getServers(kCtx, r.RoomID, nullptr), (std::vector<std::string>{kRemote}));
  EXPECT_EQ(t.getServers(kCtx, r.RoomID, &r.Events[0]), (std::vector<std::string>{kRemote, kOther}));
  RoomBuilder own{"!r:remote.test"};
  TestServerKey rk{kRemote};
  own.Create(rk, "@c:remote.test");
  EXPECT_EQ(t.getServers(kCtx, own.RoomID, &own.Events[0]), (std::vector<std::string>{kRemote}));

  // checkAllowedByState refuses a state holding an event without a state
  // key before looking at the rules.
  Event msg = r.Next(k, "@c:other.test", "m.room.message", std::nullopt, json::object{{"body", "x"}});
  Error err = routing::checkAllowedByState(msg, {r.Events[0], msg});
  ASSERT_TRUE(err);
  EXPECT_FALSE(hollowmere::IsNotAllowed(err));
  EXPECT_TRUE(hollowmere::IsNotAllowed(routing::checkAllowedByState(msg, {r.Events[0]})));
}

}  // namespace
}  // namespace korvalin::federationapi::testing
