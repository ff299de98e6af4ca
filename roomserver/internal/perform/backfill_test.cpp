// Backfill: answering another server from the stored event graph, and
// fetching older events of a room from other servers, checking and storing
// them with their state.

#include "roomserver/internal/perform/backfill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "roomserver/internal/perform/backfill_fixture_test.h"

namespace korvalin::roomserver::perform::testing {
namespace {

using hollowmere::testing::BuildTestEvent;
using Strings = std::vector<std::string>;

// Runs a Backfiller as server "test" on the fixture's database, fake federation sender and key
// ring. The server named in the request selects the path: another server is answered from the
// store, "test" itself makes the backfiller fetch from other servers.
class BackfillTest : public BackfillFixture {
 protected:
  void SetUp() override {
    BackfillFixture::SetUp();
    backfiller_.ServerName = "test";
    // The backfiller gets plain pointers; the fixture owns these objects and has to keep them
    // alive through the test.
    backfiller_.DB = db_.get();
    backfiller_.FSAPI = &fs_;
    backfiller_.KeyRing = keyRing_.get();
  }

  // Folds the response into a result, so tests deal with either an error or the events, and checks
  // the room version on every event along the way.
  Result<std::vector<hollowmere::HeaderedEvent>> Backfill(const api::PerformBackfillRequest& req) {
    api::PerformBackfillResponse res;
    if (Error err = backfiller_.PerformBackfill(kCtx, req, res)) return err;
    for (const auto& ev : res.Events) EXPECT_EQ(ev.RoomVersion, kVersion);
    return res.Events;
  }
  static api::PerformBackfillRequest Request(const std::string& roomID, const std::string& server, const Strings& front,
                                             int64_t limit) {
    api::PerformBackfillRequest req;
    req.RoomID = roomID;
    req.ServerName = server;
    // The key is only a made-up successor. The expectations in the tests below rest on the listed
    // IDs, the points where the walk back begins.
    req.BackwardsExtremities = {{"$successor", front}};
    req.Limit = limit;
    return req;
  }

