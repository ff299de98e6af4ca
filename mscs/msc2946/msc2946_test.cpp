// The spaces summary over a real room server on both engines, with the
// other servers scripted; and the walker alone over a room server whose
// directory lookups fail.

#include "mscs/msc2946/msc2946.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "mscs/testing/fixture_test.h"
#include "roomserver/api/fakeapi_test.h"

namespace korvalin::mscs::msc2946 {
namespace {

namespace json = boost::json;
using hollowmere::testing::TestServerKey;
using korvalin::testing::Engine;

constexpr const char* kLocal = "local.test";
constexpr const char* kAlice = "@alice:local.test";
constexpr const char* kBob = "@bob:local.test";

using testing::Key;
using testing::Reply;
using testing::SignerOf;

// A null "rooms" reads as the empty set. Being a set, the result shows neither order nor repeats.
std::set<std::string> RoomsOf(const Reply& r) {
  std::set<std::string> out;
  if (!r.body.at("rooms").is_null()) {
    for (const auto& room : r.body.at("rooms").as_array()) out.emplace(room.at("room_id").as_string());
  }
  return out;
}
// Points into r's body, so the pointer is good only while r lives; null when the ID is not listed.
// "rooms" must be an array here, unlike in RoomsOf.
const json::object* RoomOf(const Reply& r, const std::string& id) {
  for (const auto& room : r.body.at("rooms").as_array()) {
    if (room.at("room_id") == id.c_str()) return &room.as_object();
  }
  return nullptr;
}
// Each arrow as "source|type|target", in order.
std::vector<std::string> EventsOf(const Reply& r) {
  std::vector<std::string> out;
  if (!r.body.at("events").is_null()) {
    for (const auto& e : r.body.at("events").as_array()) {
      out.push_back(std::string(e.at("room_id").as_string()) + "|" + std::string(e.at("type").as_string()) + "|" +
                    std::string(e.at("state_key").as_string()));
    }
  }
  return out;
}

// Gives the same text as EventsOf, so expected and received arrows compare as strings.
std::string Arrow(const std::string& from, const std::string& to, const char* type = kSpaceChild) {
  return from + "|" + type + "|" + to;
}
// Ignores order but keeps counts, so an arrow listed twice does not equal one expected once.
std::multiset<std::string> Bag(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Tests create rooms as alice, link them with state events, then call the HTTP routes and compare
// the JSON. fed_ plays the other servers: a test scripts its answers in Spaces and reads what was
// asked from SpacesCalls.
class SpacesTest : public testing::NodeTest {
 protected:
  void SetUp() override { StartNode({"r1.test", "r2.test"}); }

  testing::RoomBuilder& Room(const std::string& id, json::object createExtra = {}) {
    auto& r = rooms_[id];
    // Stored under its ID so that State and Link can find the room later. The map owns the builder
    // through a pointer, so the returned reference survives the adding of more rooms; using an ID
    // again replaces its builder.
    r = std::make_unique<testing::RoomBuilder>(id);
    Error err = r->Create(Local(), kAlice, {rs()}, std::move(createExtra));
    EXPECT_FALSE(err) << err;
    return *r;
  }

  // A state event of alice's in the room.
  void State(const std::string& room, const std::string& type, const std::string& stateKey, json::value content,
             const std::string& sender = kAlice) {
    // at() throws for a room that was not made with Room, so an arrow's source must exist here
    // while its target may be any ID.
    auto ev = rooms_.at(room)->Send(Local(), sender, type, stateKey, content, {rs()});
    EXPECT_TRUE(ev.ok()) << ev.error();
  }
  // By default the arrow names only this server, which leaves the walker nobody else to ask about
  // the target.
  void Link(const std::string& from, const std::string& to, std::vector<std::string> via = {kLocal},
            const char* type = kSpaceChild) {
    json::array v;
    for (const auto& s : via) v.emplace_back(s);
    State(from, type, to, json::object{{"via", std::move(v)}});
  }
  void WorldReadable(const std::string& room) {
    State(room, "m.room.history_visibility", "", json::object{{"history_visibility", "world_readable"}});
  }
  void Membership(const std::string& room, const std::string& user, const char* membership) {
    // The user is both state key and sender, because joining and leaving are events that members
    // send for themselves.
    State(room, "m.room.member", user, json::object{{"membership", membership}}, user);
  }

  // S (a space) -> R1, R2; R1 -> R3.
  void Space() {
    // S alone has a room type and R2 alone is given a name, so entries can be told apart. R3 hangs
    // below R1, so it is found only when R1's arrows are followed.
    Room(S, json::object{{"type", "m.space"}});
    for (const auto& r : {R1, R2, R3}) Room(r);
    State(R2, "m.room.name", "", json::object{{"name", "Two"}});
    Link(S, R1);
    Link(S, R2);
    Link(R1, R3);
  }

  Reply Spaces(const std::string& room, json::object body = {}, const std::string& token = "") {
    // An empty token stands for alice's, so a test that wants a request without a token has to
    // call Do itself.
    return Reply::Of(
        node_->Do("POST", "/_matrix/client/unstable/org.matrix.msc2946/rooms/" + http::PathEscape(room) + "/spaces",
                  token.empty() ? alice_ : token, json::serialize(body)));
  }
  // Signs the request as the server in from. nullopt sends no body at all, which the handler
  // treats differently from {}.
  Reply Federated(const std::string& from, const std::string& room, const std::optional<json::value>& body) {
    return testing::Signed(*node_, from,
                           "/_matrix/federation/unstable/org.matrix.msc2946/spaces/" + http::PathEscape(room), body);
  }

  const std::string S = "!s:local.test", R1 = "!r1:local.test", R2 = "!r2:local.test", R3 = "!r3:local.test";
  std::map<std::string, std::unique_ptr<testing::RoomBuilder>> rooms_;
};

TEST_P(SpacesTest, TheWholeSpaceWithEachArrowOnce) {
  Space();
  Reply r = Spaces(S);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body.at("next_batch"), "");
  EXPECT_EQ(RoomsOf(r), (std::set<std::string>{S, R1, R2, R3}));
  // Rooms are listed as they leave the queue, so the root comes first.
  EXPECT_EQ(r.body.at("rooms").at(0).at("room_id"), S.c_str());
  // S -> R1 is an arrow of both S and R1, listed once.
  EXPECT_EQ(Bag(EventsOf(r)), (std::multiset<std::string>{Arrow(S, R1), Arrow(S, R2), Arrow(R1, R3)}));
  const json::object& space = *RoomOf(r, S);
  EXPECT_EQ(space.at("num_refs"), 2);
  EXPECT_EQ(space.at("room_type"), "m.space");
  EXPECT_EQ(space.at("num_joined_members"), 1);
  // R1 counts S -> R1 and R1 -> R3, while R3 counts only the arrow that leads to it.
  EXPECT_EQ(RoomOf(r, R1)->at("num_refs"), 2);
  EXPECT_EQ(RoomOf(r, R3)->at("num_refs"), 1);
  EXPECT_EQ(RoomOf(r, R2)->at("name"), "Two");
  // R2's create event has no "type", and the key is then left out, not sent empty.
  EXPECT_FALSE(RoomOf(r, R2)->contains("room_type"));
  // The stripped arrow: who sent it, and its content as sent.
  const json::object& ev = r.body.at("events").at(0).as_object();
  EXPECT_EQ(ev.at("sender"), kAlice);
  EXPECT_EQ(ev.at("content").at("via"), (json::array{kLocal}));
}

TEST_P(SpacesTest, WalksThatListNothing) {
  Reply r = Spaces("!nowhere:local.test");
  ASSERT_EQ(r.status, 200);
  // Compared as raw text, which pins null instead of [] as well as the order of the keys.
  EXPECT_EQ(r.raw, R"({"rooms":null,"events":null,"next_batch":""})");
  Reply f = Federated("r1.test", "!nowhere:local.test", json::value(json::object{}));
  ASSERT_EQ(f.status, 200) << f.raw;
  EXPECT_EQ(f.raw, R"({"rooms":null,"events":null,"next_batch":""})");
  // For alice no stored arrow names a server to ask, and for r1.test the walk asks no other server
  // in any case.
  EXPECT_TRUE(fed_.SpacesCalls().empty());
}

TEST_P(SpacesTest, AnArrowWithoutViaLeadsNowhere) {
  Room(S);
  Room(R1);
  Room(R2);
  // This content has an "order" but no "via", so the arrow is dropped when references are read: R1
  // is never queued, and S counts 1 arrow instead of 2.
  State(S, kSpaceChild, R1, json::object{{"order", "1"}});
  Link(S, R2);
  Reply r = Spaces(S);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(RoomsOf(r), (std::set<std::string>{S, R2}));
  EXPECT_EQ(EventsOf(r), std::vector<std::string>{Arrow(S, R2)});
  EXPECT_EQ(RoomOf(r, S)->at("num_refs"), 1);
}

TEST_P(SpacesTest, CutsAndExclusions) {
  Space();
  // Gives R1 a second arrow of its own, so that a cap of one per room has something to cut.
  Room("!r4:local.test");
  Link(R1, "!r4:local.test");
  struct Case {
    const char* name;
    json::object body;
    std::set<std::string> rooms;
    std::multiset<std::string> events;
  };
  const std::string r4 = "!r4:local.test";
  const std::vector<Case> cases = {
      {"everything", {}, {S, R1, R2, R3, r4}, {Arrow(S, R1), Arrow(S, R2), Arrow(R1, R3), Arrow(R1, r4)}},
      {"the root excluded: its arrows still listed",
       {{"exclude_rooms", json::array{S.c_str()}}},
       {R1, R2, R3, r4},
       {Arrow(S, R1), Arrow(S, R2), Arrow(R1, R3), Arrow(R1, r4)}},
      {"a subspace excluded: its own arrows are not listed nor followed",
       {{"exclude_rooms", json::array{R1.c_str()}}},
       {S, R2},
       {Arrow(S, R1), Arrow(S, R2)}},
      {"limit 1: the root's arrows all, nothing from other rooms",
       {{"limit", 1}},
       {S, R1, R2},
       {Arrow(S, R1), Arrow(S, R2)}},
  };
  // alice created each of these rooms and may see them all, so the results differ only through the
  // request body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Spaces(S, c.body);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(RoomsOf(r), c.rooms);
    EXPECT_EQ(Bag(EventsOf(r)), c.events);
  }
  // One arrow from each room but the root: R1 gives one of its two.
  Reply r = Spaces(S, {{"max_rooms_per_space", 1}});
  ASSERT_EQ(r.status, 200);
  auto events = Bag(EventsOf(r));
  EXPECT_EQ(events.count(Arrow(S, R1)) + events.count(Arrow(S, R2)), 2u);
  EXPECT_EQ(events.count(Arrow(R1, R3)) + events.count(Arrow(R1, r4)), 1u);
  // S, R1, R2 and the one room that R1's surviving arrow leads to.
  EXPECT_EQ(RoomsOf(r).size(), 4u);
}

TEST_P(SpacesTest, WhoSeesWhat) {
  Space();
  const std::string bob = node_->Tokens->Add(kBob);
  Membership(S, kBob, "join");
  Membership(R2, kBob, "join");
  // bob is in S and R2 only; R1 and R3 are asked of the servers they name,
  // here only this one, so they are left out.
  Reply r = Spaces(S, {}, bob);
  EXPECT_EQ(RoomsOf(r), (std::set<std::string>{S, R2}));
  EXPECT_EQ(Bag(EventsOf(r)), (std::multiset<std::string>{Arrow(S, R1), Arrow(S, R2)}));
  // A room that is world readable is seen by anyone.
  WorldReadable(R1);
  // R1 now shows its entry and leads on to R3, yet R3 stays hidden, because access is decided for
  // each room by itself.
  EXPECT_EQ(RoomsOf(Spaces(S, {}, bob)), (std::set<std::string>{S, R1, R2}));
  EXPECT_TRUE(fed_.SpacesCalls().empty());
}

TEST_P(SpacesTest, ALeftRoomIsAskedOfTheServersItsArrowsName) {
  Room(S);
  Room(R2);
  // The walker skips its own name in this list and asks r1.test.
  Link(S, R2, {kLocal, "r1.test"});
  const std::string bob = node_->Tokens->Add(kBob);
  Membership(S, kBob, "join");
  Membership(R2, kBob, "join");
  // This server is still in R2, but bob's current membership is now "leave", so the local path
  // refuses him and the walk turns to the other servers.
  Membership(R2, kBob, "leave");
  // The name differs from anything stored here, so it shows which side the entry came from.
  fed_.Spaces["r1.test"] = [&](const std::string& room, const auto&) -> Result<hollowmere::MSC2946SpacesResponse> {
    hollowmere::MSC2946SpacesResponse res;
    hollowmere::MSC2946Room entry;
    entry.RoomID = room;
    entry.Name = "as r1 sees it";
    res.Rooms.push_back(entry);
    return res;
  };
  // The exclusion and the batch have no effect on the rooms listed; they are sent so that the
  // checks below can show that neither is passed on.
  Reply r = Spaces(S, {{"exclude_rooms", json::array{"!elsewhere:x"}}, {"batch", "b"}}, bob);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(RoomOf(r, R2)->at("name"), "as r1 sees it");
  auto calls = fed_.SpacesCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Server, "r1.test");
  EXPECT_EQ(calls[0].RoomID, R2);
  // The request passed on: what {} reads as, without the exclusions.
  EXPECT_EQ(calls[0].Request.Limit, 2000);
  EXPECT_EQ(calls[0].Request.MaxRoomsPerSpace, -1);
  EXPECT_TRUE(calls[0].Request.ExcludeRooms.empty());
  EXPECT_EQ(calls[0].Request.Batch, "");
}

