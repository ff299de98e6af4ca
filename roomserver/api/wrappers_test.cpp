/*
 * Runs the wrappers against RecordingAPI, an in-memory room server that stores the requests it is
 * given and replies from fields the test fills in. Tests set those fields, call a wrapper, then
 * check both the recorded request and the value that came back. Ev builds the small events used as
 * input, and InputIDs reduces a recorded request to its event IDs so that order can be compared.
 * Failures are switched on through queryErr, inviteErr or the canned answers, and LogCapture shows
 * what was logged meanwhile.
 */
#include "roomserver/api/wrappers.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "hollowmere/auth.h"
#include "hollowmere/auth_fixture_test.h"
#include "internal/log.h"
#include "roomserver/api/fakeapi_test.h"

namespace korvalin::roomserver::api {
namespace {

using hollowmere::testing::EventFields;
using hollowmere::testing::MakeEvent;

// Type and sender are fixed, so events differ only in ID, auth list and state key. The default
// state key makes a state event; passing std::nullopt makes an ordinary one.
hollowmere::Event Ev(const std::string& id, std::vector<std::string> auth, std::optional<std::string> stateKey = "") {
  EventFields f;
  f.id = id;
  f.type = "m.room.test";
  f.sender = "@u:a";
  f.state_key = std::move(stateKey);
  f.auth = std::move(auth);
  return MakeEvent("7", f);
}

// Keeps the order of the inputs, which the ordering tests rely on. Event must be set in each
// input, as it is dereferenced unchecked.
std::vector<std::string> InputIDs(const InputRoomEventsRequest& req) {
  std::vector<std::string> ids;
  for (const auto& in : req.InputRoomEvents) ids.push_back(in.Event->EventRef().EventID());
  return ids;
}

// Records each call and answers with what the test sets.
class RecordingAPI : public testing::FakeRoomserverAPI {
 public:
  // Has no return value, so a test simulates failure by filling inputAnswer.
  void InputRoomEvents(Context, const InputRoomEventsRequest& req, InputRoomEventsResponse& res) override {
    inputs.push_back(req);
    res = inputAnswer;
  }
  Error PerformInvite(Context, const PerformInviteRequest& req, PerformInviteResponse& res) override {
    invites.push_back(req);
    // The answer and the returned error are set independently, which lets a test produce a failed
    // call or a successful call carrying a refusal.
    res = inviteAnswer;
    return inviteErr;
  }
  Error QueryEventsByID(Context, const QueryEventsByIDRequest& req, QueryEventsByIDResponse& res) override {
    // Recorded before the error check, so failing queries show up here too.
    eventQueries.push_back(req.EventIDs);
    if (queryErr) return queryErr;
    for (const auto& id : req.EventIDs) {
      // Unknown IDs are skipped without an error, leaving a shorter list; for a single ID that is
      // the empty answer GetEvent maps to absent.
      if (auto it = events.find(id); it != events.end()) res.Events.push_back(it->second);
    }
    return {};
  }
  Error QueryCurrentState(Context, const QueryCurrentStateRequest& req, QueryCurrentStateResponse& res) override {
    if (queryErr) return queryErr;
    // Only this room has state. Others get a successful but empty answer, which differs from a
    // failed query.
    if (req.RoomID != "!r:a") return {};
    for (const auto& t : req.StateTuples) {
      if (auto it = state.find(t); it != state.end()) res.StateEvents[t] = it->second;
    }
    return {};
  }
  Error QueryServerBannedFromRoom(Context, const QueryServerBannedFromRoomRequest& req,
                                  QueryServerBannedFromRoomResponse& res) override {
    if (queryErr) return queryErr;
    // Banned for this one pair of server and room, so tests can vary either half and expect false.
    res.Banned = req.ServerName == "evil.org" && req.RoomID == "!r:a";
    return {};
  }
  Error QueryBulkStateContent(Context, const QueryBulkStateContentRequest& req,
                              QueryBulkStateContentResponse& res) override {
    bulkQueries.push_back(req);
    if (queryErr) return queryErr;
    // The canned answer is returned whatever rooms or tuples were asked for; the request is
    // checked separately through bulkQueries.
    res = bulkAnswer;
    return {};
  }

