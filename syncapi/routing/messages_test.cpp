// /rooms/{roomID}/messages over the assembled sync API: its checks, its
// tokens, backfill through the room server, history visibility, and a
// 1,000-event room paged in both directions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "internal/sqlutil/fixture_test.h"
#include "syncapi/testing/harness.h"
#include "tests/testutil/testutil.h"
#include "tolvane/testing/memory_database.h"

namespace korvalin::syncapi::routing {
namespace {

namespace bj = boost::json;
namespace rsapi = roomserver::api;
using korvalin::testing::Engine;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kRoom = "!history:test";

struct Page {
  int status = 0;
  bj::value json;
  std::vector<std::string> ids;
  std::string start, end, startStream;
  std::string Str(std::string_view k) const {
    const auto* v = json.is_object() ? json.as_object().if_contains(k) : nullptr;
    return v && v->is_string() ? std::string(v->as_string()) : "";
  }
};

class MessagesTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override { Start(); }
  void Start() {
    h.reset();
    users.AddDevice("alice-token", "@alice:test", "ALICE");
    users.AddDevice("bob-token", "@bob:test", "BOB");
    users.AddDevice("carol-token", "@carol:test", "CAROL");
    users.AddDevice("eve-token", "@eve:test", "EVE");
    auto log = tolvane::Tolvane::New(std::make_shared<tolvane::testing::MemoryDatabase>());
    ASSERT_TRUE(log.ok());
    h = std::make_unique<testing::Harness>(
        korvalin::testing::NewDatabase(GetParam(), dir, "sync" + std::to_string(++n)), *log, &users);
  }
  Page Messages(const std::string& query, const std::string& token = "alice-token", const std::string& room = kRoom) {
    http::Response res =
        h->Do("GET", "/_matrix/client/r0/rooms/" + http::PathEscape(room) + "/messages?" + query, token);
    Page p;
    p.status = res.status;
    boost::system::error_code ec;
    p.json = bj::parse(res.body, ec);
    if (p.status == 200) {
      for (const auto& e : p.json.at("chunk").as_array()) p.ids.emplace_back(e.at("event_id").as_string());
      p.start = p.Str("start");
      p.end = p.Str("end");
      p.startStream = p.Str("start_stream");
    }
    return p;
  }
  // Pages until an empty chunk; the IDs in the order given.
  std::vector<std::string> PageThrough(const std::string& dir, int limit, std::string from,
                                       const std::string& token = "alice-token") {
    std::vector<std::string> seen;
    for (int guard = 0; guard < 5000; ++guard) {
      std::string q = "dir=" + dir + "&limit=" + std::to_string(limit) + (from.empty() ? "" : "&from=" + from);
      Page p = Messages(q, token);
      EXPECT_EQ(p.status, 200) << bj::serialize(p.json);
      if (p.status != 200 || (p.ids.empty() && p.end == from)) break;
      seen.insert(seen.end(), p.ids.begin(), p.ids.end());
      from = p.end;
    }
    return seen;
  }
  // Publishes a chain: create, alice's join, then messages.
  std::vector<hollowmere::HeaderedEvent> Chain(int messages) {
    std::vector<hollowmere::HeaderedEvent> out;
    out.push_back(h->events.Create(kRoom, "@alice:test"));
    out.push_back(h->events.Member(kRoom, "@alice:test", "join", {out.back()}));
    for (int i = 0; i < messages; ++i)
      out.push_back(h->events.Message(kRoom, "@alice:test", "m" + std::to_string(i), {out.back()}));
    for (const auto& ev : out) h->NewEvent(ev);
    return out;
  }

