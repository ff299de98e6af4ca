// Event relationships over a real room server on both engines: the routes,
// the walk over one thread, and what a local user's request fetches from
// other servers (scripted here; two real servers talk in twonodes_test).

#include "mscs/msc2836/msc2836.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "internal/crypto.h"
#include "mscs/testing/fixture_test.h"
#include "roomserver/api/fakeapi_test.h"

namespace korvalin::mscs::msc2836 {
namespace {

namespace json = boost::json;
using hollowmere::Event;
using hollowmere::testing::TestServerKey;
using korvalin::testing::Engine;
using testing::ReplyTo;
using Answer = hollowmere::MSC2836EventRelationshipsResponse;

// Full request paths as a caller sends them; the Feature mounts just the part from /unstable on,
// relative to each router.
constexpr const char* kClientPath = "/_matrix/client/unstable/event_relationships";
constexpr const char* kFederationPath = "/_matrix/federation/unstable/event_relationships";
// One text covers an event that is unknown and one the caller may not see, so the answer does not
// tell the two apart.
constexpr const char* kForbidden = "Event does not exist or you are not authorised to see it";

using testing::Key;
using testing::Reply;
using testing::SignerOf;

// Each test gets a fresh node for local.test with one room that alice created. Requests enter
// through the node's HTTP routes, and calls to other servers land in fed_, which records them and
// answers from its Threads scripts.
class ThreadsTest : public testing::NodeTest {
 protected:
  void SetUp() override { Start(config::MSC2836Limits{}); }

  // SetUp calls this with default limits; a test may call it again for other limits, which
  // replaces the room builder, so events made before the second call must not be used after it.
  void Start(config::MSC2836Limits limits) {
    StartNode({"r1.test", "r2.test", "r3.test", "r4.test", "r5.test", "r6.test", "r7.test"}, limits);
    // A fatal assertion leaves just the function it is in, so a failed StartNode would otherwise
    // carry on here without a usable node.
    if (HasFatalFailure()) return;
    room_.emplace("!room:local.test");
    ASSERT_FALSE(room_->Create(Local(), kAlice, {rs()}));
  }

  // A message of alice's (or another sender's) in the room, handed to the
  // room server.
  Event Send(const json::value& content, const std::string& sender = kAlice, const json::value& unsignedData = nullptr,
             testing::RoomBuilder* room = nullptr) {
    testing::RoomBuilder& r = room ? *room : *room_;
    auto ev = r.Send(Local(), sender, "m.room.message", std::nullopt, content, {rs()}, true, unsignedData);
    EXPECT_TRUE(ev.ok()) << ev.error();
    // A failure is recorded but does not stop the test; the empty Event merely lets the caller run
    // on to its own checks.
    return ev.ok() ? *ev : Event();
  }
  Event ReplyOf(const Event& parent) { return Send(ReplyTo(parent.EventID())); }
  // A member of another server, joined here.
  void JoinRemote(const std::string& server) {
    ASSERT_FALSE(room_->Join(SignerOf(Key(server)), "@u:" + server, {rs()}));
  }
  // An event of another server that this one has not seen.
  Event Remote(const std::string& server, const json::value& content, const json::value& unsignedData = nullptr) {
    // Make builds and signs the event without submitting it, unlike Send. The event can then be
    // served by a scripted answer or submitted later by the test.
    auto ev = room_->Make(SignerOf(Key(server)), "@u:" + server, "m.room.message", std::nullopt, content, unsignedData);
    EXPECT_TRUE(ev.ok()) << ev.error();
    return ev.ok() ? *ev : Event();
  }

  // R -> A, B; A -> A1, A2; A1 -> A11, made in that order.
  void Thread() {
    R = Send(json::object{{"body", "root"}});
    A = ReplyOf(R);
    B = ReplyOf(R);
    A1 = ReplyOf(A);
    A2 = ReplyOf(A);
    A11 = ReplyOf(A1);
  }

  Reply Post(const std::string& path, const std::string& token, const std::string& body) {
    return Reply::Of(node_->Do("POST", path, token, body));
  }
  // An empty token stands for alice's here, so a request with no token at all has to go through
  // Post.
  Reply Walk(json::object body, const std::string& token = "") {
    return Post(kClientPath, token.empty() ? alice_ : token, json::serialize(body));
  }
  // The answer's event IDs, in order; fails the test on another status.
  std::vector<std::string> IDs(json::object body, bool* limited = nullptr) {
    Reply r = Walk(std::move(body));
    EXPECT_EQ(r.status, 200) << json::serialize(r.body);
    std::vector<std::string> ids;
    // An error body has no events or next_batch, and reading them would throw, hiding the status
    // failure recorded above.
    if (r.status != 200) return ids;
    EXPECT_EQ(r.body.at("next_batch"), "");
    for (const auto& ev : r.body.at("events").as_array()) ids.emplace_back(ev.at("event_id").as_string());
    if (limited) *limited = r.body.at("limited").as_bool();
    return ids;
  }
  static std::vector<std::string> Of(std::initializer_list<Event> evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) out.push_back(e.EventID());
    return out;
  }
  static void ExpectForbidden(const Reply& r) {
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body.at("errcode"), "M_FORBIDDEN");
    EXPECT_EQ(r.body.at("error"), kForbidden);
  }