TEST_P(SpacesTest, WhatAnotherServerAnswersIsListedLikeOurOwn) {
  Room(S);
  const std::string x = "!x:r1.test", y = "!y:r1.test", z = "!z:r1.test";
  // This node does not hold x, so an entry for it can come only from r1.test.
  Link(S, x, {"r1.test"});
  fed_.Spaces["r1.test"] = [&](const std::string& room, const auto&) -> Result<hollowmere::MSC2946SpacesResponse> {
    hollowmere::MSC2946SpacesResponse res;
    // One new room, one that the walk has already listed and one that the request excludes.
    for (const auto& id : {x, S, z}) {
      hollowmere::MSC2946Room entry;
      entry.RoomID = id;
      res.Rooms.push_back(entry);
    }
    // The reverse of S -> x, with another type and other ends, so it has its own key and is listed
    // beside it.
    res.Events.push_back({kSpaceParent, S, R"({"via":["local.test"]})", "@u:r1.test", x});
    res.Events.push_back({kSpaceChild, y, R"({"via":["r1.test"]})", "@u:r1.test", x});
    // The same arrow a second time: its key is already marked as sent, so it is dropped.
    res.Events.push_back({kSpaceChild, y, R"({"via":["r1.test"]})", "@u:r1.test", x});
    return res;
  };
  Reply r = Spaces(S, {{"exclude_rooms", json::array{z.c_str()}}});
  ASSERT_EQ(r.status, 200) << r.raw;
  // S already listed, z excluded; y is named by nothing stored here, so it
  // is asked of nobody.
  EXPECT_EQ(RoomsOf(r), (std::set<std::string>{S, x}));
  EXPECT_EQ(Bag(EventsOf(r)), (std::multiset<std::string>{Arrow(S, x), Arrow(x, S, kSpaceParent), Arrow(x, y)}));
  // x is queued again by its own arrows but asked once, because the walk has already processed it.
  ASSERT_EQ(fed_.SpacesCalls().size(), 1u);
  EXPECT_EQ(fed_.SpacesCalls()[0].RoomID, x);
}