  std::vector<InputRoomEventsRequest> inputs;
  InputRoomEventsResponse inputAnswer;
  std::vector<PerformInviteRequest> invites;
  PerformInviteResponse inviteAnswer;
  Error inviteErr;
  std::vector<std::vector<std::string>> eventQueries;
  std::map<std::string, hollowmere::HeaderedEvent> events;
  std::map<hollowmere::StateKeyTuple, hollowmere::HeaderedEvent> state;
  std::vector<QueryBulkStateContentRequest> bulkQueries;
  QueryBulkStateContentResponse bulkAnswer;
  // Makes all four query methods fail at once while set. InputRoomEvents and PerformInvite ignore
  // it.
  Error queryErr;
};

TEST(SendEventsTest, OneInputPerEventAndTheResponseAsError) {
  RecordingAPI rs;
  auto a = Ev("$a", {"$c"}).Headered("7");
  // The auth list is deliberately not in alphabetical order, so the check further down shows that
  // it is passed on in the event's own order.
  auto b = Ev("$b", {"$c", "$a"}, std::nullopt).Headered("7");
  TransactionID txn{7, "t1"};
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(SendEvents(Context::Background(), rs, KindNew, {a, b}, "a.org", txn));
  ASSERT_EQ(rs.inputs.size(), 1u);
  const auto& ins = rs.inputs[0].InputRoomEvents;
  ASSERT_EQ(ins.size(), 2u);
  EXPECT_EQ(InputIDs(rs.inputs[0]), (std::vector<std::string>{"$a", "$b"}));
  EXPECT_EQ(ins[1].AuthEventIDs, (std::vector<std::string>{"$c", "$a"}));
  for (const auto& in : ins) {
    EXPECT_EQ(in.Kind, KindNew);
    EXPECT_EQ(in.SendAsServer, "a.org");
    EXPECT_EQ(in.TransactionID, txn);
    // SendEvents never attaches state, even though $a is itself a state event.
    EXPECT_FALSE(in.HasState);
    EXPECT_TRUE(in.StateEventIDs.empty());
  }

  // The flag beside the message decides the kind of error: true turns the response into a
  // NotAllowed that As can find, false into a plain error with a prefixed message.
  rs.inputAnswer = {"eventauth: no", true};
  Error refused = SendEvents(Context::Background(), rs, KindNew, {a}, "", std::nullopt);
  EXPECT_NE(As<hollowmere::NotAllowed>(refused), nullptr);
  rs.inputAnswer = {"disk full", false};
  // An empty list is still submitted, which is why the fake's answer comes back.
  Error broken = SendInputRoomEvents(Context::Background(), rs, {});
  EXPECT_EQ(broken.Message(), "InputRoomEventsResponse: disk full");
  EXPECT_EQ(As<hollowmere::NotAllowed>(broken), nullptr);
}

TEST(SendEventWithStateTest, OutliersInAuthOrderThenTheEvent) {
  // create <- power <- member; the auth chain repeats power.
  auto create = Ev("$create", {});
  auto power = Ev("$power", {"$create"});
  auto member = Ev("$member", {"$create", "$power"});
  auto topic = Ev("$topic", {"$create", "$power", "$member"});
  hollowmere::RespState resp;
  // Listed in the reverse of auth order, so the expected order cannot come from merely copying the
  // list.
  resp.StateEvents = {topic, member, power, create};
  // Both events are also in StateEvents. The expected lists name them once, so duplicates must be
  // merged before submission.
  resp.AuthEvents = {power, create};
  auto event = Ev("$new", {"$create", "$power", "$member"}, std::nullopt).Headered("7");

  struct Case {
    const char* name;
    std::set<std::string> have;
    std::vector<std::string> wantIDs;
  };
  // Held events drop out without disturbing the order of the rest. With $create and $member held,
  // $power still precedes $topic, and the new event stays last.
  const std::vector<Case> cases = {
      {"nothing held", {}, {"$create", "$power", "$member", "$topic", "$new"}},
      {"some held", {"$create", "$member"}, {"$power", "$topic", "$new"}},
      {"all held", {"$create", "$power", "$member", "$topic"}, {"$new"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake per case keeps the count of recorded calls at one.
    RecordingAPI rs;
    ASSERT_FALSE(SendEventWithState(Context::Background(), rs, KindNew, resp, event, c.have));
    ASSERT_EQ(rs.inputs.size(), 1u);
    const auto& ins = rs.inputs[0].InputRoomEvents;
    EXPECT_EQ(InputIDs(rs.inputs[0]), c.wantIDs);
    // Stops before the last input, which is the new event. When all state is held there is one
    // input and the loop does not run.
    for (size_t i = 0; i + 1 < ins.size(); ++i) {
      EXPECT_EQ(ins[i].Kind, KindOutlier);
      EXPECT_EQ(ins[i].Event->RoomVersion, "7");
      EXPECT_EQ(ins[i].AuthEventIDs, ins[i].Event->EventRef().AuthEventIDs());
      EXPECT_FALSE(ins[i].HasState);
    }
    const auto& last = ins.back();
    EXPECT_EQ(last.Kind, KindNew);
    EXPECT_TRUE(last.HasState);
    // The same in all three cases: state IDs follow the order of StateEvents, not auth order, and
    // include events that were held and so not resubmitted.
    EXPECT_EQ(last.StateEventIDs, (std::vector<std::string>{"$topic", "$member", "$power", "$create"}));
    EXPECT_EQ(last.AuthEventIDs, (std::vector<std::string>{"$create", "$power", "$member"}));
    // This wrapper takes no send-as server or transaction, so both stay unset.
    EXPECT_EQ(last.SendAsServer, "");
    EXPECT_FALSE(last.TransactionID);
  }
}

TEST(SendEventWithStateTest, AuthCycleSubmitsNothing) {
  hollowmere::RespState resp;
  // The loop runs from $x to $y to $z and back to $x, crossing from the state events into the auth
  // events, so walking either list alone would not reveal it.
  resp.StateEvents = {Ev("$x", {"$y"})};
  resp.AuthEvents = {Ev("$y", {"$z"}), Ev("$z", {"$x"})};
  RecordingAPI rs;
  Error err = SendEventWithState(Context::Background(), rs, KindNew, resp, Ev("$new", {"$x"}).Headered("7"), {});
  EXPECT_EQ(err.Message(), "hollowmere: auth event cycle for ID \"$x\"");
  // The error arises while the outliers are being ordered, before the request is built, so not
  // even the events outside a cycle could have been sent.
  EXPECT_TRUE(rs.inputs.empty());
}

TEST(SendEventWithStateTest, DeepAuthChainFromAPeer) {
  // A chain this deep would exhaust the stack of a recursive walk.
  constexpr int kDepth = 100000;
  hollowmere::RespState resp;
  resp.AuthEvents.reserve(kDepth);
  // The root of the chain, with no auth events. Each later event i names i - 1 as its only auth
  // event, so ordering the last one means following the whole chain.
  resp.AuthEvents.push_back(Ev("$0", {}));
  for (int i = 1; i < kDepth; ++i)
    resp.AuthEvents.push_back(Ev("$" + std::to_string(i), {"$" + std::to_string(i - 1)}));
  // The tip is in both lists, yet must be submitted once.
  resp.StateEvents = {resp.AuthEvents.back()};
  RecordingAPI rs;
  ASSERT_FALSE(SendEventWithState(Context::Background(), rs, KindNew, resp,
                                  Ev("$new", {"$" + std::to_string(kDepth - 1)}).Headered("7"), {}));
  ASSERT_EQ(rs.inputs.size(), 1u);
  const auto& ins = rs.inputs[0].InputRoomEvents;
  // 100000 distinct outliers plus the new event make 100001 inputs; a duplicated tip would make
  // one more.
  ASSERT_EQ(ins.size(), static_cast<size_t>(kDepth) + 1);
  EXPECT_EQ(ins.front().Event->EventRef().EventID(), "$0");
  // Index 99999 holds the last outlier, "$99999". The new event follows it at index 100000.
  EXPECT_EQ(ins[kDepth - 1].Event->EventRef().EventID(), "$" + std::to_string(kDepth - 1));
}

TEST(SendInviteTest, RequestAndOutcomes) {
  // Ev builds the event under version "7" but the header says "5", so the check on RoomVersion
  // below shows that the request takes the header's value.
  auto invite = Ev("$inv", {}, "@t:b").Headered("5");
  hollowmere::InviteV2StrippedState stripped;
  stripped.Type = "m.room.name";
  const Error cause = NewError("connection refused");
  PerformError refusal{"not allowed to invite", 0, PerformErrorNotAllowed};

  struct Case {
    const char* name;
    Error callErr;
    std::optional<PerformError> resErr;
    std::string wantText;
  };
  // The three outcomes SendInvite tells apart. Only the failed call gains the
  // "rsAPI.PerformInvite: " prefix; the refusal keeps its own text.
  const std::vector<Case> cases = {
      {"success", {}, std::nullopt, ""},
      {"call fails", cause, std::nullopt, "rsAPI.PerformInvite: connection refused"},
      {"refused", {}, refusal, "1 : not allowed to invite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingAPI rs;
    rs.inviteErr = c.callErr;
    rs.inviteAnswer.Error = c.resErr;
    Error err = SendInvite(Context::Background(), rs, invite, {stripped}, "a.org", TransactionID{1, "x"});
    EXPECT_EQ(err.Message(), c.wantText);
    if (c.callErr) {
      // The added prefix must not hide the cause: callers can still match the underlying error.
      EXPECT_TRUE(Is(err, cause));
    }
    if (c.resErr) {
      // Callers need the code as well as the text, so the refusal has to remain recoverable from
      // the plain Error.
      const PerformError* pe = FindPerformError(err);
      ASSERT_NE(pe, nullptr);
      EXPECT_EQ(pe->Code, PerformErrorNotAllowed);
      EXPECT_EQ(pe->Msg, "not allowed to invite");
    }
    // Checked in the failing cases as well, since the fake records the request before it answers.
    ASSERT_EQ(rs.invites.size(), 1u);
    const auto& req = rs.invites[0];
    EXPECT_EQ(req.RoomVersion, "5");
    EXPECT_EQ(req.Event->EventRef().EventID(), "$inv");
    ASSERT_EQ(req.InviteRoomState.size(), 1u);
    EXPECT_EQ(req.InviteRoomState[0].Type, "m.room.name");
    EXPECT_EQ(req.SendAsServer, "a.org");
    EXPECT_EQ(req.TransactionID, (TransactionID{1, "x"}));
  }
}

TEST(QueryWrappersTest, GetEventAndGetStateEvent) {
  RecordingAPI rs;
  auto ev = Ev("$known", {}).Headered("7");
  rs.events["$known"] = ev;
  rs.state[{"m.room.topic", ""}] = ev;
  // Created before the first lookup so that the absent answers below are covered by the check that
  // nothing was logged.
  LogCapture cap;

  auto got = GetEvent(Context::Background(), rs, "$known");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->EventRef().EventID(), "$known");
  EXPECT_EQ(rs.eventQueries.back(), (std::vector<std::string>{"$known"}));
  EXPECT_FALSE(GetEvent(Context::Background(), rs, "$unknown"));

  auto st = GetStateEvent(Context::Background(), rs, "!r:a", {"m.room.topic", ""});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->EventRef().EventID(), "$known");
  // Right type, wrong state key: both parts of the tuple must match.
  EXPECT_FALSE(GetStateEvent(Context::Background(), rs, "!r:a", {"m.room.topic", "x"}));
  EXPECT_FALSE(GetStateEvent(Context::Background(), rs, "!other:a", {"m.room.topic", ""}));
  EXPECT_TRUE(cap.Entries().empty()) << "nothing is logged for an absent answer";

  // From here the fake fails before looking anything up, so even the event and state found above
  // come back absent. Only the log entries distinguish this from a true absence.
  rs.queryErr = NewError("db gone");
  EXPECT_FALSE(GetEvent(Context::Background(), rs, "$known"));
  EXPECT_FALSE(GetStateEvent(Context::Background(), rs, "!r:a", {"m.room.topic", ""}));
  auto entries = cap.Entries();
  // One entry per failed query, in call order; the earlier absent answers add none.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "Failed to QueryEventsByID");
  EXPECT_EQ(entries[1].message, "Failed to QueryCurrentState");
  for (const auto& e : entries) {
    EXPECT_EQ(e.level, Level::Error);
    EXPECT_EQ(cap.Field(e, "error"), "db gone");
  }
}

TEST(QueryWrappersTest, IsServerBannedFromRoom) {
  RecordingAPI rs;
  EXPECT_TRUE(IsServerBannedFromRoom(Context::Background(), rs, "!r:a", "evil.org"));
  EXPECT_FALSE(IsServerBannedFromRoom(Context::Background(), rs, "!r:a", "good.org"));
  // The ban belongs to a room: the same server is not banned in another one.
  EXPECT_FALSE(IsServerBannedFromRoom(Context::Background(), rs, "!noacl:a", "evil.org"));
  LogCapture cap;
  rs.queryErr = NewError("db gone");
  // This server was found not banned above, so the true here can only come from the failed query.
  EXPECT_TRUE(IsServerBannedFromRoom(Context::Background(), rs, "!r:a", "good.org"));
  EXPECT_TRUE(cap.Contains(Level::Error, "Failed to QueryServerBannedFromRoom"));
}

TEST(PopulatePublicRoomsTest, EntriesFromStateContent) {
  RecordingAPI rs;
  auto& rooms = rs.bulkAnswer.Rooms;
  // Covers every field an entry is filled from. The name with state key "x" must not replace
  // "Pub", and of the five members only the two with "join" are counted, giving 2.
  rooms["!pub:a"] = {{{"m.room.name", ""}, "Pub"},          {{"m.room.name", "x"}, "Ignored"},
                     {{"m.room.topic", ""}, "Chat"},        {{"m.room.canonical_alias", ""}, "#pub:a"},
                     {{"m.room.avatar", ""}, "mxc://a/b"},  {{"m.room.history_visibility", ""}, "world_readable"},
                     {{"m.room.join_rules", ""}, "public"}, {{"m.room.guest_access", ""}, "can_join"},
                     {{"m.room.member", "@1:a"}, "join"},   {{"m.room.member", "@2:a"}, "join"},
                     {{"m.room.member", "@3:a"}, "invite"}, {{"m.room.member", "@4:a"}, "leave"},
                     {{"m.room.member", "@5:a"}, "ban"}};
  // Breaks one half of the guest condition: the room is public but guests are forbidden. "shared"
  // history likewise must not count as world readable.
  rooms["!forbidden:a"] = {{{"m.room.join_rules", ""}, "public"},
                           {{"m.room.guest_access", ""}, "forbidden"},
                           {{"m.room.history_visibility", ""}, "shared"}};
  // Breaks the other half: guests are allowed, but the join rule is not "public".
  rooms["!invite:a"] = {{{"m.room.join_rules", ""}, "invite"}, {{"m.room.guest_access", ""}, "can_join"}};

  // "!empty:a" is requested but has no entry in the canned answer, so four rooms go in and three
  // are expected back.
  auto got = PopulatePublicRooms(Context::Background(), {"!pub:a", "!forbidden:a", "!invite:a", "!empty:a"}, rs);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(rs.bulkQueries.size(), 1u);
  const auto& req = rs.bulkQueries[0];
  EXPECT_TRUE(req.AllowWildcards);
  EXPECT_EQ(req.RoomIDs, (std::vector<std::string>{"!pub:a", "!forbidden:a", "!invite:a", "!empty:a"}));
  EXPECT_EQ(req.StateTuples, (std::vector<hollowmere::StateKeyTuple>{{"m.room.name", ""},
                                                                     {"m.room.canonical_alias", ""},
                                                                     {"m.room.topic", ""},
                                                                     {"m.room.guest_access", ""},
                                                                     {"m.room.history_visibility", ""},
                                                                     {"m.room.join_rules", ""},
                                                                     {"m.room.avatar", ""},
                                                                     {"m.room.member", "*"}}));

  // Looked up by ID so that the checks do not depend on the order of the returned entries.
  std::map<std::string, hollowmere::PublicRoom> byID;
  for (const auto& r : *got) byID[r.RoomID] = r;
  ASSERT_EQ(byID.size(), 3u);  // a room without any of the state is left out
  const auto& pub = byID["!pub:a"];
  EXPECT_EQ(pub.Name, "Pub");
  EXPECT_EQ(pub.Topic, "Chat");
  EXPECT_EQ(pub.CanonicalAlias, "#pub:a");
  EXPECT_EQ(pub.AvatarURL, "mxc://a/b");
  EXPECT_TRUE(pub.WorldReadable);
  EXPECT_TRUE(pub.GuestCanJoin);
  EXPECT_EQ(pub.JoinedMembersCount, 2);
  EXPECT_TRUE(pub.Aliases.empty());
  EXPECT_FALSE(byID["!forbidden:a"].GuestCanJoin);
  EXPECT_FALSE(byID["!forbidden:a"].WorldReadable);
  EXPECT_FALSE(byID["!invite:a"].GuestCanJoin);
  // Without member events the count is zero and the room is still listed.
  EXPECT_EQ(byID["!invite:a"].JoinedMembersCount, 0);

  LogCapture cap;
  rs.queryErr = NewError("db gone");
  auto failed = PopulatePublicRooms(Context::Background(), {"!pub:a"}, rs);
  ASSERT_FALSE(failed.ok());
  // The caller receives the query's own error, with no prefix added, besides the log entry.
  EXPECT_EQ(failed.error(), rs.queryErr);
  EXPECT_TRUE(cap.Contains(Level::Error, "QueryBulkStateContent failed"));
}

}  // namespace
}  // namespace korvalin::roomserver::api