  // A signed request of `from` on the federation route; a null body is
  // none.
  Reply Federated(const std::string& from, const json::value& body) {
    // An absent body and a JSON null differ on the wire. Mapping null to an empty optional lets a
    // test send a signed request with no content.
    std::optional<json::value> content;
    if (!body.is_null()) content = body;
    return testing::Signed(*node_, from, kFederationPath, content);
  }
  bool Stored(const std::string& eventID) {
    roomserver::api::QueryEventsByIDResponse res;
    EXPECT_FALSE(rs()->QueryEventsByID(Context::Background(), {{eventID}}, res));
    return !res.Events.empty();
  }
  // An answer of the events with the auth chain they need.
  Answer AnswerOf(std::vector<Event> events) {
    Answer a;
    a.Events = std::move(events);
    return a;
  }
  // Sorting first makes the hash independent of the order in which children are listed. The result
  // is the raw 32-byte digest, which callers encode to base64 themselves.
  static std::string HashOf(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    std::string joined;
    for (const auto& id : ids) joined += id;
    return crypto::SHA256(joined);
  }

  std::optional<testing::RoomBuilder> room_;
  Event R, A, B, A1, A2, A11;
};

TEST_P(ThreadsTest, RequestsThatAreRefused) {
  struct Case {
    const char* name;
    std::string token;
    std::string body;
    int status;
    std::string errcode;
    std::string error;
  };
  Thread();
  // An empty error column means the exact text is not pinned, because it comes from the JSON
  // parser. Such rows with status 400 are still checked for the "invalid json: " prefix.
  const std::vector<Case> cases = {
      {"no token", "-", "{}", 401, "M_MISSING_TOKEN", ""},
      {"unknown token", "nobody", "{}", 401, "M_UNKNOWN_TOKEN", ""},
      {"empty body", "", "", 400, "M_BAD_JSON", "invalid json: EOF"},
      {"not JSON", "", "{", 400, "M_BAD_JSON", ""},
      {"a key of the wrong type", "", R"({"event_id": 5})", 400, "M_BAD_JSON", ""},
      {"no event", "", "{}", 403, "M_FORBIDDEN", kForbidden},
      {"an unknown event", "", R"({"event_id": "$nothing"})", 403, "M_FORBIDDEN", kForbidden},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The token column has three meanings: "-" sends no token, an empty string sends alice's, and
    // anything else is sent as it stands.
    Reply r = Post(kClientPath, c.token == "-" ? "" : c.token.empty() ? alice_ : c.token, c.body);
    EXPECT_EQ(r.status, c.status) << json::serialize(r.body);
    EXPECT_EQ(r.body.at("errcode"), c.errcode.c_str());
    if (!c.error.empty()) {
      EXPECT_EQ(r.body.at("error"), c.error.c_str());
    } else if (c.status == 400) {
      EXPECT_TRUE(r.body.at("error").as_string().starts_with("invalid json: "));
    }
  }
  // Nothing of these reaches another server.
  EXPECT_TRUE(fed_.ThreadCalls().empty());
}

// A browser's preflight request carries no credentials, so both routes must answer OPTIONS before
// any token or signature check.
TEST_P(ThreadsTest, OptionsNeedsNeitherTokenNorSignature) {
  for (const char* path : {kClientPath, kFederationPath}) {
    SCOPED_TRACE(path);
    http::Response res = node_->Do("OPTIONS", path);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_TRUE(res.body.empty());
  }
}