TEST_P(SpacesTest, AServerIsAnsweredForWhatItMaySeeAndNeverPassedOn) {
  Space();
  // Names a server that a local user's walk would ask; here it must not be asked.
  Link(S, "!x:r2.test", {"r2.test"});
  WorldReadable(S);
  // Join returns an error that reads as false on success. It makes r1.test a joined host of R1,
  // which is what lets that server see a room that is not world readable.
  ASSERT_FALSE(rooms_.at(R1)->Join(SignerOf(Key("r1.test")), "@u:r1.test", {rs()}));
  Reply r = Federated("r1.test", S, json::value(json::object{}));
  ASSERT_EQ(r.status, 200) << r.raw;
  // S is world readable and r1 is in R1; nothing else.
  EXPECT_EQ(RoomsOf(r), (std::set<std::string>{S, R1}));
  // Arrows follow the room they were read from: S -> R2 and R1 -> R3 are listed although neither
  // target may be seen.
  EXPECT_EQ(Bag(EventsOf(r)),
            (std::multiset<std::string>{Arrow(S, R1), Arrow(S, R2), Arrow(S, "!x:r2.test"), Arrow(R1, R3)}));
  EXPECT_TRUE(fed_.SpacesCalls().empty());
}

TEST_P(SpacesTest, RequestsThatAreRefused) {
  Space();
  // "%ZZ" is not a valid percent escape, so decoding the path variable fails before the body is
  // read.
  http::Response badEscape =
      node_->Do("POST", "/_matrix/client/unstable/org.matrix.msc2946/rooms/%ZZ/spaces", alice_, "{}");
  EXPECT_EQ(badEscape.status, 500);
  EXPECT_TRUE(Reply::Of(badEscape).body.as_object().contains("message"));

  Reply notJSON = Reply::Of(node_->Do(
      "POST", "/_matrix/client/unstable/org.matrix.msc2946/rooms/" + http::PathEscape(S) + "/spaces", alice_, "{"));
  EXPECT_EQ(notJSON.status, 400);
  EXPECT_EQ(notJSON.body.at("errcode"), "M_BAD_JSON");

  // Calls Do directly, since Spaces would put alice's token in place of the empty one.
  Reply noToken = Reply::Of(node_->Do(
      "POST", "/_matrix/client/unstable/org.matrix.msc2946/rooms/" + http::PathEscape(S) + "/spaces", "", "{}"));
  EXPECT_EQ(noToken.status, 401);

  // Both bodies are valid JSON and get past the parser. The first has a string where a number
  // belongs, the second is not an object, and both are refused while being decoded.
  for (const auto& body : {json::value(json::object{{"limit", "x"}}), json::value(json::array{})}) {
    Reply fed = Federated("r1.test", S, body);
    EXPECT_EQ(fed.status, 400);
    EXPECT_EQ(fed.body.at("errcode"), "M_BAD_JSON");
    EXPECT_TRUE(
        fed.body.at("error").as_string().starts_with("The request body could not be decoded into valid JSON. "));
  }
  // With no body the parser is given empty text, which has its own fixed message.
  Reply empty = Federated("r1.test", S, std::nullopt);
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body.at("error"),
            "The request body could not be decoded into valid JSON. unexpected end of JSON input");

  // Do adds no signature, so the verifier answers and the handler never reaches the path or the
  // body.
  http::Response unsignedRes =
      node_->Do("POST", "/_matrix/federation/unstable/org.matrix.msc2946/spaces/" + http::PathEscape(S), "", "{}");
  EXPECT_EQ(unsignedRes.status, 401);

  for (const std::string path : {"/_matrix/client/unstable/org.matrix.msc2946/rooms/x/spaces",
                                 "/_matrix/federation/unstable/org.matrix.msc2946/spaces/x"}) {
    // Sent with neither a token nor a signature: OPTIONS needs neither on either route.
    http::Response res = node_->Do("OPTIONS", path);
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_TRUE(res.body.empty());
  }
}