  korvalin::testing::TempDir dir;
  testing::FakeUsers users;
  std::unique_ptr<testing::Harness> h;
  int n = 0;
};
KV_ENGINE_SUITE(MessagesTest);

TEST_P(MessagesTest, BadRequests) {
  Chain(1);
  struct Case {
    std::string query;
    int status;
    std::string errcode, error;
  };
  const Case cases[] = {
      {"", 400, "M_MISSING_ARGUMENT", "Bad or missing dir query parameter (should be either 'b' or 'f')"},
      {"dir=x", 400, "M_MISSING_ARGUMENT", "Bad or missing dir query parameter (should be either 'b' or 'f')"},
      {"dir=b&from=nope", 400, "M_INVALID_ARGUMENT_VALUE", "Invalid from parameter: stream token must start with 's'"},
      {"dir=b&to=s1", 400, "M_INVALID_ARGUMENT_VALUE", "Invalid to parameter: topology token must start with 't'"},
      {"dir=b&limit=ten", 400, "M_INVALID_ARGUMENT_VALUE",
       "limit could not be parsed into an integer: strconv.Atoi: parsing \"ten\": invalid syntax"},
      {"dir=b&limit=99999999999999999999", 400, "M_INVALID_ARGUMENT_VALUE",
       "limit could not be parsed into an integer: strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    Page p = Messages(c.query);
    EXPECT_EQ(p.status, c.status) << c.query;
    EXPECT_EQ(p.Str("errcode"), c.errcode) << c.query;
    EXPECT_EQ(p.Str("error"), c.error) << c.query;
  }
  Page badRoom = Messages("dir=b", "alice-token", "not-a-room");
  EXPECT_EQ(badRoom.status, 400);
  EXPECT_EQ(badRoom.Str("errcode"), "M_MISSING_ARGUMENT");
  EXPECT_THAT(badRoom.Str("error"), ::testing::StartsWith("Bad room ID: "));
  h->rooms.Forget(kRoom, "@alice:test");
  Page forgotten = Messages("dir=b");
  EXPECT_EQ(forgotten.status, 403);
  EXPECT_EQ(forgotten.Str("error"), "user already forgot about this room");
}

TEST_P(MessagesTest, StartStreamOnlyWithoutFrom) {
  auto events = Chain(3);
  Page noFrom = Messages("dir=b&limit=2");
  ASSERT_EQ(noFrom.status, 200);
  EXPECT_EQ(noFrom.start, "t0_0");
  EXPECT_FALSE(noFrom.startStream.empty());
  EXPECT_THAT(noFrom.ids, ElementsAre(events[4]->EventID(), events[3]->EventID()));
  Page streamFrom = Messages("dir=b&limit=2&from=" + noFrom.startStream);
  EXPECT_TRUE(streamFrom.startStream.empty());
  EXPECT_EQ(streamFrom.ids, noFrom.ids);
}

TEST_P(MessagesTest, LimitsThatAreNoPageSize) {
  auto events = Chain(3);
  for (const char* limit : {"0", "-1", "-99999999999"}) {
    Page p = Messages(std::string("dir=b&limit=") + limit);
    EXPECT_EQ(p.status, 200) << limit;
    EXPECT_THAT(p.ids, IsEmpty()) << limit;
  }
  Page huge = Messages("dir=b&limit=2000000000");
  EXPECT_EQ(huge.ids.size(), events.size());
  EXPECT_EQ(huge.end, "t0_0");
  Page defaults = Messages("dir=f&from=t0_0");
  EXPECT_EQ(defaults.ids.size(), events.size());
}

TEST_P(MessagesTest, EndTokens) {
  auto events = Chain(3);
  // Back to the start: the create event ends the history, at once.
  Page all = Messages("dir=b&limit=10");
  EXPECT_EQ(all.ids.size(), 5u);
  EXPECT_EQ(all.end, "t0_0");
  Page after = Messages("dir=b&limit=10&from=" + all.end);
  EXPECT_THAT(after.ids, IsEmpty());
  EXPECT_EQ(after.start, "t0_0");
  EXPECT_EQ(after.end, "t0_0");
  // Only the create event: the zero token.
  Page onlyCreate = Messages("dir=b&limit=1&from=t1_1");
  EXPECT_THAT(onlyCreate.ids, ElementsAre(events[0]->EventID()));
  EXPECT_EQ(onlyCreate.end, "t0_0");
  // Forwards the newest event is reached.
  Page forwards = Messages("dir=f&limit=3&from=t2_2");
  EXPECT_THAT(forwards.ids, ElementsAre(events[2]->EventID(), events[3]->EventID(), events[4]->EventID()));
  Page beyond = Messages("dir=f&limit=3&from=" + forwards.end);
  EXPECT_THAT(beyond.ids, IsEmpty());
}

TEST_P(MessagesTest, BackfillWhenLocalHistoryRunsOut) {
  auto create = h->events.Create(kRoom, "@alice:test");
  auto join = h->events.Member(kRoom, "@alice:test", "join", {create});
  auto m1 = h->events.Message(kRoom, "@alice:test", "old", {join});
  auto m2 = h->events.Message(kRoom, "@alice:test", "new", {m1});
  for (const auto& ev : {create, join, m1}) {
    h->rooms.Add(ev);
    h->rooms.AddRemote(ev);
  }
  h->NewEvent(m2);
  // Forwards from the top, the local range is empty: the room server is
  // asked all the same, and what it fetched stays for backwards pages.
  Page top = Messages("dir=f&from=t0_0");
  ASSERT_THAT(top.ids, ElementsAre(m2->EventID()));
  Page forwards = Messages("dir=f&from=" + top.end);
  EXPECT_EQ(h->rooms.BackfillCalls(), 1);
  EXPECT_THAT(forwards.ids, IsEmpty());
  Page back = Messages("dir=b&limit=10");
  EXPECT_EQ(back.ids, (std::vector<std::string>{m2->EventID(), m1->EventID(), join->EventID(), create->EventID()}));
}

TEST_P(MessagesTest, PageEndingAtALocalGapIsComplete) {
  auto create = h->events.Create(kRoom, "@alice:test");
  auto join = h->events.Member(kRoom, "@alice:test", "join", {create});
  auto gap = h->events.Message(kRoom, "@alice:test", "missing", {join});
  auto after = h->events.Message(kRoom, "@alice:test", "after", {gap});
  h->NewEvent(create);
  h->NewEvent(join);
  h->rooms.Add(gap);
  h->rooms.AddRemote(gap);
  h->NewEvent(after);
  auto pos = h->api->DB->EventPositionInTopology(Context::Background(), after->EventID());
  ASSERT_TRUE(pos.ok());
  // "to" names the depth of the gap, with a position one past the last
  // event found.
  types::TopologyToken to{after->Depth() - 1, pos->PDUPosition + 1};
  Page p = Messages("dir=b&limit=10&to=" + to.String() + "&from=" + pos->String());
  EXPECT_THAT(p.ids, ElementsAre(after->EventID()));
  EXPECT_EQ(h->rooms.BackfillCalls(), 0);
}

// The request's filter leaves out, in both directions and in backfilled
// history too, what its sender and type lists name.
TEST_P(MessagesTest, Filter) {
  struct Case {
    const char* filter;
    std::function<bool(const hollowmere::Event&)> keeps;
  };
  const Case cases[] = {
      {R"({"types":["m.room.message"]})", [](const auto& e) { return e.Type() == "m.room.message"; }},
      {R"({"not_types":["m.room.message"]})", [](const auto& e) { return e.Type() != "m.room.message"; }},
      {R"({"senders":["@bob:test"]})", [](const auto& e) { return e.Sender() == "@bob:test"; }},
      {R"({"not_senders":["@bob:test"],"types":["m.room.message","m.room.topic"]})",
       [](const auto& e) {
         return e.Sender() != "@bob:test" && e.Type() != "m.room.member" && e.Type() != "m.room.create";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    Start();
    std::vector<hollowmere::HeaderedEvent> all;
    auto add = [&](hollowmere::HeaderedEvent e, bool local) {
      all.push_back(e);
      h->rooms.Add(e);
      if (local) {
        h->NewEvent(e);
      } else {
        h->rooms.AddRemote(e);
      }
    };
    // The older half only another server holds: it comes by backfill.
    add(h->events.Create(kRoom, "@alice:test"), false);
    add(h->events.Member(kRoom, "@alice:test", "join", {all.back()}), false);
    add(h->events.Member(kRoom, "@bob:test", "join", {all.back()}), false);
    add(h->events.Message(kRoom, "@bob:test", "b1", {all.back()}), false);
    add(h->events.Message(kRoom, "@alice:test", "a1", {all.back()}), true);
    add(h->events.State(kRoom, "m.room.topic", "", bj::object{{"topic", "t"}}, {all.back()}), true);
    add(h->events.Message(kRoom, "@bob:test", "b2", {all.back()}), true);
    add(h->events.Message(kRoom, "@alice:test", "a2", {all.back()}), true);
    std::vector<std::string> want;
    for (const auto& e : all) {
      if (c.keeps(e.EventRef())) want.push_back(e->EventID());
    }

    // Backwards, a page at a time, into the backfilled half.
    const std::string f = "&filter=" + http::QueryEscape(c.filter);
    std::vector<std::string> back;
    std::string from;
    for (int guard = 0; guard < 20; ++guard) {
      Page p = Messages("dir=b&limit=2" + f + (from.empty() ? "" : "&from=" + from));
      ASSERT_EQ(p.status, 200) << bj::serialize(p.json);
      back.insert(back.end(), p.ids.begin(), p.ids.end());
      if (p.end == "t0_0") break;
      from = p.end;
    }
    EXPECT_EQ(back, std::vector<std::string>(want.rbegin(), want.rend()));
    // Forwards over what the store holds now.
    EXPECT_EQ(Messages("dir=f&limit=100&from=t0_0" + f).ids, want);
  }
  Page bad = Messages("dir=b&filter=nope");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Str("errcode"), "M_INVALID_ARGUMENT_VALUE");
  EXPECT_THAT(bad.Str("error"), ::testing::StartsWith("Invalid filter parameter: "));
}

// One page holds at most 1,000 events, whatever the limit asked.
TEST_P(MessagesTest, LimitIsCapped) {
  auto events = Chain(1005);
  for (const char* dir : {"b", "f&from=t0_0"}) {
    Page p = Messages(std::string("limit=1000000&dir=") + dir);
    EXPECT_EQ(p.ids.size(), 1000u) << dir;
  }
  EXPECT_EQ(Messages("limit=999&dir=b").ids.size(), 999u);
}

// Each event is decided on its own, from the visibility and the user's
// membership in the state at it. Bob was invited, joined and left; Carol
// joined at the end; Eve was never in the room.
TEST_P(MessagesTest, HistoryVisibility) {
  // clang-format off
  struct Case {
    const char* visibility;
    std::vector<std::string> alice, bob, carol, eve;  // what each sees, in the room's order
  };
  const std::vector<std::string> all = {"create", "aJoin", "hv", "m1", "bInvite", "m2", "bJoin", "m3", "bLeave", "m4",
                                        "cJoin", "m5"};
  const std::vector<std::string> start = {"create", "aJoin", "hv"};  // before the visibility is set: "shared"
  auto with = [](std::vector<std::string> a, std::initializer_list<const char*> more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const Case cases[] = {
      {"shared", all, with(start, {"m1", "bInvite", "m2", "bJoin", "m3", "bLeave"}), all, {}},
      {"invited", all, with(start, {"bInvite", "m2", "bJoin", "m3", "bLeave"}), with(start, {"cJoin", "m5"}), {}},
      {"joined", all, with(start, {"bJoin", "m3", "bLeave"}), with(start, {"cJoin", "m5"}), {}},
      {"world_readable", all, all, all, {"m1", "bInvite", "m2", "bJoin", "m3", "bLeave", "m4", "cJoin", "m5"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.visibility);
    Start();
    std::map<std::string, hollowmere::HeaderedEvent> ev;
    auto add = [&](const std::string& name, hollowmere::HeaderedEvent e) {
      ev[name] = e;
      h->NewEvent(e);
    };
    add("create", h->events.Create(kRoom, "@alice:test"));
    add("aJoin", h->events.Member(kRoom, "@alice:test", "join", {ev["create"]}));
    add("hv", h->events.State(kRoom, "m.room.history_visibility", "", bj::object{{"history_visibility", c.visibility}},
                              {ev["aJoin"]}));
    add("m1", h->events.Message(kRoom, "@alice:test", "m1", {ev["hv"]}));
    add("bInvite", h->events.Member(kRoom, "@bob:test", "invite", {ev["m1"]}, "@alice:test"));
    add("m2", h->events.Message(kRoom, "@alice:test", "m2", {ev["bInvite"]}));
    add("bJoin", h->events.Member(kRoom, "@bob:test", "join", {ev["m2"]}));
    add("m3", h->events.Message(kRoom, "@alice:test", "m3", {ev["bJoin"]}));
    add("bLeave", h->events.Member(kRoom, "@bob:test", "leave", {ev["m3"]}));
    add("m4", h->events.Message(kRoom, "@alice:test", "m4", {ev["bLeave"]}));
    add("cJoin", h->events.Member(kRoom, "@carol:test", "join", {ev["m4"]}));
    add("m5", h->events.Message(kRoom, "@alice:test", "m5", {ev["cJoin"]}));
    auto ids = [&](const std::vector<std::string>& names) {
      std::vector<std::string> out;
      for (auto it = names.rbegin(); it != names.rend(); ++it) out.push_back(ev.at(*it)->EventID());
      return out;  // newest first, as a backwards page
    };
    for (const auto& [token, want] : {std::pair{"alice-token", c.alice}, std::pair{"bob-token", c.bob},
                                      std::pair{"carol-token", c.carol}, std::pair{"eve-token", c.eve}}) {
      Page p = Messages("dir=b&limit=100", token);
      EXPECT_EQ(p.ids, ids(want)) << token;
      if (want.empty()) {
        EXPECT_EQ(p.end, "t0_0") << token;
        EXPECT_EQ(p.start, "t0_0") << token;
      }
    }
    // A page at a time from m2 back: each event is decided at itself, and a
    // page with nothing to see does not end the history.
    auto at = [&](const char* name) {
      return h->api->DB->EventPositionInTopology(Context::Background(), ev[name]->EventID())->String();
    };
    const auto m2 = std::find(all.begin(), all.end(), "m2");
    std::vector<std::string> upToM2;
    for (const auto& name : c.bob) {
      if (std::find(all.begin(), all.end(), name) <= m2) upToM2.push_back(name);
    }
    EXPECT_EQ(PageThrough("b", 1, at("m2"), "bob-token"), ids(upToM2));
  }
}

// A room of 1,000 events with forks (two events at one depth, merged by the
// next), of which the store holds only the newer part: the older part comes
// by backfill through the room server. Paged backwards from the present and
// then forwards from the start with several page sizes, every event comes
// exactly once, in the room's order.
struct Room {
  std::vector<hollowmere::HeaderedEvent> all;        // in the order the room grew
  std::vector<hollowmere::HeaderedEvent> published;  // the newer part, in stream order
};

Room BuildRoom(testing::Harness& h, int total, int heldLocally) {
  Room r;
  r.all.push_back(h.events.Create(kRoom, "@alice:test"));
  r.all.push_back(h.events.Member(kRoom, "@alice:test", "join", {r.all.back()}));
  while (static_cast<int>(r.all.size()) < total) {
    const hollowmere::HeaderedEvent tip = r.all.back();
    if (r.all.size() % 9 == 0 && static_cast<int>(r.all.size()) + 3 <= total) {
      auto a = h.events.Message(kRoom, "@alice:test", "fork a", {tip});
      auto b = h.events.Message(kRoom, "@alice:test", "fork b", {tip});
      r.all.push_back(a);
      r.all.push_back(b);
      r.all.push_back(h.events.Message(kRoom, "@alice:test", "merge", {a, b}));
    } else {
      r.all.push_back(h.events.Message(kRoom, "@alice:test", "m", {tip}));
    }
  }
  const int split = total - heldLocally;
  for (int i = 0; i < total; ++i) {
    h.rooms.Add(r.all[i]);
    if (i < split) h.rooms.AddRemote(r.all[i]);
  }
  // The newer part reaches the store in its order, except that the two
  // sides of each fork arrive the other way round.
  for (int i = split; i < total; ++i) {
    if (i + 1 < total && r.all[i]->Depth() == r.all[i + 1]->Depth()) {
      r.published.push_back(r.all[i + 1]);
      r.published.push_back(r.all[i]);
      ++i;
    } else {
      r.published.push_back(r.all[i]);
    }
  }
  for (const auto& ev : r.published) h.NewEvent(ev);
  return r;
}

void ExpectEachOnce(const std::vector<std::string>& seen, const std::vector<hollowmere::HeaderedEvent>& all) {
  std::set<std::string> unique(seen.begin(), seen.end());
  EXPECT_EQ(unique.size(), seen.size()) << "some events came twice";
  std::set<std::string> want;
  for (const auto& ev : all) want.insert(ev->EventID());
  std::vector<std::string> missing;
  for (const auto& id : want) {
    if (!unique.contains(id)) missing.push_back(id);
  }
  EXPECT_THAT(missing, IsEmpty()) << missing.size() << " events never came";
  EXPECT_EQ(unique.size(), want.size());
}

std::vector<int64_t> DepthsOf(const std::vector<std::string>& ids, const std::vector<hollowmere::HeaderedEvent>& all) {
  std::map<std::string, int64_t> depth;
  for (const auto& ev : all) depth[ev->EventID()] = ev->Depth();
  std::vector<int64_t> out;
  for (const auto& id : ids) out.push_back(depth[id]);
  return out;
}

class PagedRoomTest : public MessagesTest {};
KV_ENGINE_SUITE(PagedRoomTest);

TEST_P(PagedRoomTest, EveryEventExactlyOnceInBothDirections) {
  for (int limit : {1, 7, 50, 333}) {
    SCOPED_TRACE("page size " + std::to_string(limit));
    Start();
    Room room = BuildRoom(*h, 1000, 600);
    std::vector<std::string> back = PageThrough("b", limit, "");
    ExpectEachOnce(back, room.all);
    std::vector<int64_t> depths = DepthsOf(back, room.all);
    EXPECT_TRUE(std::is_sorted(depths.rbegin(), depths.rend())) << "backwards pages go back in the room's order";
    EXPECT_GT(h->rooms.BackfillCalls(), 0);

    std::vector<std::string> forwards = PageThrough("f", limit, "t0_0");
    ExpectEachOnce(forwards, room.all);
    depths = DepthsOf(forwards, room.all);
    EXPECT_TRUE(std::is_sorted(depths.begin(), depths.end()));
  }
}

// A sync timeline's prev_batch continues into the history exactly where the
// timeline starts, also when the timeline starts at one side of a fork.
TEST_P(PagedRoomTest, SyncPrevBatchContinuesTheTimeline) {
  Room room = BuildRoom(*h, 300, 300);
  // The timeline's oldest event: the later-stored side of the last fork.
  size_t cut = room.published.size();
  for (size_t i = room.published.size() - 1; i > 0; --i) {
    if (room.published[i]->Depth() == room.published[i - 1]->Depth()) {
      cut = i;
      break;
    }
  }
  ASSERT_LT(cut, room.published.size());
  const size_t limit = room.published.size() - cut;
  http::Response res = h->Do("GET",
                             "/_matrix/client/r0/sync?filter=" +
                                 http::QueryEscape(R"({"room":{"timeline":{"limit":)" + std::to_string(limit) + "}}}"),
                             "alice-token");
  bj::value sync = bj::parse(res.body);
  const bj::value& tl = sync.at("rooms").at("join").at(kRoom).at("timeline");
  std::vector<std::string> seen;
  for (const auto& e : tl.at("events").as_array()) seen.emplace_back(e.at("event_id").as_string());
  ASSERT_EQ(seen.front(), room.published[cut]->EventID());
  for (int pageSize : {1, 10}) {
    SCOPED_TRACE(pageSize);
    std::vector<std::string> all = seen;
    std::vector<std::string> older = PageThrough("b", pageSize, std::string(tl.at("prev_batch").as_string()));
    all.insert(all.end(), older.begin(), older.end());
    ExpectEachOnce(all, room.all);
  }
}

}  // namespace
}  // namespace korvalin::syncapi::routing