TEST_P(ThreadsTest, WalksOfOneThread) {
  Thread();
  struct Case {
    const char* name;
    json::object body;
    std::vector<std::string> want;
    bool limited;
  };
  const std::string r = R.EventID();
  // With newest first, both walk orders give R, B, A, A2, A1, A11: B has no children, so going
  // deep from it changes nothing. The oldest-first rows are the ones that tell the orders apart.
  // Limits 0 and -5 still return the start event and report limited false, while limit 1 reports
  // true. An included parent comes on top of the limit: limit 1 from A yields both A and R.
  const std::vector<Case> cases = {
      {"breadth-first, oldest first", {{"event_id", r}, {"recent_first", false}}, Of({R, A, B, A1, A2, A11}), false},
      {"depth-first, oldest first",
       {{"event_id", r}, {"recent_first", false}, {"depth_first", true}},
       Of({R, A, A1, A11, A2, B}),
       false},
      {"breadth-first, newest first", {{"event_id", r}}, Of({R, B, A, A2, A1, A11}), false},
      {"depth-first, newest first", {{"event_id", r}, {"depth_first", true}}, Of({R, B, A, A2, A1, A11}), false},
      {"two levels", {{"event_id", r}, {"recent_first", false}, {"max_depth", 2}}, Of({R, A, B, A1, A2}), false},
      {"one child each", {{"event_id", r}, {"recent_first", false}, {"max_breadth", 1}}, Of({R, A, A1, A11}), false},
      {"no depth", {{"event_id", r}, {"max_depth", 0}}, Of({R}), false},
      {"no breadth", {{"event_id", r}, {"max_breadth", 0}}, Of({R}), false},
      {"limit 1", {{"event_id", r}, {"limit", 1}}, Of({R}), true},
      {"limit 3", {{"event_id", r}, {"limit", 3}, {"recent_first", false}}, Of({R, A, B}), true},
      {"limit 0", {{"event_id", r}, {"limit", 0}}, Of({R}), false},
      {"negative limit", {{"event_id", r}, {"limit", -5}}, Of({R}), false},
      {"limit 1 with the parent",
       {{"event_id", A.EventID()}, {"limit", 1}, {"include_parent", true}},
       Of({A, R}),
       false},
      {"the parent, then the walk",
       {{"event_id", A.EventID()}, {"include_parent", true}, {"recent_first", false}},
       Of({A, R, A1, A2, A11}),
       false},
      {"the children, then their children",
       {{"event_id", r}, {"include_children", true}, {"recent_first", false}},
       Of({R, A, B, A1, A2, A11}),
       false},
      {"up from three levels deep", {{"event_id", A11.EventID()}, {"direction", "up"}}, Of({A11, A1, A, R}), false},
      {"up, two levels", {{"event_id", A11.EventID()}, {"direction", "up"}, {"max_depth", 2}}, Of({A11, A1, A}), false},
      {"a batch is ignored", {{"event_id", r}, {"batch", "b"}, {"max_depth", 1}}, Of({R, B, A}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as the opposite of the wanted value, so the check fails if IDs returns early without
    // writing it.
    bool limited = !c.limited;
    EXPECT_EQ(IDs(c.body, &limited), c.want);
    EXPECT_EQ(limited, c.limited);
  }
}

// The limit counts the start event too: with limit 3, p takes one place and two of its five
// children fill the rest. The cut follows the sort order, so oldest first keeps children 0 and 1,
// and newest first keeps 4 and 3.
TEST_P(ThreadsTest, IncludedChildrenAreCutToTheLimit) {
  Event p = Send(json::object{{"body", "poll"}});
  std::vector<Event> children;
  for (int i = 0; i < 5; ++i) children.push_back(ReplyOf(p));
  bool limited = false;
  EXPECT_EQ(
      IDs({{"event_id", p.EventID()}, {"include_children", true}, {"limit", 3}, {"recent_first", false}}, &limited),
      Of({p, children[0], children[1]}));
  EXPECT_TRUE(limited);
  EXPECT_EQ(IDs({{"event_id", p.EventID()}, {"include_children", true}, {"limit", 3}}, &limited),
            Of({p, children[4], children[3]}));
}

TEST_P(ThreadsTest, EveryEventCarriesItsKnownChildren) {
  Thread();
  Reply r = Walk({{"event_id", R.EventID()}, {"recent_first", false}});
  ASSERT_EQ(r.status, 200);
  std::map<std::string, json::object> byID;
  for (const auto& ev : r.body.at("events").as_array()) {
    byID[std::string(ev.at("event_id").as_string())] = ev.as_object();
    // The client form, with the room.
    EXPECT_EQ(ev.at("room_id"), room_->RoomID.c_str());
  }
  auto unsignedOf = [&](const Event& e) -> json::object {
    // An event without child metadata may have no unsigned object at all, which is treated as an
    // empty one.
    const json::value* u = byID[e.EventID()].if_contains("unsigned");
    return u ? u->as_object() : json::object{};
  };
  const json::object root = unsignedOf(R);
  // Only direct children count: A and B make 2, and the events below A add nothing to R.
  EXPECT_EQ(root.at("children"), (json::object{{"m.reference", 2}}));
  const std::string hash(root.at("children_hash").as_string());
  // A 32-byte digest takes 43 base64 characters without padding, so this shows that the digest is
  // encoded raw and not as hex.
  EXPECT_EQ(hash.size(), 43u);
  EXPECT_EQ(hash, crypto::Base64EncodeUnpadded(HashOf({A.EventID(), B.EventID()})));
  EXPECT_EQ(unsignedOf(A1).at("children"), (json::object{{"m.reference", 1}}));
  // A11 and B are leaves. The keys are left out for them, not sent as a zero count or an empty
  // hash.
  EXPECT_FALSE(unsignedOf(A11).contains("children"));
  EXPECT_FALSE(unsignedOf(B).contains("children_hash"));
}

// The token stays the same throughout and just the membership changes, so each request must look
// at the room's current state. Having once been joined does not keep access after leaving.
TEST_P(ThreadsTest, OnlyJoinedUsersSeeTheThread) {
  Thread();
  const std::string bob = "@bob:local.test";
  const std::string bobToken = node_->Tokens->Add(bob);
  ExpectForbidden(Walk({{"event_id", R.EventID()}}, bobToken));
  ASSERT_FALSE(room_->Join(Local(), bob, {rs()}));
  EXPECT_EQ(Walk({{"event_id", R.EventID()}}, bobToken).status, 200);
  ASSERT_FALSE(room_->Send(Local(), bob, "m.room.member", bob, json::object{{"membership", "leave"}}, {rs()}).error());
  ExpectForbidden(Walk({{"event_id", R.EventID()}}, bobToken));
}

TEST_P(ThreadsTest, ANamedRoomConfinesTheAnswer) {
  Thread();
  testing::RoomBuilder other("!other:local.test");
  ASSERT_FALSE(other.Create(Local(), "@carol:local.test", {rs()}));
  const std::string carol = node_->Tokens->Add("@carol:local.test");
  // carol is not in R's room.
  ExpectForbidden(Walk({{"event_id", R.EventID()}, {"room_id", other.RoomID}}, carol));
  // alice is not in carol's room.
  ExpectForbidden(Walk({{"event_id", R.EventID()}, {"room_id", other.RoomID}}));
  ASSERT_FALSE(other.Join(Local(), kAlice, {rs()}));
  // Being in both rooms lifts the refusal, but the walk looks for children in the named room. A
  // and B are in R's room, so the start event comes back alone.
  EXPECT_EQ(IDs({{"event_id", R.EventID()}, {"room_id", other.RoomID}}), Of({R}));
}

TEST_P(ThreadsTest, AReplyCountsAsSoonAsTheRoomServerHasIt) {
  Thread();
  // The first walk finds no children, and the second must see b1 straight away, with no stale
  // empty result in between. The unrelated message sent after it must leave the answer alone.
  EXPECT_EQ(IDs({{"event_id", B.EventID()}}), Of({B}));
  Event b1 = ReplyOf(B);
  Send(json::object{{"body", "no relationship"}});
  EXPECT_EQ(IDs({{"event_id", B.EventID()}}), Of({B, b1}));
}

TEST_P(ThreadsTest, CapsHoldWhateverTheRequestAsks) {
  // The limits are fixed when the Feature is built, so testing others takes a new node. Thread
  // then has to run after this, in the new room.
  Start(config::MSC2836Limits{.MaxDepth = 1, .MaxBreadth = 1, .MaxLimit = 2});
  Thread();
  bool limited = true;
  // Only the first child of R is followed, and no deeper.
  EXPECT_EQ(
      IDs({{"event_id", R.EventID()}, {"recent_first", false}, {"max_depth", 100}, {"max_breadth", -1}}, &limited),
      Of({R, A}));
  // The answer fills the cap of 2 exactly, yet nothing was cut by the limit: breadth 1 dropped B
  // and depth 1 stopped at A. The flag reports the limit, not the breadth or depth caps.
  EXPECT_FALSE(limited);
  EXPECT_EQ(
      IDs({{"event_id", R.EventID()}, {"include_children", true}, {"limit", 1000}, {"recent_first", false}}, &limited),
      Of({R, A}));
  // Here the limit does cut. 1000 is lowered to 2, R and A use it up, and B is left over.
  EXPECT_TRUE(limited);
}

TEST_P(ThreadsTest, AnUnknownEventIsFetchedFromTheFirstServerThatHasIt) {
  Thread();
  for (const char* s : {"r1.test", "r2.test", "r3.test"}) JoinRemote(s);
  // The claim of one child is met by e1, which comes in the same answer. The walk therefore has no
  // reason to ask about e again, and the call count below stays at two.
  Event e = Remote("r2.test", ReplyTo(R.EventID()), json::object{{"children", json::object{{"m.reference", 1}}}});
  Event e1 = Remote("r2.test", ReplyTo(e.EventID()));
  // The three scripts cover an error, an answer and a server that must not be reached: r1 failing
  // moves on to r2, and r2 answering ends the search before r3.
  fed_.Threads["r1.test"] = [](const auto&) -> Result<Answer> { return NewError("r1 is down"); };
  fed_.Threads["r2.test"] = [&](const auto&) -> Result<Answer> { return AnswerOf({e, e1}); };
  fed_.Threads["r3.test"] = [&](const auto&) -> Result<Answer> { return AnswerOf({e}); };

  EXPECT_EQ(IDs({{"event_id", e.EventID()}, {"room_id", room_->RoomID}, {"max_depth", 4}, {"limit", 50}}), Of({e, e1}));
  auto calls = fed_.ThreadCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Server, "r1.test");
  EXPECT_EQ(calls[1].Server, "r2.test");
  // The request as forwarded.
  const auto& fwd = calls[1].Request;
  EXPECT_EQ(fwd.EventID, e.EventID());
  EXPECT_EQ(fwd.MaxDepth, 4);
  // The request named no breadth, so the default of 10 is what gets forwarded; the other numbers
  // are the caller's own.
  EXPECT_EQ(fwd.MaxBreadth, 10);
  EXPECT_EQ(fwd.Limit, 50);
  EXPECT_TRUE(fwd.RecentFirst);
  EXPECT_FALSE(fwd.IncludeParent);
  EXPECT_FALSE(fwd.IncludeChildren);
  EXPECT_EQ(fwd.Direction, "down");
  // The room only told this server whom to ask, and is left out of what is sent on.
  EXPECT_EQ(json::serialize(fwd.ToJSON()).find("room_id"), std::string::npos);
  // Both are now held here, and e1 is a child of e.
  EXPECT_TRUE(Stored(e.EventID()));
  EXPECT_TRUE(Stored(e1.EventID()));
  // Fetched events join the local thread like any other: e arrived last, so newest first puts it
  // ahead of B and A.
  EXPECT_EQ(IDs({{"event_id", R.EventID()}, {"max_depth", 1}}), Of({R, e, B, A}));
}

// Seven servers are in the room and none has a scripted answer, so the search stops because of its
// own bound and not because it found the event or ran out of servers.
TEST_P(ThreadsTest, AtMostFiveOtherServersAreAsked) {
  for (const char* s : {"r1.test", "r2.test", "r3.test", "r4.test", "r5.test", "r6.test", "r7.test"}) JoinRemote(s);
  ExpectForbidden(Walk({{"event_id", "$unknown"}, {"room_id", room_->RoomID}}));
  std::vector<std::string> asked;
  for (const auto& c : fed_.ThreadCalls()) asked.push_back(c.Server);
  EXPECT_EQ(asked, (std::vector<std::string>{"r1.test", "r2.test", "r3.test", "r4.test", "r5.test"}));
}

TEST_P(ThreadsTest, NothingIsFetchedForOutsidersOrServers) {
  JoinRemote("r1.test");
  // r1 is ready to answer, so an empty call log at the end shows that the requests were refused
  // before any fetch, and not that a fetch failed.
  fed_.Threads["r1.test"] = [&](const auto&) -> Result<Answer> { return AnswerOf({}); };
  const std::string outsider = node_->Tokens->Add("@dave:local.test");
  ExpectForbidden(Walk({{"event_id", "$unknown"}, {"room_id", room_->RoomID}}, outsider));
  // A server's request for an unknown event, even from one in the room.
  Reply r = Federated("r1.test", json::object{{"event_id", "$unknown"}, {"room_id", room_->RoomID}});
  ExpectForbidden(r);
  EXPECT_TRUE(fed_.ThreadCalls().empty());
}

TEST_P(ThreadsTest, EventsWithBadSignaturesAreDropped) {
  Thread();
  JoinRemote("r1.test");
  Event good = Remote("r1.test", ReplyTo(R.EventID()));
  // Signed with a key r1 does not have.
  TestServerKey impostor;
  impostor.Name = "r1.test";
  auto forged = room_->Make(SignerOf(impostor), "@u:r1.test", "m.room.message", std::nullopt, ReplyTo(R.EventID()));
  ASSERT_TRUE(forged.ok());
  Event unknownRoot = Remote("r1.test", json::object{{"body", "root"}});
  fed_.Threads["r1.test"] = [&](const auto&) -> Result<Answer> { return AnswerOf({unknownRoot, good, *forged}); };
  // good is missing from the answer because it replies to R, not to the event asked for; the next
  // line shows that it was stored all the same. The forged event is dropped alone and does not
  // spoil the rest of the answer.
  EXPECT_EQ(IDs({{"event_id", unknownRoot.EventID()}, {"room_id", room_->RoomID}}), Of({unknownRoot}));
  EXPECT_TRUE(Stored(good.EventID()));
  EXPECT_FALSE(Stored(forged->EventID()));
}

TEST_P(ThreadsTest, EventsWithUnfetchedChildrenAreRefreshedOnce) {
  JoinRemote("r1.test");
  Event root = Send(json::object{{"body", "root"}});
  // Each case: a child of root whose unsigned data claims children, some
  // of which are here.
  struct Case {
    const char* name;
    int64_t claimed;
    int local;
    bool sameHash;
    bool explored;
    bool refreshed;
  };
  // Counts are compared first. A claim of 3 against 1 held calls for a fetch unless the event is
  // marked explored, and a claim of 1 against 2 does not. Only at equal counts does the hash
  // decide: 2 against 2 is fetched when the hashes differ, since the two sides then know different
  // children.
  const std::vector<Case> cases = {
      {"claims more, explored already", 3, 1, false, true, false},
      {"claims more", 3, 1, false, false, true},
      {"claims as many, same hash", 2, 2, true, false, false},
      {"claims as many, another hash", 2, 2, false, false, true},
      {"claims fewer", 1, 2, false, false, false},
  };
  // The refresh succeeds but brings nothing, so the claim stays unmet. What stops a second fetch
  // is the explored mark, not a count that has caught up.
  fed_.Threads["r1.test"] = [&](const auto&) -> Result<Answer> { return AnswerOf({}); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parent's ID does not cover its unsigned data, so the claim (with
    // the hash of the children) is set once the children are made.
    auto parent = room_->Make(Local(), kAlice, "m.room.message", std::nullopt, ReplyTo(root.EventID()));
    ASSERT_TRUE(parent.ok());
    std::vector<Event> children;
    std::vector<std::string> childIDs;
    for (int i = 0; i < c.local; ++i) {
      children.push_back(Remote("r1.test", ReplyTo(parent->EventID())));
      childIDs.push_back(children.back().EventID());
    }
    // The filler has the length of a real digest, so it decodes normally and differs in value
    // alone.
    const std::string hash = c.sameHash ? HashOf(childIDs) : std::string(32, 'x');
    ASSERT_TRUE(parent
                    ->SetUnsigned(json::object{{"children", json::object{{"m.reference", c.claimed}}},
                                               {"children_hash", hollowmere::Base64Bytes{hash}.Encode()}})
                    .ok());
    ASSERT_FALSE(room_->Submit(*parent, {rs()}));
    for (const auto& child : children) ASSERT_FALSE(room_->Submit(child, {rs()}, false));
    // Sets the mark directly in the store, to stand for a refresh made by an earlier request.
    if (c.explored) {
      ASSERT_FALSE(node_->Threads->DB().MarkChildrenExplored(Context::Background(), parent->EventID()));
    }

    // The call log runs through all cases, so each case looks just at the calls added after this
    // point.
    const size_t before = fed_.ThreadCalls().size();
    // Every case leaves another child under root. The wide breadth and limit make sure that the
    // newest parent is not crowded out, and depth 1 shows that an event is refreshed even when the
    // walk goes no deeper than it.
    Reply r = Walk({{"event_id", root.EventID()}, {"max_depth", 1}, {"limit", 1000}, {"max_breadth", 100}});
    ASSERT_EQ(r.status, 200);
    auto calls = fed_.ThreadCalls();
    const bool askedAboutParent =
        std::any_of(calls.begin() + static_cast<ptrdiff_t>(before), calls.end(),
                    [&](const auto& call) { return call.Request.EventID == parent->EventID(); });
    EXPECT_EQ(askedAboutParent, c.refreshed);
    // Once refreshed, it is not asked about again; the start event never is.
    Walk({{"event_id", root.EventID()}, {"max_depth", 1}, {"limit", 1000}, {"max_breadth", 100}});
    auto again = fed_.ThreadCalls();
    // Counting over the whole log works because each case makes its own parent. A refreshed one
    // must show exactly one call after two walks.
    EXPECT_EQ(std::count_if(again.begin(), again.end(),
                            [&](const auto& call) { return call.Request.EventID == parent->EventID(); }),
              c.refreshed ? 1 : 0);
    EXPECT_EQ(std::count_if(again.begin(), again.end(),
                            [&](const auto& call) { return call.Request.EventID == root.EventID(); }),
              0);
  }
}

TEST_P(ThreadsTest, ChildrenBroughtInByARefreshAreWalked) {
  JoinRemote("r1.test");
  Event root = Send(json::object{{"body", "root"}});
  Event claimed = Send(ReplyTo(root.EventID()), kAlice, json::object{{"children", json::object{{"m.reference", 1}}}});
  Event theirs = Remote("r1.test", ReplyTo(claimed.EventID()));
  fed_.Threads["r1.test"] = [&](const auto&) -> Result<Answer> { return AnswerOf({theirs}); };
  // The first round fetches theirs, and the second finds it in the store. The single call checked
  // after the loop therefore covers both walks, and the fetched event must appear in the very
  // answer that triggered the fetch.
  for (bool recentFirst : {false, true}) {
    SCOPED_TRACE(recentFirst);
    EXPECT_EQ(IDs({{"event_id", root.EventID()}, {"recent_first", recentFirst}}), Of({root, claimed, theirs}));
  }
  EXPECT_EQ(fed_.ThreadCalls().size(), 1u);
}

TEST_P(ThreadsTest, IncludingUnfetchedChildrenAsksForThemEveryTime) {
  JoinRemote("r1.test");
  Event parent = Send(json::object{{"body", "root"}});
  // Claims two children although r1 can supply just one, so the count remains short after every
  // fetch.
  Event start = Send(ReplyTo(parent.EventID()), kAlice, json::object{{"children", json::object{{"m.reference", 2}}}});
  Event theirs = Remote("r1.test", ReplyTo(start.EventID()));
  fed_.Threads["r1.test"] = [&](const auto&) -> Result<Answer> { return AnswerOf({theirs}); };
  // Depth 0 keeps the walk itself from adding events, so theirs can only have come through
  // include_children.
  EXPECT_EQ(IDs({{"event_id", start.EventID()}, {"include_children", true}, {"max_depth", 0}}), Of({start, theirs}));
  auto calls = fed_.ThreadCalls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& fetch = calls[0].Request;
  EXPECT_EQ(fetch.EventID, start.EventID());
  // The fetch is built for its purpose and does not forward the caller's values: one level deep
  // with unlimited breadth (-1), although the caller asked for depth 0.
  EXPECT_EQ(fetch.MaxDepth, 1);
  EXPECT_EQ(fetch.MaxBreadth, -1);
  EXPECT_EQ(fetch.Limit, 100);
  EXPECT_TRUE(fetch.RecentFirst);
  EXPECT_FALSE(fetch.DepthFirst);
  EXPECT_EQ(fetch.Direction, "down");
  // Still one child fewer than claimed, and not marked: asked again.
  IDs({{"event_id", start.EventID()}, {"include_children", true}, {"max_depth", 0}});
  EXPECT_EQ(fed_.ThreadCalls().size(), 2u);
}

TEST_P(ThreadsTest, TheFederationRouteAnswersJoinedServersWithTheAuthChain) {
  Thread();
  JoinRemote("r1.test");
  // r2 signs correctly but has not joined the room. A valid signature proves who is asking and
  // gives no right to the event.
  EXPECT_EQ(Federated("r2.test", json::object{{"event_id", R.EventID()}}).status, 403);
  Reply r = Federated("r1.test", json::object{{"event_id", R.EventID()}, {"recent_first", false}, {"max_depth", 1}});
  ASSERT_EQ(r.status, 200) << json::serialize(r.body);
  auto answer = Answer::FromJSON(r.body, "6");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->NextBatch, "");
  EXPECT_FALSE(answer->Limited);
  std::vector<std::string> ids;
  for (const auto& ev : answer->Events) ids.push_back(ev.EventID());
  EXPECT_EQ(ids, Of({R, A, B}));
  // Child metadata travels in the federation form too.
  EXPECT_NE(answer->Events[0].Unsigned().find("children_hash"), std::string::npos);
  // Every auth event of the answer's events, each once.
  std::set<std::string> want, got;
  // The check runs one way: all cited auth events must be in the chain, which may also hold their
  // own ancestors. The got set doubles as a duplicate check, since a second insert of the same ID
  // returns false.
  for (const auto& ev : answer->Events) want.insert(ev.AuthEventIDs().begin(), ev.AuthEventIDs().end());
  for (const auto& ev : answer->AuthChain) EXPECT_TRUE(got.insert(ev.EventID()).second) << "repeated";
  for (const auto& id : want) EXPECT_TRUE(got.contains(id)) << id;
}