// The TEST_P cases above run only through this instantiation; the plain TEST further down uses no
// storage engine.
KV_ENGINE_SUITE(SpacesTest);

// A room server that knows every room and lets everyone in, whose
// directory lookup fails for one room.
class OneBrokenRoom final : public roomserver::api::testing::FakeRoomserverAPI {
 public:
  Error QueryServerJoinedToRoom(Context, const roomserver::api::QueryServerJoinedToRoomRequest&,
                                roomserver::api::QueryServerJoinedToRoomResponse& res) override {
    res.RoomExists = true;
    res.IsInRoom = true;
    return {};
  }
  Error QueryCurrentState(Context, const roomserver::api::QueryCurrentStateRequest& req,
                          roomserver::api::QueryCurrentStateResponse& res) override {
    for (const auto& t : req.StateTuples) {
      // Only the visibility tuple is answered. The membership event is then missing, and
      // authorisedUser lets the caller in by its second test, world readable history.
      if (t.EventType != "m.room.history_visibility") continue;
      auto ev = hollowmere::testing::BuildTestEvent(Key(kLocal), req.RoomID, kAlice, t.EventType, "",
                                                    json::object{{"history_visibility", "world_readable"}}, {}, {}, 1);
      res.StateEvents[t] = ev.Headered("6");
    }
    return {};
  }
  Error QueryBulkStateContent(Context, const roomserver::api::QueryBulkStateContentRequest& req,
                              roomserver::api::QueryBulkStateContentResponse& res) override {
    // Matches a request for the broken room alone, which fits because publicRoomsChunk asks for
    // one room at a time. A longer list that contained it would not fail.
    if (req.RoomIDs == std::vector<std::string>{broken}) return NewError("bulk state unavailable");
    for (const auto& id : req.RoomIDs) res.Rooms[id][{"m.room.name", ""}] = "room " + id;
    return {};
  }
  std::string broken;
};

