/*
 * Tests the checks applied to what other servers send: RespSendJoin::Check, RespState::Check and
 * RequestBackfill. World supplies a valid room, a resident and a joining server, and a key ring
 * that can look up the keys of both. The tests start from those valid events, alter or remove
 * something and examine the outcome. FakeRequester plays the local side of a backfill and records
 * which servers were asked.
 */
#include <gtest/gtest.h>

#include "hollowmere/eventsloader.h"
#include "hollowmere/federationtypes.h"
#include "hollowmere/testing/federation.h"

namespace hollowmere {
namespace {

namespace json = boost::json;
using testing::BuildTestEvent;
using testing::BuildTestRoom;
using testing::TestServerKey;

// Members initialise in declaration order: ring is built from keys and room from resident, so keys
// and resident have to be declared first. The constructor body adds the server keys only after the
// ring has received the shared database.
struct World {
  TestServerKey resident{"resident.example"};
  TestServerKey joiner{"joiner.example"};
  std::shared_ptr<testing::StaticKeyDatabase> keys = std::make_shared<testing::StaticKeyDatabase>();
  std::shared_ptr<KeyRing> ring = testing::NewTestKeyRing(keys);
  testing::TestRoom room = BuildTestRoom(resident, 3);
  korvalin::Context ctx = korvalin::Context::Background();
  World() {
    keys->Add(resident);
    keys->Add(joiner);
  }
  // The user is both sender and state key, as joining in one's own name requires. The caller
  // passes the auth events so that a test can cite too few of them.
  Event Join(const std::string& user, json::array auth) {
    return BuildTestEvent(joiner, room.RoomID, user, "m.room.member", user, json::object{{"membership", "join"}},
                          std::move(auth), json::array{room.Events.back().EventID().c_str()}, 10);
  }
  // Only the state list is filled. Auth events must therefore be found among the state events
  // unless a test adds them to AuthEvents.
  RespSendJoin Answer() {
    RespSendJoin r;
    r.StateEvents = room.Events;
    r.RoomVersion = "6";
    return r;
  }
};

TEST(RespSendJoinCheckTest, AcceptsAGoodAnswer) {
  World w;
  Event join = w.Join("@j:joiner.example", w.room.BaseAuth());
  // With a null provider nothing can be fetched, so the answer has to be complete in itself.
  auto checked = w.Answer().Check(w.ctx, *w.ring, join, nullptr);
  ASSERT_TRUE(checked.ok()) << checked.error().Message();
  EXPECT_EQ(checked->StateEvents.size(), w.room.Events.size());
}

TEST(RespSendJoinCheckTest, Refusals) {
  struct Case {
    std::string name;
    // Receives the World and the answer by reference, so a case can spoil the answer and still
    // build its join with keys the ring knows.
    std::function<Event(World&, RespSendJoin&)> setup;  // returns the join event
    std::string want;                                   // start of the error text
  } cases[] = {
      {"join not allowed by its auth events",
       [](World& w, RespSendJoin&) {
         // With only the create event cited, nothing in the auth events shows that the room is
         // open to joins.
         return w.Join("@j:joiner.example", json::array{w.room.Create.EventID().c_str()});
       },
       "hollowmere: event with ID "},
      {"join not allowed by the current room state",
       [](World& w, RespSendJoin& a) {
         // The room's state says invite only.
         Event invite = BuildTestEvent(w.resident, w.room.RoomID, "@creator:resident.example", "m.room.join_rules", "",
                                       json::object{{"join_rule", "invite"}}, w.room.BaseAuth(),
                                       json::array{w.room.Events.back().EventID().c_str()}, 9);
         // (its auth events name the creator's join)
         a.StateEvents.push_back(invite);
         for (auto& ev : a.StateEvents) {
           // Takes the open join rules out of the state, so the join is judged against the invite
           // rule alone.
           if (ev.SameAs(w.room.JoinRules)) ev = invite;
         }
         // Events that cite the old join rules can still find them here, which leaves the current
         // state as the reason for refusal.
         a.AuthEvents.push_back(w.room.JoinRules);
         return w.Join("@j:joiner.example", w.room.BaseAuth());
       },
       "hollowmere: event with ID "},
      {"an event signed by nobody",
       [](World& w, RespSendJoin& a) {
         // The same server name as the resident but a different key pair, which the key database
         // does not hold. The signature names a known server and still cannot be verified.
         TestServerKey stranger{"resident.example"};
         a.StateEvents.push_back(BuildTestEvent(stranger, w.room.RoomID, "@x:resident.example", "m.room.member",
                                                "@x:resident.example", json::object{{"membership", "join"}},
                                                w.room.BaseAuth(), json::array{}, 11));
         return w.Join("@j:joiner.example", w.room.BaseAuth());
       },
       "hollowmere: unable to verify signature of event"},
      {"an event of another room",
       [](World& w, RespSendJoin& a) {
         // Signed with the resident's registered key, so the foreign room ID is what gets the
         // event refused, not its signature.
         a.StateEvents.push_back(BuildTestEvent(w.resident, "!other:resident.example", "@creator:resident.example",
                                                "m.room.create", "",
                                                json::object{{"creator", "@creator:resident.example"}}, {}, {}, 1));
         return w.Join("@j:joiner.example", w.room.BaseAuth());
       },
       "hollowmere: event "},
      {"a missing auth event and nobody to ask",
       [](World& w, RespSendJoin& a) {
         // Room events that cite the create event can no longer resolve it, and Check is called
         // below without a provider.
         a.StateEvents.erase(a.StateEvents.begin());  // the create event
         return w.Join("@j:joiner.example", w.room.BaseAuth());
       },
       "hollowmere: missing auth event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new World for each case keeps one case's changes out of the next.
    World w;
    RespSendJoin answer = w.Answer();
    Event join = c.setup(w, answer);
    auto checked = answer.Check(w.ctx, *w.ring, join, nullptr);
    ASSERT_FALSE(checked.ok());
    // rfind with position 0 can match only at the start of the text, which makes this a prefix
    // test.
    EXPECT_EQ(checked.error().Message().rfind(c.want, 0), 0u) << checked.error().Message();
  }
  // The two texts of the join event's own checks.
  World w;
  // The first two cases expect the same prefix, so the table cannot tell them apart. This looks
  // for the words that identify a refusal by the auth events.
  Event badAuth = w.Join("@j:joiner.example", json::array{w.room.Create.EventID().c_str()});
  EXPECT_NE(
      w.Answer().Check(w.ctx, *w.ring, badAuth, nullptr).error().Message().find("is not allowed by its auth events"),
      std::string::npos);
}

TEST(RespStateCheckTest, FetchesMissingAuthEventsOfTheIDsAsked) {
  World w;
  RespState answer{w.room.Events, {}};
  // Drops the create event, which the remaining state events still need.
  answer.StateEvents.erase(answer.StateEvents.begin());
  std::vector<std::vector<std::string>> asked;
  // Comes from a second test room; the provider hands it over next to the event that was
  // requested.
  Event unrelated = BuildTestRoom(w.resident, 0).Create;
  AuthChainProvider provider = [&](const RoomVersion& v, const std::vector<std::string>& ids) {
    asked.push_back(ids);
    EXPECT_EQ(v.str(), "6");
    return Result<std::vector<Event>>(std::vector<Event>{unrelated, w.room.Create});
  };
  auto checked = answer.Check(w.ctx, *w.ring, provider);
  ASSERT_TRUE(checked.ok()) << checked.error().Message();
  // Several state events may cite the same missing event, yet it must be requested in a single
  // call.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::vector<std::string>{w.room.Create.EventID()});
  ASSERT_EQ(checked->AuthEvents.size(), 1u);  // the unasked event is not taken
  EXPECT_EQ(checked->AuthEvents[0].EventID(), w.room.Create.EventID());
}

// The room server's side of a backfill, as a table of servers.
class FakeRequester final : public BackfillRequester {
 public:
  std::vector<ServerName> servers;
  // Backfill reads this with at(), which throws for an unlisted server, so a test needs an entry
  // for each server it expects to be contacted.
  std::map<ServerName, Result<Transaction>> answers;
  std::vector<ServerName> asked;
  std::map<std::string, Event> stored;
  std::map<std::string, std::vector<std::string>> stateIDs;  // event -> state before it
  std::function<void()> onBackfill;

  Result<Transaction> Backfill(korvalin::Context, const ServerName& server, const std::string&, int,
                               const std::vector<std::string>&) override {
    asked.push_back(server);
    // Runs after the server is recorded and before its answer is returned, so a test can act in
    // the middle of a request.
    if (onBackfill) onBackfill();
    return answers.at(server);
  }
  Result<std::vector<Event>> ProvideEvents(const RoomVersion&, const std::vector<std::string>& ids) override {
    std::vector<Event> out;
    for (const auto& id : ids) {
      // Unknown IDs are left out without an error, so the result can be shorter than the request.
      if (auto it = stored.find(id); it != stored.end()) out.push_back(it->second);
    }
    return out;
  }
  std::vector<ServerName> ServersAtEvent(korvalin::Context, const std::string&, const std::string&) override {
    return servers;
  }
  Result<std::vector<std::string>> StateIDsBeforeEvent(korvalin::Context, const Event& ev) override {
    // An event with no entry yields an empty list, since operator[] creates one.
    return stateIDs[ev.EventID()];
  }
  Result<std::map<std::string, Event>> StateBeforeEvent(korvalin::Context, const RoomVersion&, const Event&,
                                                        const std::vector<std::string>& ids) override {
    std::map<std::string, Event> out;
    // at() throws for an ID that is not stored, so the IDs listed in stateIDs must also be in
    // stored.
    for (const auto& id : ids) out.emplace(id, stored.at(id));
    return out;
  }
};

TEST(RequestBackfillTest, SkipsFailingServersAndStopsAtTheLimit) {
  World w;
  // The first four events are stored; the members' joins come back.
  FakeRequester r;
  for (int i = 0; i < 4; i++) r.stored.emplace(w.room.Events[i].EventID(), w.room.Events[i]);
  std::vector<std::string> base;
  for (int i = 0; i < 4; i++) base.push_back(w.room.Events[i].EventID());
  Transaction good;
  for (size_t i = 4; i < w.room.Events.size(); i++) {
    good.PDUs.push_back(w.room.Events[i].JSON());
    // Each returned join has the same four stored events as the state before it, so it can be
    // checked without the other joins.
    r.stateIDs[w.room.Events[i].EventID()] = base;
  }
  Transaction forged = good;
  TestServerKey stranger{"resident.example"};
  // This answer arrives without an error, but its one event is signed by a key the ring cannot
  // find, so it adds nothing to the result.
  forged.PDUs = {BuildTestEvent(stranger, w.room.RoomID, "@x:resident.example", "m.room.member", "@x:resident.example",
                                json::object{{"membership", "join"}}, w.room.BaseAuth(), json::array{}, 11)
                     .JSON()};
  // The order matters: the first server returns an error, the second sends only the forged event,
  // and the third supplies the three events that meet the limit of 3. The fourth must therefore
  // not be asked.
  r.servers = {"down.example", "liar.example", "good.example", "more.example"};
  r.answers.emplace("down.example", Result<Transaction>(korvalin::NewError("unreachable")));
  r.answers.emplace("liar.example", forged);
  r.answers.emplace("good.example", good);
  r.answers.emplace("more.example", good);

  auto got = RequestBackfill(w.ctx, r, *w.ring, w.room.RoomID, "6", {"$from"}, 3);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->size(), 3u);
  EXPECT_EQ(r.asked, (std::vector<std::string>{"down.example", "liar.example", "good.example"}));
  for (const auto& ev : *got) EXPECT_EQ(ev.RoomVersion.str(), "6");

  // No IDs to start from: nobody is asked.
  FakeRequester none;
  // This requester has no answers, so a call to its Backfill would throw instead of passing
  // unnoticed.
  EXPECT_TRUE(RequestBackfill(w.ctx, none, *w.ring, w.room.RoomID, "6", {}, 3)->empty());

  // A cancelled context ends the loop.
  auto [ctx, cancel] = korvalin::WithCancel(korvalin::Context::Background());
  // The list still holds the three names from the first run; clearing it lets the count below
  // cover this run alone.
  r.asked.clear();
  // The context is cancelled during the first server's request, so the loop must stop before the
  // second. The limit of 100 is more than the answers hold, so reaching it cannot be what ends the
  // loop.
  r.onBackfill = cancel;
  auto cancelled = RequestBackfill(ctx, r, *w.ring, w.room.RoomID, "6", {"$from"}, 100);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().Message().rfind("hollowmere: RequestBackfill context cancelled ", 0), 0u);
  EXPECT_EQ(r.asked.size(), 1u);
}

}  // namespace
}  // namespace hollowmere