TEST_P(ThreadsTest, TheFederationRouteChecksTheRequest) {
  JoinRemote("r1.test");
  http::Response unsignedRes = node_->Do("POST", kFederationPath, "", R"({"event_id":"$x"})");
  // The signature is checked before the body is read, so this is a 401 whatever the body holds.
  EXPECT_EQ(unsignedRes.status, 401);
  // Valid JSON of the wrong shape, under a valid signature, gets past verification and is then
  // refused by the request parser, in the same words as on the client route.
  Reply bad = Federated("r1.test", json::value(json::array{1}));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.at("errcode"), "M_BAD_JSON");
  EXPECT_TRUE(bad.body.at("error").as_string().starts_with("invalid json: "));
  Reply empty = Federated("r1.test", nullptr);
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body.at("error"), "invalid json: EOF");
}

KV_ENGINE_SUITE(ThreadsTest);

// A store holding only edges, for walks over shapes a room server could
// not hold.
class EdgesOnly final : public Database {
 public:
  // Empty metadata claims no children, so a walk over this store finds nothing to refresh.
  Result<StoredChildMetadata> ChildMetadata(Context, const std::string&) override { return StoredChildMetadata{}; }
  Result<std::vector<EventInfo>> ChildrenForParent(Context, const std::string& parentID, const std::string&,
                                                   bool) override {
    // Both directions count into the same map, keyed by the ID looked up. A test can then tell
    // whether a walk expanded an event twice, whichever way it went.
    ++reads[parentID];
    std::vector<EventInfo> out;
    for (const auto& [p, c] : edges) {
      if (p == parentID) out.push_back(EventInfo{c, 0, "!r"});
    }
    return out;
  }
  Error MarkChildrenExplored(Context, const std::string&) override { return {}; }
  Result<EventInfo> ParentForChild(Context, const std::string& childID, const std::string&) override {
    ++reads[childID];
    for (const auto& [p, c] : edges) {
      if (c == childID) return EventInfo{p, 0, "!r"};
    }
    // The no-rows error stands for an event without a parent, the normal end of a walk up, as
    // opposed to a store failure.
    return sqlutil::ErrNoRows;
  }
  Error StoreRelation(Context, const hollowmere::HeaderedEvent&) override { return {}; }
  Error UpdateChildMetadata(Context, const hollowmere::HeaderedEvent&) override { return {}; }