// The arrows of a fixed space.
class FixedArrows final : public Database {
 public:
  Result<std::vector<hollowmere::HeaderedEvent>> References(Context, const std::string& roomID) override {
    std::vector<hollowmere::HeaderedEvent> out;
    for (const auto& ev : arrows) {
      // Returns arrows that touch the room at either end, as the walker needs: it counts both
      // directions and looks for servers among those that point at the room.
      if (ev.EventRef().RoomID() == roomID || SpaceTarget(ev.EventRef()) == roomID) out.push_back(ev);
    }
    return out;
  }
  // The walker only reads from the store, and Add fills the list directly.
  Error StoreReference(Context, const hollowmere::HeaderedEvent&) override { return {}; }
  void Add(const std::string& from, const std::string& to) {
    arrows.push_back(hollowmere::testing::BuildTestEvent(Key(kLocal), from, kAlice, kSpaceChild, to,
                                                         json::object{{"via", json::array{kLocal}}}, {}, {}, 1)
                         .Headered("6"));
  }
  std::vector<hollowmere::HeaderedEvent> arrows;
};

TEST(SpacesWalkerTest, ARoomWhoseDirectoryEntryFailsIsPassedOver) {
  OneBrokenRoom rs;
  rs.broken = "!broken:t";
  FixedArrows db;
  db.Add("!s:t", "!broken:t");
  db.Add("!s:t", "!fine:t");
  // "!beyond:t" can be reached only through the broken room, so its absence shows that the arrows
  // of a failed room are not followed.
  db.Add("!broken:t", "!beyond:t");
  testing::ScriptedFederation fed;
  // The walker holds a reference to the cache, so it must be declared before the walker and
  // outlive it.
  BatchCache cache;
  SpacesWalker w(Context::Background(), SpacesWalker::Deps{&db, &rs, &fed, kLocal}, DefaultRequest(), "!s:t",
                 httputil::Device{"D", kAlice}, "", cache);
  auto res = w.Walk();
  std::set<std::string> rooms;
  for (const auto& r : res.Rooms) rooms.insert(r.RoomID);
  // "!fine:t" is linked after the broken room and still appears: one failure does not end the
  // walk.
  EXPECT_EQ(rooms, (std::set<std::string>{"!s:t", "!fine:t"}));
  std::set<std::string> targets;
  for (const auto& e : res.Events) targets.insert(e.StateKey);
  // The root's arrows are all listed; nothing of the broken room is.
  EXPECT_EQ(targets, (std::set<std::string>{"!broken:t", "!fine:t"}));
}

}  // namespace
}  // namespace korvalin::mscs::msc2946