  Backfiller backfiller_;
};

// ---- Answering other servers ----

TEST_P(BackfillTest, WalksBackFromTheGivenEventsUpToTheLimit) {
  Room r = NewRoom("!r:test");
  // World-readable history lets "other", which has no user in the room, see what follows. The
  // limit and the walk can then be tested apart from membership.
  Add(r, "m.room.history_visibility", "", json::object{{"history_visibility", "world_readable"}}, "@alice:test");
  std::vector<hollowmere::Event> m;
  for (int i = 0; i < 4; ++i) m.push_back(Message(r));
  Commit(r);
  Room elsewhere = NewRoom("!elsewhere:test");
  Add(elsewhere, "m.room.history_visibility", "", json::object{{"history_visibility", "world_readable"}},
      "@alice:test");
  // Just as visible as the messages of the first room, so only the room check can keep it out of
  // the answer.
  hollowmere::Event foreign = Message(elsewhere);
  Commit(elsewhere);

  // From m[3] with limit 3 the walk takes m[3], m[2], m[1] and stops. With m[3] given twice and
  // limit 2 it takes m[3] and m[2], so the repeat does not use up a place.
  struct Case {
    std::string name;
    Strings front;
    int64_t limit;
    Strings want;  // in storage order
  } cases[] = {
      {"the given events first, then back", {m[3].EventID()}, 3, {m[1].EventID(), m[2].EventID(), m[3].EventID()}},
      {"a repeated ID is asked once", {m[3].EventID(), m[3].EventID()}, 2, {m[2].EventID(), m[3].EventID()}},
      {"two starting points",
       {m[1].EventID(), m[3].EventID()},
       4,
       {m[0].EventID(), m[1].EventID(), m[2].EventID(), m[3].EventID()}},
      {"no limit", {m[3].EventID()}, 0, {}},
      {"a negative limit", {m[3].EventID()}, -1, {}},
      // Before the room became world-readable a server never in it sees
      // nothing, and the walk stops there.
      {"back to the start", {m[0].EventID()}, 50, {m[0].EventID()}},
      {"another room's events stay out",
       {foreign.EventID(), m[3].EventID()},
       10,
       {m[0].EventID(), m[1].EventID(), m[2].EventID(), m[3].EventID()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = Backfill(Request(r.id, "other", c.front, c.limit));
    ASSERT_TRUE(events.ok()) << events.error();
    Strings got = IDs(*events), want = c.want;
    // Both sides are sorted: the test fixes which events come back, not their order.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  // Answering another server must work from the store alone, whatever the request names.
  EXPECT_FALSE(fs_.Called());
}

// One message more than the cap, so an answer of 100 shows the cut and not just the end of the
// room.
TEST_P(BackfillTest, LimitIsClampedToAHundred) {
  Room r = NewRoom("!r:test");
  Add(r, "m.room.history_visibility", "", json::object{{"history_visibility", "world_readable"}}, "@alice:test");
  hollowmere::Event last;
  for (int i = 0; i < 101; ++i) last = Message(r);
  Commit(r);
  // One value just over the cap and one far beyond 32 bits, 1,099,511,627,776, which would come
  // out wrong if it were narrowed before being clamped.
  for (int64_t limit : {int64_t{101}, int64_t{1} << 40}) {
    auto events = Backfill(Request(r.id, "other", {last.EventID()}, limit));
    ASSERT_TRUE(events.ok()) << events.error();
    EXPECT_EQ(events->size(), 100u) << limit;
  }
}

// What another server is shown depends on the history visibility at each
// event and on whether its users were or are in the room.
TEST_P(BackfillTest, OnlyWhatTheAskingServerMaySee) {
  struct Case {
    std::string visibility, server;
    // Of: the visibility event, the message before the remote join, the
    // join, the message after it.
    Strings want;
  } cases[] = {
      {"joined", "remote", {"after"}},
      {"invited", "remote", {"after"}},
      {"shared", "remote", {"visibility", "before", "join", "after"}},
      {"shared", "nowhere", {}},
      {"world_readable", "remote", {"visibility", "before", "join", "after"}},
      {"world_readable", "nowhere", {"before", "join", "after"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.visibility + " to " + c.server);
    Room r = NewRoom("!r" + std::to_string(++n) + ":test");
    // Maps event IDs to readable labels, so a failed comparison names the events in words.
    std::map<std::string, std::string> names;
    names[Add(r, "m.room.history_visibility", "", json::object{{"history_visibility", c.visibility}}, "@alice:test")
              .EventID()] = "visibility";
    names[Message(r).EventID()] = "before";
    names[JoinFrom(r, "@d:remote", "remote").EventID()] = "join";
    hollowmere::Event after = Message(r);
    names[after.EventID()] = "after";
    Commit(r);

    // The limit is larger than the room's history, so whatever is absent from the answer was held
    // back by visibility.
    auto events = Backfill(Request(r.id, c.server, {after.EventID()}, 20));
    ASSERT_TRUE(events.ok()) << events.error();
    Strings got;
    // Events outside the map all get the same label. A second unlisted event would add the label
    // twice and fail the comparison, so the create event cannot slip in unnoticed.
    for (const auto& id : IDs(*events)) got.push_back(names.contains(id) ? names[id] : "the creator's join");
    std::sort(got.begin(), got.end());
    Strings want = c.want;
    // Four labels mean that the asking server sees the whole history, and then the join of the
    // room's creator belongs to the answer too. For a server outside a world-readable room it does
    // not: the room was not yet world-readable at that point.
    if (want.size() == 4) want.push_back("the creator's join");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST_P(BackfillTest, RoomsNotJoinedAreRefused) {
  // The only thing stored for this room is an invite sent from another server, so this server
  // knows the room without holding its state.
  Room stub;
  stub.id = "!stub:test";
  Put(stub, MakeEvent(stub.id, "m.room.member", "@bob:test", json::object{{"membership", "invite"}}, "@x:remote", {},
                      {}, "remote"));
  // The prefix of each message tells which path refused: PerformBackfill when another server asks,
  // backfillViaFederation when the request is for "test" itself.
  struct Case {
    std::string roomID, server, want;
  } cases[] = {
      {"!stub:test", "other", "PerformBackfill: missing room info for room !stub:test"},
      {"!unknown:test", "other", "PerformBackfill: missing room info for room !unknown:test"},
      {"!stub:test", "test", "backfillViaFederation: missing room info for room !stub:test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.roomID + " for " + c.server);
    auto events = Backfill(Request(c.roomID, c.server, {"$x"}, 10));
    ASSERT_FALSE(events.ok());
    EXPECT_EQ(events.error().Message(), c.want);
  }
  // The refusal on the fetching path also has to come before any server is contacted.
  EXPECT_FALSE(fs_.Called());
}

// ---- Fetching from other servers ----

// A room of "remote" as the servers in it hold it: made there, a user of
// "other" joined, a topic set, three messages this server lacks, then this
// server's user joined and one more message.
struct History {
  std::string RoomID;
  // Listed oldest first, each event following the one before it. M1 to M3 form the gap: BobJoin
  // points back at M3, which this server does not have.
  hollowmere::Event Create, CreatorJoin, PowerLevels, JoinRules, OtherJoin, Topic, M1, M2, M3, BobJoin, M4;

  // Holds for M1, M2 and M3 alike, since messages change no state between them.
  Strings StateBeforeMessages() const { return IDs({Create, CreatorJoin, PowerLevels, JoinRules, OtherJoin, Topic}); }
  static Strings IDs(const std::vector<hollowmere::Event>& events) {
    Strings out;
    for (const auto& ev : events) out.push_back(ev.EventID());
    return out;
  }
};

// Plays the joining server's side of a gap: signed events make up the full history, part of it is
// stored, and the fake servers hand back the rest.
class BackfillViaFederationTest : public BackfillTest {
 protected:
  static constexpr const char* kCreator = "@creator:remote";

  // Makes the events with real signatures from the sending servers' keys, because the fetching
  // path verifies what it receives. Depth starts at 1 for the create event and grows by one per
  // event, so M1 has 7, BobJoin 10 and M4 11.
  History Build(const std::string& roomID) {
    History h;
    h.RoomID = roomID;
    int depth = 0;
    auto refs = [](std::initializer_list<const hollowmere::Event*> events) {
      json::array out;
      for (const auto* ev : events) out.emplace_back(ev->EventID());
      return out;
    };
    // Chains an event to exactly one previous event. That lets the state before each message be
    // worked out from the one before it.
    auto event = [&](const TestServerKey& k, const std::string& sender, const std::string& type,
                     std::optional<std::string> stateKey, json::object content, json::array auth,
                     const hollowmere::Event& prev) {
      return BuildTestEvent(k, roomID, sender, type, std::move(stateKey), std::move(content), std::move(auth),
                            refs({&prev}), ++depth);
    };
    h.Create = BuildTestEvent(remote_, roomID, kCreator, "m.room.create", "",
                              json::object{{"creator", kCreator}, {"room_version", kVersion}}, {}, {}, ++depth);
    h.CreatorJoin =
        event(remote_, kCreator, "m.room.member", kCreator, {{"membership", "join"}}, refs({&h.Create}), h.Create);
    h.PowerLevels = event(remote_, kCreator, "m.room.power_levels", "", {{"users", json::object{{kCreator, 100}}}},
                          refs({&h.Create, &h.CreatorJoin}), h.CreatorJoin);
    h.JoinRules = event(remote_, kCreator, "m.room.join_rules", "", {{"join_rule", "public"}},
                        refs({&h.Create, &h.CreatorJoin, &h.PowerLevels}), h.PowerLevels);
    // Create event, power levels and join rules are what a first join by a new user is checked
    // against.
    const json::array base = refs({&h.Create, &h.PowerLevels, &h.JoinRules});
    // The creator's later events are checked against the creator's own membership in place of the
    // join rules.
    const json::array creatorAuth = refs({&h.Create, &h.PowerLevels, &h.CreatorJoin});
    h.OtherJoin = event(other_, "@d:other", "m.room.member", "@d:other", {{"membership", "join"}}, base, h.JoinRules);
    h.Topic = event(remote_, kCreator, "m.room.topic", "", {{"topic", "old times"}}, creatorAuth, h.OtherJoin);
    h.M1 = event(remote_, kCreator, "m.room.message", std::nullopt, {{"body", "one"}}, creatorAuth, h.Topic);
    h.M2 = event(remote_, kCreator, "m.room.message", std::nullopt, {{"body", "two"}}, creatorAuth, h.M1);
    h.M3 = event(remote_, kCreator, "m.room.message", std::nullopt, {{"body", "three"}}, creatorAuth, h.M2);
    // Signed by this server's own key; its previous event M3 is the near end of the gap.
    h.BobJoin = event(local_, "@bob:test", "m.room.member", "@bob:test", {{"membership", "join"}}, base, h.M3);
    h.M4 = event(remote_, kCreator, "m.room.message", std::nullopt, {{"body", "four"}}, creatorAuth, h.BobJoin);
    return h;
  }

  // What this server holds after its user joined: the state (the topic
  // only when storeTopic), the join and the message after it.
  Room StoreJoined(const History& h, bool storeTopic = true) {
    Room r;
    r.id = h.RoomID;
    // Stores the state but none of M1 to M3. Leaving out the topic as well gives a state event
    // that has to be fetched before the messages' state can be stored.
    for (const auto* ev : {&h.Create, &h.CreatorJoin, &h.PowerLevels, &h.JoinRules, &h.OtherJoin}) Put(r, *ev);
    if (storeTopic) Put(r, h.Topic);
    Put(r, h.BobJoin);
    Put(r, h.M4);
    Commit(r);
    return r;
  }

  api::PerformBackfillRequest FromJoin(const History& h) {
    api::PerformBackfillRequest req;
    req.RoomID = h.RoomID;
    // The successor is stored and its previous event is not, which is what ServersAtEvent needs to
    // find the state around the gap.
    req.BackwardsExtremities = {{h.BobJoin.EventID(), {h.M3.EventID()}}};
    req.Limit = 5;
    req.ServerName = "test";
    return req;
  }

  // Takes raw JSON, so a test can send an event that no longer matches its signature or hash.
  static hollowmere::Transaction Txn(const std::vector<std::string>& pdus) {
    hollowmere::Transaction t;
    t.PDUs = pdus;
    return t;
  }
  static hollowmere::Transaction Txn(const std::vector<hollowmere::Event>& events) {
    std::vector<std::string> pdus;
    for (const auto& ev : events) pdus.push_back(ev.JSON());
    return Txn(pdus);
  }
  // The event's JSON with its content changed after it was signed.
  static std::string Altered(const hollowmere::Event& ev) {
    // Changing the content breaks the content hash but not the signature, which covers the
    // redacted form of the event. A receiver is then expected to keep the event in redacted form,
    // not to drop it.
    json::object obj = ev.JSONObject();
    obj["content"] = json::object{{"body", "altered"}};
    return json::serialize(obj);
  }

  // The key for this server's own events; the fixture supplies those of the other two servers.
  TestServerKey local_{"test"};
};

TEST_P(BackfillViaFederationTest, FetchesVerifiesAndStoresWithState) {
  History h = Build("!room:remote");
  Room r = StoreJoined(h);
  // No backfill answer is set for "remote", so the preferred server is tried first and fails, and
  // the backfill has to go on to "other".
  backfiller_.PreferServers = {"remote"};
  // The preferred server fails; the other answers, oldest event last, and
  // with it an event this server already had.
  fs_.BackfillAnswers["other"] = Txn({h.M3, h.M2, h.M1, h.OtherJoin});
  fs_.StateIDsAnswers[{"other", h.M1.EventID()}].StateEventIDs = h.StateBeforeMessages();
  // Names the topic, which came after this join. If this list replaced the one stored here, the
  // last check of the test would find it.
  fs_.StateIDsAnswers[{"", h.OtherJoin.EventID()}].StateEventIDs =
      History::IDs({h.Create, h.CreatorJoin, h.PowerLevels, h.JoinRules, h.Topic});

  auto events = Backfill(FromJoin(h));
  ASSERT_TRUE(events.ok()) << events.error();
  Strings got = IDs(*events);
  // Sorted on both sides: this test is about which events come back, including the one already
  // stored.
  std::sort(got.begin(), got.end());
  Strings want = History::IDs({h.M1, h.M2, h.M3, h.OtherJoin});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  ASSERT_EQ(fs_.Backfills.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(fs_.Backfills[i].Server, i == 0 ? "remote" : "other");
    EXPECT_EQ(fs_.Backfills[i].RoomID, h.RoomID);
    EXPECT_EQ(fs_.Backfills[i].Limit, 100);  // the request's own limit is not used
    EXPECT_EQ(fs_.Backfills[i].FromEventIDs, Strings{h.M3.EventID()});
  }
  // One question about the oldest message, to each server in turn; the
  // rest follow from it.
  using Call = FakeFederationSender::EventCall;
  // Lookups about the event already stored are set aside, so that the ones about the gap can be
  // counted exactly.
  std::vector<Call> aboutMessages;
  for (const auto& call : fs_.StateIDsLookups) {
    if (call.second != h.OtherJoin.EventID()) aboutMessages.push_back(call);
  }
  // M1's previous event is not in the answer, so its state is asked for, first from "remote",
  // which fails. The state before M2 then follows from M1's and that before M3 from M2's, without
  // more questions.
  EXPECT_EQ(aboutMessages, (std::vector<Call>{{"remote", h.M1.EventID()}, {"other", h.M1.EventID()}}));

  const Strings before = h.StateBeforeMessages();
  // All three messages share one state, so a mistake in working it out from message to message
  // would show on the later ones.
  for (const auto* ev : {&h.M1, &h.M2, &h.M3}) {
    EXPECT_EQ(StateBefore(Info(r), ev->EventID()), std::set<std::string>(before.begin(), before.end()))
        << ev->EventID();
  }
  // What this server worked out for its own copy is not replaced by what
  // another server says now.
  const Strings own = History::IDs({h.Create, h.CreatorJoin, h.PowerLevels, h.JoinRules});
  EXPECT_EQ(StateBefore(Info(r), h.OtherJoin.EventID()), std::set<std::string>(own.begin(), own.end()));
}

// An event this server stored as rejected is not handed out when another
// server sends it again.
TEST_P(BackfillViaFederationTest, EventsStoredAsRejectedAreLeftOut) {
  History h = Build("!room:remote");
  StoreJoined(h);
  // Marks M2 as rejected in the store before the servers send it again.
  Store(h.M2, std::nullopt, true);
  backfiller_.PreferServers = {"remote"};
  fs_.BackfillAnswers["remote"] = Txn({h.M3, h.M2, h.M1});
  fs_.StateIDsAnswers[{"remote", h.M1.EventID()}].StateEventIDs = h.StateBeforeMessages();
  auto events = Backfill(FromJoin(h));
  ASSERT_TRUE(events.ok()) << events.error();
  Strings got = IDs(*events);
  std::sort(got.begin(), got.end());
  // M1 and M3 still come back: a rejected event between them leaves a hole in the answer but does
  // not stop it.
  Strings want = History::IDs({h.M1, h.M3});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// Bad events may sit among good ones. Each case expects M1 to M3 to come through whatever else is
// in the answer, with M2 redacted where its content cannot be kept.
TEST_P(BackfillViaFederationTest, EventsAreCheckedBeforeUse) {
  // The remote server's answer, and an event in it that must not be stored.
  struct Answer {
    std::vector<std::string> pdus;
    std::string refused;
  };
  struct Case {
    std::string name;
    std::function<Answer(const History&)> answer;
    std::function<void(const History&)> before;  // what is stored first
    bool m2Redacted;
  };
  // Carries the name "remote" but a key of its own, so what it signs looks right by sender and
  // origin and fails only on the signature.
  TestServerKey forger{"remote"};
  const Case cases[] = {
      {"a bad signature",
       [&](const History& h) {
         // Otherwise a plausible next message: right room, sender and auth events, and M2 as its
         // previous event.
         hollowmere::Event forged =
             BuildTestEvent(forger, h.RoomID, kCreator, "m.room.message", std::nullopt, json::object{{"body", "x"}},
                            json::array{h.Create.EventID(), h.PowerLevels.EventID(), h.CreatorJoin.EventID()},
                            json::array{h.M2.EventID()}, 10);
         return Answer{{h.M3.JSON(), forged.JSON(), h.M2.JSON(), h.M1.JSON()}, forged.EventID()};
       },
       nullptr, false},
      {"an event of another room",
       [&](const History& h) {
         // Properly signed by the real "remote" key, so the room ID is the only reason to refuse
         // it.
         hollowmere::Event create =
             BuildTestEvent(remote_, "!elsewhere:remote", kCreator, "m.room.create", "",
                            json::object{{"creator", kCreator}, {"room_version", kVersion}}, {}, {}, 1);
         return Answer{{h.M3.JSON(), h.M2.JSON(), h.M1.JSON(), create.JSON()}, create.EventID()};
       },
       nullptr, false},
      {"content changed after signing is stored redacted",
       [&](const History& h) {
         // No event is refused in this case, hence the empty ID; M2 must be kept, but without its
         // altered content.
         return Answer{{h.M3.JSON(), Altered(h.M2), h.M1.JSON()}, ""};
       },
       nullptr, true},
      {"an event a stored redaction names comes back redacted",
       [&](const History& h) {
         return Answer{{h.M3.JSON(), h.M2.JSON(), h.M1.JSON()}, ""};
       },
       [&](const History& h) {
         // The redaction is stored while its target M2 is still missing, so it has to take effect
         // when M2 arrives.
         Store(StoreTest::Build(h.RoomID, "m.room.redaction", std::nullopt, json::object{}, {h.M4}, h.M2.EventID(),
                                kCreator));
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new room per case gives new event IDs, so events stored by an earlier case cannot satisfy
    // a later one.
    History h = Build("!case" + std::to_string(++n) + ":remote");
    Room r = StoreJoined(h);
    if (c.before) c.before(h);
    const Answer answer = c.answer(h);
    // No server is preferred here, so "other" comes first by name, has no answer to give, and
    // "remote" is asked next.
    fs_.BackfillAnswers["remote"] = Txn(answer.pdus);
    fs_.StateIDsAnswers[{"remote", h.M1.EventID()}].StateEventIDs = h.StateBeforeMessages();

    auto events = Backfill(FromJoin(h));
    ASSERT_TRUE(events.ok()) << events.error();
    // Compared without sorting: the answer was sent newest first and has to come back oldest
    // first.
    EXPECT_EQ(IDs(*events), (Strings{h.M1.EventID(), h.M2.EventID(), h.M3.EventID()}));
    if (!answer.refused.empty()) {
      EXPECT_FALSE(Stored(answer.refused));
    }
    for (const auto& ev : *events) {
      const bool redacted = c.m2Redacted && ev.Unwrap().EventID() == h.M2.EventID();
      EXPECT_EQ(ev.Unwrap().Redacted(), redacted) << ev.Unwrap().EventID();
      if (redacted) {
        // The flag alone is not enough; the content itself has to be gone from what is handed out.
        EXPECT_TRUE(ev.Unwrap().ContentObject().empty());
      }
      // Holds a value only when a state before the event was stored, which each backfilled event
      // needs.
      EXPECT_TRUE(StateBefore(Info(r), ev.Unwrap().EventID()));
    }
    // Reads M2 back from the database, since the redaction has to reach the stored copy and not
    // just the response.
    auto stored = db_->EventsFromIDs(kCtx, {h.M2.EventID()});
    ASSERT_TRUE(stored.ok() && stored->size() == 1);
    EXPECT_EQ((*stored)[0].ContentObject().empty(), c.m2Redacted);
  }
}

// The state before the backfilled events names a topic this server lacks:
// it is fetched from the servers in turn, and only the event asked for,
// properly signed, is taken.
TEST_P(BackfillViaFederationTest, MissingStateEventsAreFetched) {
  using Call = FakeFederationSender::EventCall;
  // Same server name, different key, as in the test above: only checking the signature can tell
  // its topic from the real one.
  TestServerKey forger{"remote"};
  struct Case {
    std::string name;
    std::function<std::optional<hollowmere::Transaction>(const History&)> fromRemote, fromOther;
    bool ok;
  } cases[] = {
      {"the first server sends another event", [&](const History& h) { return std::optional(Txn({h.M1})); },
       [&](const History& h) { return std::optional(Txn({h.Topic})); }, true},
      {"the first server sends a forgery",
       [&](const History& h) {
         // Repeats the real topic's content, auth events, previous event and depth, so only the
         // signature differs.
         hollowmere::Event forged =
             BuildTestEvent(forger, h.RoomID, kCreator, "m.room.topic", "", json::object{{"topic", "old times"}},
                            json::array{h.Create.EventID(), h.PowerLevels.EventID(), h.CreatorJoin.EventID()},
                            json::array{h.OtherJoin.EventID()}, h.Topic.Depth());
         // Makes sure the case tests what it means to: with equal IDs, comparing the ID alone
         // would accept the forgery.
         EXPECT_EQ(forged.EventID(), h.Topic.EventID());
         return std::optional(Txn({forged}));
       },
       [&](const History& h) { return std::optional(Txn({h.Topic})); }, true},
      {"no server has it", nullptr, nullptr, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list of fetches is compared whole below, so those of the previous case have to go.
    fs_.EventFetches.clear();
    History h = Build("!missing" + std::to_string(++n) + ":remote");
    // Leaves the topic out of the store, the one event of the messages' state that this server
    // lacks.
    Room r = StoreJoined(h, false);
    backfiller_.PreferServers = {"remote"};
    fs_.BackfillAnswers["remote"] = Txn({h.M3, h.M2, h.M1});
    fs_.StateIDsAnswers[{"", h.M1.EventID()}].StateEventIDs = h.StateBeforeMessages();
    // The topic is not stored here: the state at each message is asked.
    for (const auto* ev : {&h.M1, &h.M2, &h.M3}) {
      // With the topic missing, the database cannot supply the full state, so the request for the
      // state events goes to a server. The topic is in these answers as well, yet the fetches
      // checked below show that it is still asked for on its own.
      fs_.StateAnswers[{"", ev->EventID()}].StateEvents = {h.Create,    h.CreatorJoin, h.PowerLevels,
                                                           h.JoinRules, h.OtherJoin,   h.Topic};
    }
    // What checking the topic needs.
    fs_.StateIDsAnswers[{"", h.Topic.EventID()}].StateEventIDs =
        History::IDs({h.Create, h.CreatorJoin, h.PowerLevels, h.JoinRules, h.OtherJoin});
    // The case without functions sets no answers, so both servers fail to deliver the topic.
    if (c.fromRemote) {
      if (auto t = c.fromRemote(h)) fs_.EventAnswers[{"remote", h.Topic.EventID()}] = *t;
    }
    if (c.fromOther) {
      if (auto t = c.fromOther(h)) fs_.EventAnswers[{"other", h.Topic.EventID()}] = *t;
    }

    auto events = Backfill(FromJoin(h));
    // Both servers are asked once in every case, in the chosen order. A wrong or forged answer
    // counts as no answer and moves the search on to "other".
    EXPECT_EQ(fs_.EventFetches, (std::vector<Call>{{"remote", h.Topic.EventID()}, {"other", h.Topic.EventID()}}));
    if (!c.ok) {
      ASSERT_FALSE(events.ok());
      // The caller can tell this failure by its type: a state event is missing, as opposed to a
      // server or database error.
      EXPECT_TRUE(As<types::MissingEventError>(events.error())) << events.error();
      EXPECT_FALSE(Stored(h.Topic.EventID()));
      continue;
    }
    ASSERT_TRUE(events.ok()) << events.error();
    EXPECT_EQ(IDs(*events), (Strings{h.M1.EventID(), h.M2.EventID(), h.M3.EventID()}));
    auto topic = db_->EventsFromIDs(kCtx, {h.Topic.EventID()});
    ASSERT_TRUE(topic.ok() && topic->size() == 1);
    // Compares the full JSON because the forgery has the same event ID; only the signed text shows
    // that the genuine copy was stored.
    EXPECT_EQ((*topic)[0].JSON(), h.Topic.JSON());
    const Strings before = h.StateBeforeMessages();
    for (const auto* ev : {&h.M1, &h.M2, &h.M3}) {
      // The fetched topic has to end up in the state stored for each message, not only in the
      // event table.
      EXPECT_EQ(StateBefore(Info(r), ev->EventID()), std::set<std::string>(before.begin(), before.end()));
    }
  }
}

TEST_P(BackfillViaFederationTest, NothingWithoutServersOrAKeyRing) {
  History h = Build("!room:remote");
  StoreJoined(h);
  fs_.BackfillAnswers["remote"] = Txn({h.M3, h.M2, h.M1});

  // A successor this server does not hold gives no servers to ask.
  api::PerformBackfillRequest req = FromJoin(h);
  // The ID is not stored, so no state can be loaded to choose servers from. That counts as nothing
  // to fetch, a success with no events, and not as an error.
  req.BackwardsExtremities = {{"$nowhere", {h.M3.EventID()}}};
  auto none = Backfill(req);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fs_.Called());

  // Without keys no event could be verified, so the request is refused before any server is asked,
  // although "remote" has an answer ready.
  backfiller_.KeyRing = nullptr;
  auto refused = Backfill(FromJoin(h));
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(fs_.Called());
}

// Both fixture classes need their own line: tests of the derived class are not covered by
// instantiating its base.
KV_ENGINE_SUITE(BackfillTest);
KV_ENGINE_SUITE(BackfillViaFederationTest);

}  // namespace
}  // namespace korvalin::roomserver::perform::testing