  std::vector<std::pair<std::string, std::string>> edges;
  std::map<std::string, int> reads;
};

TEST(WalkerTest, AnEventReachedAgainIsNotExpandedAgain) {
  // $x -> $y -> $z -> $x: a cycle, and $w under both $x and $y.
  struct Case {
    const char* name;
    bool depthFirst;
    std::string direction;
  };
  for (const auto& c :
       std::vector<Case>{{"breadth-first", false, "down"}, {"depth-first", true, "down"}, {"up", false, "up"}}) {
    SCOPED_TRACE(c.name);
    EdgesOnly db;
    // Down from $x, the walk reaches $y and $w, then $z under $y; the edges back to $w and $x lead
    // to events already seen. Up, it goes from $x to $z to $y and stops at $x.
    db.edges = {{"$x", "$y"}, {"$y", "$z"}, {"$z", "$x"}, {"$x", "$w"}, {"$y", "$w"}};
    EventRelationshipRequest req;
    // Far more levels than the graph has events, so a walk that did not remember what it had seen
    // would go round the cycle and show counts above 1.
    req.MaxDepth = 50;
    req.MaxBreadth = -1;
    req.DepthFirst = c.depthFirst;
    req.Direction = c.direction;
    std::map<std::string, int> reached;
    Walker w(Context::Background(), req, db, [&](const Walker::WalkInfo& wi) {
      ++reached[wi.Info.EventID];
      // Returning false lets the walk go on, so it ends by running out of new events and reports
      // limited as false.
      return false;
    });
    auto limited = w.WalkFrom("$x");
    ASSERT_TRUE(limited.ok());
    EXPECT_FALSE(*limited);
    for (const auto& [id, n] : reached) EXPECT_EQ(n, 1) << id;
    for (const auto& [id, n] : db.reads) EXPECT_EQ(n, 1) << id;
    // The callback hears of events found from the start, not of the start itself, even when the
    // cycle leads back to it.
    EXPECT_FALSE(reached.contains("$x"));
  }
}

// A room server holding one event, whose auth chain query fails.
class NoAuthChain final : public roomserver::api::testing::FakeRoomserverAPI {
 public:
  Error QueryEventsByID(Context, const roomserver::api::QueryEventsByIDRequest& req,
                        roomserver::api::QueryEventsByIDResponse& res) override {
    for (const auto& id : req.EventIDs) {
      // An ID that is not held is left out of the answer without an error, so callers must look at
      // what came back.
      if (id == event.EventID()) res.Events.push_back(event.Headered("6"));
    }
    return {};
  }
  Error QueryAuthChain(Context, const roomserver::api::QueryAuthChainRequest&,
                       roomserver::api::QueryAuthChainResponse&) override {
    return NewError("auth chain unavailable");
  }
  Event event;
};

TEST(ThreadsFederationTest, AFailedAuthChainQueryStillAnswers) {
  NoAuthChain rs;
  rs.event =
      hollowmere::testing::BuildTestEvent(Key("local.test"), "!r:local.test", "@alice:local.test", "m.room.message",
                                          std::nullopt, json::object{{"body", "hi"}}, json::array{"$create"}, {}, 2);
  testing::ScriptedFederation fed;
  // Lists r1.test as a server in the room. Without it the request would be refused before the auth
  // chain query that this test is about.
  fed.Hosts = [](const std::string&) -> Result<std::vector<hollowmere::ServerName>> {
    return std::vector<hollowmere::ServerName>{"r1.test"};
  };
  auto keys = std::make_shared<hollowmere::testing::StaticKeyDatabase>();
  keys->Add(Key("r1.test"));
  auto ring = hollowmere::testing::NewTestKeyRing(keys);
  auto db = std::make_shared<EdgesOnly>();
  // The null entry is the DB pointer, which the constructor fills in from the store passed beside
  // it. The defaults in MSC2836Limits leave this small request unaffected.
  Feature f(WalkDeps{&rs, nullptr, &fed, ring.get(), "local.test"}, db, config::MSC2836Limits{});
  http::Request req = hollowmere::testing::Incoming(
      hollowmere::testing::SignedRequest(Key("r1.test"), "local.test", "POST", kFederationPath,
                                         json::value(json::object{{"event_id", rs.event.EventID()}})));
  util::JSONResponse res = f.FederationRequest(req);
  ASSERT_EQ(res.Code, 200);
  const json::value& body = std::get<json::value>(res.JSON);
  // After the failed query the key is still there with an empty array, so a receiver can parse the
  // answer as usual.
  EXPECT_EQ(body.at("auth_chain"), json::array{});
  ASSERT_EQ(body.at("events").as_array().size(), 1u);
  EXPECT_TRUE(fed.ThreadCalls().empty());
}

TEST(EventRelationshipRequestTest, DefaultsAndCaps) {
  // Text after the first JSON value is ignored, and an explicit null counts as an absent key, so
  // limit keeps its default of 100.
  auto r = NewEventRelationshipRequest(R"({"event_id":"$e","limit":null} trailing)");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->EventID, "$e");
  EXPECT_EQ(r->Limit, 100);
  EXPECT_EQ(r->MaxDepth, 3);
  EXPECT_EQ(r->MaxBreadth, 10);
  EXPECT_TRUE(r->RecentFirst);
  EXPECT_EQ(r->Direction, "down");

  struct Case {
    int64_t depth, breadth, limit;
    int64_t wantDepth, wantBreadth, wantLimit;
  };
  const config::MSC2836Limits caps{.MaxDepth = 5, .MaxBreadth = 6, .MaxLimit = 7};
  // Columns are depth, breadth and limit, then what Cap should leave. Values within the caps stay,
  // and 99 falls to 5, 6 and 7. Negative values differ by field: depth and limit become -1, while
  // a negative breadth means unlimited and so becomes the cap of 6. The extreme integers check
  // that the comparisons do not overflow.
  for (const auto& c : std::vector<Case>{{3, 2, 1, 3, 2, 1},
                                         {99, 99, 99, 5, 6, 7},
                                         {-9, -1, -9, -1, 6, -1},
                                         {INT64_MAX, INT64_MIN, INT64_MIN, 5, 6, -1}}) {
    EventRelationshipRequest req;
    req.MaxDepth = c.depth;
    req.MaxBreadth = c.breadth;
    req.Limit = c.limit;
    req.Cap(caps);
    EXPECT_EQ(req.MaxDepth, c.wantDepth);
    EXPECT_EQ(req.MaxBreadth, c.wantBreadth);
    EXPECT_EQ(req.Limit, c.wantLimit);
  }
}

}  // namespace
}  // namespace korvalin::mscs::msc2836
