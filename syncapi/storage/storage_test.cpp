// The sync database on both engines: opening, positions, the event write
// path, redaction and the room-event selections.

#include "syncapi/storage/sqlite3/storage.h"

#include <gmock/gmock.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "syncapi/storage/fixture_test.h"

namespace korvalin::syncapi::storage::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// The frame around the tables: which engine opens, what a new database holds, what survives a
// reopen, and the SQLite writer. Within a test pg() tells the engines apart where their answers
// differ.
class StoreFrameTest : public SyncStoreTest {};
KV_ENGINE_SUITE(StoreFrameTest);

TEST_P(StoreFrameTest, OpensTheEngineOfTheConnectionString) {
  EXPECT_EQ(sql()->IsSQLite(), !pg());
  // Too short to be a file name: taken as a PostgreSQL connection string,
  // which does not connect.
  config::DatabaseOptions o;
  // Four characters, one short of the "file:" prefix that selects SQLite.
  o.ConnectionString = config::DataSource("file");
  EXPECT_FALSE(NewSyncServerDatasource(o).ok());
}

TEST_P(StoreFrameTest, EmptyStreamsStandAtZero) {
  // All five calls are made before the loop body first runs, and each result carries its own
  // error. The receipts maximum has to be 0 on SQLite too, although its receipt counter is already
  // past 0 after the migrations, so the maximum is not simply that counter's value.
  for (auto max : {db_->MaxStreamPositionForPDUs(kCtx), db_->MaxStreamPositionForReceipts(kCtx),
                   db_->MaxStreamPositionForInvites(kCtx), db_->MaxStreamPositionForSendToDeviceMessages(kCtx),
                   db_->MaxStreamPositionForAccountData(kCtx)}) {
    ASSERT_TRUE(max.ok()) << max.error();
    EXPECT_EQ(*max, 0);
  }
}

TEST_P(StoreFrameTest, MigrationsRunOnANewDatabase) {
  // A new database has to record both versions as applied; otherwise a later opening would take
  // them for outstanding.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM korvalin_db_version WHERE version_id IN (20201211125500, 20210112130000)"),
            2);
  // After the receipts migration SQLite's receipt counter stands at 1.
  auto first = db_->StoreReceipt(kCtx, "!r:test", "m.read", "@u:test", "$e", 1);
  ASSERT_TRUE(first.ok()) << first.error();
  // A receipt takes the counter's next value, so SQLite's first one gets 1 + 1 = 2, while
  // PostgreSQL starts at 1.
  EXPECT_EQ(*first, pg() ? 1 : 2);
  // The send-to-device table has no sent_by_token column.
  auto r = sql()->Exec(kCtx, "SELECT sent_by_token FROM syncapi_send_to_device");
  EXPECT_FALSE(r.ok());
}

// Positions end up in sync tokens that clients hold across a restart. If a reopened store handed
// out a position again, a client already past it would never be shown the new event.
TEST_P(StoreFrameTest, ReopeningKeepsThePositions) {
  auto room = NewRoom("!r:test", "@alice:test");
  auto account = db_->UpsertAccountData(kCtx, "@alice:test", "", "m.push_rules");
  ASSERT_TRUE(account.ok());
  Reopen();
  auto max = db_->MaxStreamPositionForPDUs(kCtx);
  ASSERT_TRUE(max.ok());
  // NewRoom stored the create event at 1 and the join at 2; the account-data write in between did
  // not raise the event maximum.
  EXPECT_EQ(*max, 2);
  auto next = Write(f_.Message("!r:test", "@alice:test", "after", {room[1]}));
  EXPECT_GT(next, 2);
  auto accountAgain = db_->UpsertAccountData(kCtx, "@alice:test", "", "m.direct");
  ASSERT_TRUE(accountAgain.ok());
  // Only growth is required, not the exact next number. The second write uses another data type,
  // so it is a new entry and not a repeat of the first.
  EXPECT_GT(*accountAgain, *account);
}

// SQLite's writer keeps the writers' contract in the caller's thread: a
// write commits or rolls back alone, a given transaction stays its owner's,
// an exception reaches the caller and frees the writer, and the writes of
// many threads never overlap.
TEST_P(StoreFrameTest, SerialWriterContract) {
  if (pg()) GTEST_SKIP() << "the SQLite store's writer";
  auto w = sqlite3::NewSerialWriter();
  MustExec("CREATE TABLE w (k BIGINT NOT NULL)");
  auto count = [&] { return QueryInt("SELECT COUNT(*) FROM w"); };
  // Returns just the error of the insert; an Error that tests false means success, which is why
  // the checks below use EXPECT_FALSE for writes that should work.
  auto insert = [](sqlutil::Txn* t, int64_t k) { return t->Exec(kCtx, "INSERT INTO w (k) VALUES ($1)", k).error(); };
  const Error mine = NewError("f failed");
  // Row 1 goes in before the function fails, so a count of 0 afterwards proves a rollback and not
  // merely a write that never happened. The caller must get the very error the function returned;
  // had the insert failed, KV_TRY would have returned a different one.
  Error failed = w->Do(sql(), nullptr, [&](sqlutil::Txn* t) -> Error {
    KV_TRY(insert(t, 1));
    return mine;
  });
  EXPECT_TRUE(failed == mine) << failed;
  EXPECT_EQ(count(), 0);
  // With no transaction given, the writer opens one and commits it when the function returns no
  // error. Row 2 is the first to stay.
  EXPECT_FALSE(w->Do(sql(), nullptr, [&](sqlutil::Txn* t) { return insert(t, 2); }));
  EXPECT_EQ(count(), 1);
  {
    // The block limits the life of the caller's transaction: it is finished and destroyed before
    // the writes below need the database.
    auto txn = sql()->Begin(kCtx);
    ASSERT_TRUE(txn.ok()) << txn.error();
    // Given a transaction, the writer must pass on that same object and leave its end to the
    // owner, even though the function succeeds.
    EXPECT_FALSE(w->Do(sql(), txn->get(), [&](sqlutil::Txn* t) {
      EXPECT_EQ(t, txn->get());
      return insert(t, 3);
    }));
    // Had Do committed, the transaction would be done and the rollback could no longer remove row
    // 3. The count after the block therefore stays at 1.
    EXPECT_FALSE((*txn)->Done());
    ASSERT_FALSE((*txn)->Rollback());
  }
  EXPECT_EQ(count(), 1);
  // Without a database or a transaction the writer still runs the function, in its turn, but
  // passes null. The function then writes on its own connection, and row 4 is stored without a
  // surrounding transaction, making the count 2.
  EXPECT_FALSE(w->Do(nullptr, nullptr, [&](sqlutil::Txn* t) -> Error {
    EXPECT_EQ(t, nullptr);
    return sql()->Exec(kCtx, "INSERT INTO w (k) VALUES (4)").error();
  }));
  EXPECT_EQ(count(), 2);
  // Row 5 is inserted before the throw, so the unchanged count of 2 shows that the writer rolls
  // back on an exception as it does on an error. It must also give up its turn: the threads below
  // use the same writer and would wait forever on one that was still held.
  EXPECT_THROW((void)w->Do(sql(), nullptr,
                           [&](sqlutil::Txn* t) -> Error {
                             (void)insert(t, 5);
                             throw std::runtime_error("boom");
                           }),
               std::runtime_error);
  EXPECT_EQ(count(), 2);

  // 8 threads with 25 writes each store 200 rows under keys 100 to 299; thread 3 at i = 4, for
  // example, writes 100 + 75 + 4 = 179.
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::atomic<int> inside{0}, maxInside{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      for (int i = 0; i < kEach; ++i) {
        Error e = w->Do(sql(), nullptr, [&](sqlutil::Txn* t) -> Error {
          // fetch_add returns the value before the addition, so now counts this thread as well and
          // is 1 when it is alone inside.
          const int now = inside.fetch_add(1) + 1;
          int seen = maxInside.load();
          // Raises the recorded maximum to now. When another thread changes maxInside first, or
          // the weak exchange fails spuriously, seen is reloaded and the condition tested again,
          // so the loop needs no body and a higher maximum is never overwritten by a lower one.
          while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
          }
          Error r = insert(t, 100 + n * kEach + i);
          // Yields while still counted as inside, giving the other threads a chance to enter.
          // Without it an overlap could go unnoticed because each write is short.
          std::this_thread::yield();
          inside.fetch_sub(1);
          return r;
        });
        // Failures are counted here and checked once after the join, so a failing write does not
        // end its thread's loop early.
        if (e) wrong.fetch_add(1);
      }
    });
  }
  // The threads hold references to the counters and to the writer, all locals of this test, so
  // they have to end before the totals are read and before the test returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(maxInside.load(), 1);
  EXPECT_EQ(wrong.load(), 0);
  // Rows 2 and 4 from the steps above plus the 200 of the threads, 202 in all: no write was lost
  // and none was stored twice.
  EXPECT_EQ(count(), 2 + kThreads * kEach);
}

TEST_P(StoreFrameTest, PartitionOffsetsAreKept) {
  // Stores offset 41 for partition 0 of the topic. Reopening before the read makes the answer come
  // from the database and not from anything the old store kept in memory.
  ASSERT_FALSE(db_->SetPartitionOffset(kCtx, "KorvalinOutputRoomEvent", 0, 41));
  Reopen();
  auto offsets = db_->PartitionOffsets(kCtx, "KorvalinOutputRoomEvent");
  ASSERT_TRUE(offsets.ok());
  EXPECT_THAT(*offsets, ElementsAre(consumers::PartitionOffset{0, 41}));
}

// The event write path. Write(ev) stores an event and returns its position; a state event also
// becomes current state. The optional arguments are the exclude-from-sync flag, the transaction ID
// and the IDs of the state events that it removes.
class WriteEventTest : public SyncStoreTest {};
KV_ENGINE_SUITE(WriteEventTest);

TEST_P(WriteEventTest, StoresEventTopologyAndState) {
  auto room = NewRoom("!r:test", "@alice:test");
  auto name = f_.State("!r:test", "m.room.name", "", bj::object{{"name", "N"}}, {room[1]});
  StreamPosition pos = Write(name);
  auto events = db_->Events(kCtx, {name->EventID()});
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 1u);
  // The JSON must come back byte for byte, not just as an equal object: event IDs and signatures
  // depend on the content.
  EXPECT_EQ((*events)[0]->JSON(), name->JSON());
  auto topo = db_->EventPositionInTopology(kCtx, name->EventID());
  ASSERT_TRUE(topo.ok());
  // The token is depth first, then stream position. The create event has depth 1 and the join 2,
  // so the name event gives {3, 3} here.
  EXPECT_EQ(*topo, (types::TopologyToken{name->Depth(), pos}));
  auto state = db_->GetStateEventsForRoom(kCtx, "!r:test", hollowmere::DefaultFilter().Room.State);
  ASSERT_TRUE(state.ok());
  EXPECT_THAT(IDs(*state), UnorderedElementsAre(room[0]->EventID(), room[1]->EventID(), name->EventID()));
  // added_at holds the position of the event that set the state, which is what lets a state change
  // be placed in a position range.
  EXPECT_EQ(QueryInt("SELECT added_at FROM syncapi_current_room_state WHERE type = 'm.room.name'"), pos);
  auto joined = db_->RoomIDsWithMembership(kCtx, "@alice:test", "join");
  ASSERT_TRUE(joined.ok());
  EXPECT_THAT(*joined, ElementsAre("!r:test"));
  auto users = db_->AllJoinedUsersInRooms(kCtx);
  ASSERT_TRUE(users.ok());
  EXPECT_THAT((*users)["!r:test"], ElementsAre("@alice:test"));
}

TEST_P(WriteEventTest, ReplacedStateSlotKeepsTheLaterEvent) {
  auto room = NewRoom("!r:test", "@alice:test");
  auto first = f_.State("!r:test", "m.room.topic", "", bj::object{{"topic", "a"}}, {room[1]});
  auto second = f_.State("!r:test", "m.room.topic", "", bj::object{{"topic", "b"}}, {first}, "@bob:test");
  Write(first);
  // The second topic names the first as removed while taking the same type and state key. Removal
  // and insertion happen in one write, and exactly one row must be left, whose added_at has moved
  // on to the second event's position.
  StreamPosition pos = Write(second, false, std::nullopt, {first->EventID()});
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM syncapi_current_room_state WHERE type = 'm.room.topic'"), 1);
  auto now = db_->GetStateEvent(kCtx, "!r:test", "m.room.topic", "");
  ASSERT_TRUE(now.ok()) << now.error();
  EXPECT_EQ((*now)->EventID(), second->EventID());
  EXPECT_EQ(QueryInt("SELECT added_at FROM syncapi_current_room_state WHERE type = 'm.room.topic'"), pos);
  // The state key is part of the lookup: a topic exists under "" but not under "other", and that
  // is reported as ErrNoRows, not as an empty event.
  auto empty = db_->GetStateEvent(kCtx, "!r:test", "m.room.topic", "other");
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(Is(empty.error(), sqlutil::ErrNoRows)) << empty.error();
}

// Columns derived from the event when it is written. contains_url follows from a "url" key in the
// content and has to agree between the state table and the event table; membership stays NULL for
// events that are not member events, not an empty string.
TEST_P(WriteEventTest, StateRowColumns) {
  auto room = NewRoom("!r:test", "@alice:test");
  struct Case {
    const char* type;
    bj::value content;
    bool containsURL;
  };
  const Case cases[] = {
      {"m.room.avatar", bj::object{{"url", "mxc://a/b"}}, true},
      {"m.room.topic", bj::object{{"topic", "no url"}}, false},
  };
  for (const Case& c : cases) {
    Write(f_.State("!r:test", c.type, "", c.content, {room[1]}));
    EXPECT_EQ(QueryInt(std::string("SELECT COUNT(*) FROM syncapi_current_room_state WHERE contains_url = ") +
                       (c.containsURL ? "true" : "false") + " AND type = '" + c.type + "'"),
              1)
        << c.type;
    EXPECT_EQ(QueryInt(std::string("SELECT COUNT(*) FROM syncapi_output_room_events WHERE contains_url = ") +
                       (c.containsURL ? "true" : "false") + " AND type = '" + c.type + "'"),
              1)
        << c.type;
    EXPECT_EQ(QueryInt(std::string("SELECT COUNT(*) FROM syncapi_current_room_state WHERE membership IS NULL AND "
                                   "type = '") +
                       c.type + "'"),
              1);
  }
  // The rows just written have the state key "", the same as the user ID asked for. Their type and
  // NULL membership must keep them out of the answer.
  auto rooms = db_->RoomIDsWithMembership(kCtx, "", "join");
  ASSERT_TRUE(rooms.ok());
  EXPECT_THAT(*rooms, IsEmpty());
}

// Every incremental sync asks for the user's rooms by membership: on both
// engines that goes through an index, not over every member of every room.
TEST_P(WriteEventTest, RoomsByMembershipUseAnIndex) {
  NewRoom("!r:test", "@alice:test");
  // The plan is made for this text, not for the statement the store prepares, so the two have to
  // be kept alike by hand.
  const std::string lookup =
      "SELECT DISTINCT room_id FROM syncapi_current_room_state WHERE type = 'm.room.member' AND state_key = "
      "'@alice:test' AND membership = 'join'";
  // Only the index's existence is checked on PostgreSQL. Its planner may well prefer a sequential
  // scan on a table this small, so the plan would say little about a large one.
  if (pg()) {
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM pg_indexes WHERE indexname = 'syncapi_membership_idx'"), 1);
    return;
  }
  auto rows = sql()->Query(kCtx, "EXPLAIN QUERY PLAN " + lookup);
  ASSERT_TRUE(rows.ok()) << rows.error();
  std::string plan;
  while (rows->Next()) {
    // EXPLAIN QUERY PLAN returns four columns, and all have to be scanned although only the last,
    // the readable description, is used.
    int64_t id = 0, parent = 0, unused = 0;
    std::string detail;
    ASSERT_FALSE(rows->Scan(id, parent, unused, detail));
    plan += detail + "\n";
  }
  // The match is on the exact wording. If the index ever held every column the query reads, SQLite
  // would print "USING COVERING INDEX" and this text would no longer be found.
  EXPECT_NE(plan.find("USING INDEX syncapi_membership_idx"), std::string::npos) << plan;
}

TEST_P(WriteEventTest, PurgingARoomLeavesOtherRooms) {
  NewRoom("!a:test", "@alice:test");
  NewRoom("!b:test", "@alice:test");
  ASSERT_FALSE(db_->PurgeRoomState(kCtx, "!a:test"));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM syncapi_current_room_state WHERE room_id = '!a:test'"), 0);
  // The create and join rows of the other room; each room starts with these two.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM syncapi_current_room_state WHERE room_id = '!b:test'"), 2);
}

// The memberships table has one row per room, user and membership value, not one per event. Bob's
// join, leave and second join make two rows: the second join overwrites the first join's row with
// its own event ID, position and depth.
TEST_P(WriteEventTest, MembershipRowsPerValue) {
  auto room = NewRoom("!r:test", "@alice:test");
  auto join = f_.Member("!r:test", "@bob:test", "join", {room[1]});
  auto leave = f_.Member("!r:test", "@bob:test", "leave", {join});
  auto rejoin = f_.Member("!r:test", "@bob:test", "join", {leave});
  Write(join);
  Write(leave, false, std::nullopt, {join->EventID()});
  StreamPosition again = Write(rejoin, false, std::nullopt, {leave->EventID()});
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM syncapi_memberships WHERE user_id = '@bob:test'"), 2);
  auto latest = d().Memberships->SelectMembership(kCtx, nullptr, "!r:test", "@bob:test", {"join"});
  ASSERT_TRUE(latest.ok()) << latest.error();
  EXPECT_EQ(latest->EventID, rejoin->EventID());
  EXPECT_EQ(latest->StreamPos, again);
  EXPECT_EQ(latest->TopologyPos, rejoin->Depth());
  // With several values asked for, a row matching one of them is enough; Bob has no ban row. The
  // leave is returned although he has since rejoined, so this lookup tells the last event of a
  // membership, not the current membership.
  auto either = d().Memberships->SelectMembership(kCtx, nullptr, "!r:test", "@bob:test", {"leave", "ban"});
  ASSERT_TRUE(either.ok());
  EXPECT_EQ(either->EventID, leave->EventID());
  EXPECT_TRUE(Is(d().Memberships->SelectMembership(kCtx, nullptr, "!r:test", "@carol:test", {"join"}).error(),
                 sqlutil::ErrNoRows));
}

// A backward extremity row pairs a stored event with a previous event that is not stored. Writing
// an event adds a row for each missing previous event and deletes the rows that were waiting for
// the event itself.
TEST_P(WriteEventTest, BackwardExtremitiesFollowTheKnownEvents) {
  auto create = f_.Create("!r:test", "@alice:test");
  auto a = f_.Message("!r:test", "@alice:test", "a", {create});
  auto b = f_.Message("!r:test", "@alice:test", "b", {create});
  auto merge = f_.Message("!r:test", "@alice:test", "merge", {a, b});
  auto other = f_.Message("!r:test", "@alice:test", "other", {create});
  // The factory only builds events, so a, b and create are still unknown to the store. This write
  // makes two rows, merge to a and merge to b, and the next makes one, other to create.
  Write(merge);
  Write(other);
  auto ext = db_->BackwardExtremitiesForRoom(kCtx, "!r:test");
  ASSERT_TRUE(ext.ok());
  EXPECT_THAT((*ext)[merge->EventID()], UnorderedElementsAre(a->EventID(), b->EventID()));
  EXPECT_THAT((*ext)[other->EventID()], ElementsAre(create->EventID()));
  // Storing a removes only the rows that waited for a.
  Write(a);
  ext = db_->BackwardExtremitiesForRoom(kCtx, "!r:test");
  ASSERT_TRUE(ext.ok());
  EXPECT_THAT((*ext)[merge->EventID()], ElementsAre(b->EventID()));
  EXPECT_THAT((*ext)[a->EventID()], ElementsAre(create->EventID()));
  EXPECT_THAT((*ext)[other->EventID()], ElementsAre(create->EventID()));
  // The same row twice is one row.
  ASSERT_FALSE(
      d().BackwardExtremities->InsertsBackwardExtremity(kCtx, nullptr, "!r:test", a->EventID(), create->EventID()));
  // The three rows are merge to b, a to create and other to create; the insert above repeated the
  // second and had to succeed without adding to them.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM syncapi_backward_extremities"), 3);
  // The create event has no previous events, so it adds nothing and removes the two rows that
  // waited for it. Only merge remains, still waiting for b, which is never stored.
  Write(create);
  ext = db_->BackwardExtremitiesForRoom(kCtx, "!r:test");
  ASSERT_TRUE(ext.ok());
  EXPECT_EQ(ext->size(), 1u);
}

TEST_P(WriteEventTest, StoredEventIDsAreFoundByTheirIDsAlone) {
  auto create = f_.Create("!r:test", "@alice:test");
  auto a = f_.Message("!r:test", "@alice:test", "a", {create});
  Write(create);
  Write(a);
  // A row whose event cannot be read is stored all the same: a previous
  // event it names is not missing.
  ASSERT_TRUE(sql()
                  ->Exec(kCtx, "UPDATE syncapi_output_room_events SET headered_event_json = 'x' WHERE event_id = $1",
                         a->EventID())
                  .ok());
  // IDs that are not stored are left out of the result without an error. The order is not
  // promised, hence the unordered comparison.
  auto found = d().OutputEvents->SelectStoredEventIDs(kCtx, nullptr, {a->EventID(), "$unknown", create->EventID()});
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_THAT(*found, UnorderedElementsAre(a->EventID(), create->EventID()));
  // An empty list asks for nothing and must give an empty result, not an error and not every
  // stored ID.
  found = d().OutputEvents->SelectStoredEventIDs(kCtx, nullptr, {});
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());
  // The child's only previous event is the one whose JSON was spoiled. If the check for missing
  // events parsed rows instead of looking at IDs, a would count as missing and leave an extremity
  // here.
  auto child = f_.Message("!r:test", "@alice:test", "child", {a});
  Write(child);
  auto ext = db_->BackwardExtremitiesForRoom(kCtx, "!r:test");
  ASSERT_TRUE(ext.ok());
  EXPECT_TRUE(ext->empty());
}

// Storing an event again returns its first position and can only clear the exclude flag, never set
// it. The stored flag ends up as if the old and new values were joined by AND: true and false
// gives false, false and true stays false.
TEST_P(WriteEventTest, RepeatedEventKeepsItsPositionAndStaysLive) {
  auto room = NewRoom("!r:test", "@alice:test");
  auto msg = f_.Message("!r:test", "@alice:test", "hi", {room[1]});
  auto backfilled = f_.Message("!r:test", "@alice:test", "old", {room[1]});
  StreamPosition first = Write(msg);
  StreamPosition excludedFirst = Write(backfilled, true);
  struct Case {
    const char* name;
    hollowmere::HeaderedEvent ev;
    bool exclude;
    StreamPosition pos;
    bool excludedAfter;
  };
  // The cases run in order on the same rows. The third depends on the second, which has just made
  // the backfilled event live.
  const Case cases[] = {
      {"a live event stored again as backfill stays live", msg, true, first, false},
      {"an excluded event stored live becomes live", backfilled, false, excludedFirst, false},
      {"and stays live after another backfill", backfilled, true, excludedFirst, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Write(c.ev, c.exclude), c.pos);
    EXPECT_EQ(
        QueryInt("SELECT COUNT(*) FROM syncapi_output_room_events WHERE exclude_from_sync = true AND event_id = '" +
                 c.ev->EventID() + "'"),
        c.excludedAfter ? 1 : 0);
  }
  // Two events from NewRoom and the two messages; the three repeated writes added no row to either
  // table.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM syncapi_output_room_events"), 4);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM syncapi_output_room_events_topology"), 4);
}

TEST_P(WriteEventTest, FailureStoresNothing) {
  auto room = NewRoom("!r:test", "@alice:test");
  // A member event whose membership cannot be read fails the state update.
  auto broken = f_.State("!r:test", "m.room.member", "@bob:test", bj::object{{"membership", 5}}, {room[1]});
  // Calls the store directly because a failure is expected here and the Write helper returns only
  // a position.
  auto pos = db_->WriteEvent(kCtx, broken, {broken}, {broken->EventID()}, {}, std::nullopt, false);
  ASSERT_FALSE(pos.ok());
  EXPECT_THAT(pos.error().Message(), ::testing::HasSubstr("event.Membership"));
  // Both counts stay at NewRoom's two events. The event and its topology share a transaction with
  // the state update, so its failure must leave none of them behind; a stored event without its
  // state would give wrong sync answers.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM syncapi_output_room_events"), 2);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM syncapi_output_room_events_topology"), 2);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM syncapi_backward_extremities"), 0);
}

// Whether a room may have events after a position: known for the rooms the
// store wrote since it opened, never claimed for positions of a run before.
TEST_P(WriteEventTest, RoomsKnownToHaveNoEventsAfterAPosition) {
  auto a = NewRoom("!a:test", "@alice:test");
  NewRoom("!b:test", "@alice:test");
  // The two rooms take positions 1 to 4, so this message is at 5, the highest position when the
  // store is reopened.
  const StreamPosition opened = Write(f_.Message("!a:test", "@alice:test", "before", {a[1]}));
  Reopen();
  const StreamPosition inA = Write(f_.Message("!a:test", "@alice:test", "after", {a[1]}));
  const StreamPosition backfill = Write(f_.Message("!c:test", "@alice:test", "old", {}), true);
  struct Case {
    const char* room;
    StreamPosition after;
    bool may;
  };
  // After reopening, the store has seen writes to !a and !c only and can answer for positions from
  // 5 on. !b after 5 is false, since nothing was written to it; !b after 4 must be true, although
  // its last event is at 4, because that position lies before the opening.
  const Case cases[] = {
      {"!a:test", opened - 1, true},                               // before the store opened: cannot tell
      {"!b:test", opened - 1, true},  {"!b:test", opened, false},  // nothing in !b since
      {"!a:test", opened, true},      {"!a:test", inA - 1, true}, {"!a:test", inA, false},
      {"!never:test", opened, false}, {"!c:test", inA, true},  // events kept from the timelines count too
      {"!c:test", backfill, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.room) + " after " + std::to_string(c.after));
    EXPECT_EQ(db_->MayHaveEventsAfter(c.room, c.after), c.may);
    // What the store holds agrees wherever it tells.
    hollowmere::RoomEventFilter all;
    all.Limit = 100;
    // The range ends at the last position written and includes events excluded from sync, so it
    // would show anything that contradicts the answer.
    auto recent = db_->RecentEvents(kCtx, c.room, Range{c.after, backfill, false}, all, true, false);
    ASSERT_TRUE(recent.ok()) << recent.error();
    // Only false is a claim that can be wrong. True may just mean that the store cannot tell, so
    // an empty result is no contradiction there.
    if (!c.may) EXPECT_THAT(recent->Events, IsEmpty());
  }
}

TEST_P(WriteEventTest, Redaction) {
  auto room = NewRoom("!r:test", "@alice:test");
  auto msg = f_.Message("!r:test", "@alice:test", "secret", {room[1]});
  Write(msg);
  // The redaction event is only built and handed over, not written to the store first.
  auto redaction =
      f_.Make({.RoomID = "!r:test", .Type = "m.room.redaction", .Prevs = {msg}, .Redacts = msg->EventID()});
  ASSERT_FALSE(db_->RedactEvent(kCtx, msg->EventID(), redaction));
  auto stored = db_->Events(kCtx, {msg->EventID()});
  ASSERT_TRUE(stored.ok() && stored->size() == 1);
  EXPECT_EQ((*stored)[0]->Content(), "{}");
  EXPECT_THAT((*stored)[0]->Unsigned(), ::testing::HasSubstr(redaction->EventID()));
  // The room version is kept beside the event and decides how its JSON is read, so the rewritten
  // row must not lose it.
  EXPECT_EQ((*stored)[0].RoomVersion, msg.RoomVersion);

  // An unknown target changes nothing and is no failure.
  ASSERT_FALSE(db_->RedactEvent(kCtx, "$unknown", redaction));
  // A storage failure is one.
  MustExec("ALTER TABLE syncapi_output_room_events RENAME TO moved_away");
  // With the table gone from under its name the statements fail. That has to reach the caller and
  // must not be taken for the missing target, which is ignored.
  EXPECT_TRUE(db_->RedactEvent(kCtx, msg->EventID(), redaction));
}

class RecentEventsTest : public SyncStoreTest {
 protected:
  // A room with create, join and n messages; returns the messages.
  std::vector<hollowmere::HeaderedEvent> RoomWithMessages(const std::string& room, int n) {
    auto start = NewRoom(room, "@alice:test");
    std::vector<hollowmere::HeaderedEvent> msgs;
    hollowmere::HeaderedEvent prev = start[1];
    for (int i = 0; i < n; ++i) {
      // Each message follows the one before it, so depth and position rise together. Even numbers
      // are Alice's and odd ones Bob's: four messages make two each.
      prev = f_.Message(room, i % 2 ? "@bob:test" : "@alice:test", "m" + std::to_string(i), {prev});
      Write(prev);
      msgs.push_back(prev);
    }
    return msgs;
  }
  hollowmere::RoomEventFilter Limit(int n) {
    hollowmere::RoomEventFilter f;
    f.Limit = n;
    return f;
  }
};
KV_ENGINE_SUITE(RecentEventsTest);

TEST_P(RecentEventsTest, LimitAndOrder) {
  auto msgs = RoomWithMessages("!r:test", 9);  // 11 events in all
  Range all{0, 100, false};
  // With 11 events and a limit of 10 the newest ten are kept and then put in chronological order.
  // The oldest, the create event, drops out and Limited reports the cut.
  auto limited = db_->RecentEvents(kCtx, "!r:test", all, Limit(10), true, true);
  ASSERT_TRUE(limited.ok()) << limited.error();
  EXPECT_TRUE(limited->Limited);
  ASSERT_EQ(limited->Events.size(), 10u);
  EXPECT_EQ(limited->Events.front().Event->Type(), "m.room.member");  // the create is left out
  EXPECT_EQ(limited->Events.back().Event->EventID(), msgs.back()->EventID());
  for (size_t i = 1; i < limited->Events.size(); ++i) {
    EXPECT_LT(limited->Events[i - 1].StreamPosition, limited->Events[i].StreamPosition);
  }
  // A limit equal to the number of events cuts nothing off, so Limited must be false. A full page
  // alone does not prove that there is more.
  auto exact = db_->RecentEvents(kCtx, "!r:test", all, Limit(11), false, true);
  ASSERT_TRUE(exact.ok());
  EXPECT_FALSE(exact->Limited);
  ASSERT_EQ(exact->Events.size(), 11u);
  EXPECT_GT(exact->Events.front().StreamPosition, exact->Events.back().StreamPosition);  // newest first
  // A limit of zero or less gives no events, reported as limited and not as an error. SQLite reads
  // a negative LIMIT as no limit at all, so -5 passed straight through would return the whole
  // room.
  for (int bad : {0, -5}) {
    auto none = db_->RecentEvents(kCtx, "!r:test", all, Limit(bad), true, true);
    ASSERT_TRUE(none.ok()) << bad;
    EXPECT_TRUE(none->Events.empty());
    EXPECT_TRUE(none->Limited);
  }
  // Fetching limit + 1 rows is a common way to notice a cut, and with the largest int that sum
  // would overflow. The call has to return all 11 events instead.
  auto huge = db_->RecentEvents(kCtx, "!r:test", all, Limit(std::numeric_limits<int>::max()), true, true);
  ASSERT_TRUE(huge.ok());
  EXPECT_EQ(huge->Events.size(), 11u);
}

TEST_P(RecentEventsTest, RangeBoundsAndSyncOnly) {
  auto msgs = RoomWithMessages("!r:test", 3);  // positions 3, 4, 5
  auto old = f_.Message("!r:test", "@alice:test", "backfilled", {msgs[0]});
  StreamPosition oldPos = Write(old, true);
  // The lower bound is exclusive and the upper one inclusive in both directions. Going backwards
  // from 6 to 3 gives positions 4, 5 and 6; the message at 3 is left out.
  auto backwards = db_->RecentEvents(kCtx, "!r:test", Range{oldPos, 3, true}, Limit(10), true, false);
  ASSERT_TRUE(backwards.ok());
  EXPECT_THAT(IDs(backwards->Events), ElementsAre(msgs[1]->EventID(), msgs[2]->EventID(), old->EventID()));
  // The same positions read forwards, but for sync only: the backfilled event at 6 lies in the
  // range and is dropped for its exclude flag.
  auto syncOnly = db_->RecentEvents(kCtx, "!r:test", Range{3, oldPos, false}, Limit(10), true, true);
  ASSERT_TRUE(syncOnly.ok());
  EXPECT_THAT(IDs(syncOnly->Events), ElementsAre(msgs[1]->EventID(), msgs[2]->EventID()));
  // Forwards from 2 with a limit of 2, this call keeps the earliest events, at 3 and 4.
  // RecentEvents would have kept the latest.
  auto early =
      db_->GetEventsInStreamingRange(kCtx, types::TopologyToken{0, 2}.StreamToken(),
                                     types::TopologyToken{0, oldPos}.StreamToken(), "!r:test", Limit(2), false);
  ASSERT_TRUE(early.ok());
  EXPECT_THAT(IDs(*early), ElementsAre(msgs[0]->EventID(), msgs[1]->EventID()));
}

TEST_P(RecentEventsTest, Filters) {
  RoomWithMessages("!r:test", 4);
  // An event whose type really ends in an asterisk. With the create, the join and the four
  // messages it makes seven events in all.
  Write(f_.Make({.RoomID = "!r:test", .Type = "m.room.*", .Content = bj::object{}}));
  Range all{0, 100, false};
  struct Case {
    const char* name;
    // An absent list sets no restriction, while an empty one is a list without members: as senders
    // or types it matches nothing, as an exclusion it excludes nothing.
    hollowmere::OptionalStrings senders, notSenders, types, notTypes;
    size_t count;
  };
  using S = std::vector<std::string>;
  // Both engines answer alike; "m_room.*" and "m.room.%" hold LIKE's and
  // GLOB's own wildcards, which match only themselves.
  const Case cases[] = {
      {"no filter", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 7},
      {"one sender", S{"@bob:test"}, std::nullopt, std::nullopt, std::nullopt, 2},
      {"no senders at all", S{}, std::nullopt, std::nullopt, std::nullopt, 0},
      {"no types at all", std::nullopt, std::nullopt, S{}, std::nullopt, 0},
      {"not a sender", std::nullopt, S{"@bob:test"}, std::nullopt, std::nullopt, 5},
      {"empty exclusion", std::nullopt, S{}, std::nullopt, S{}, 7},
      {"wildcard type", std::nullopt, std::nullopt, S{"m.room.*"}, std::nullopt, 7},
      {"wildcard and exact", std::nullopt, std::nullopt, S{"m.room.c*", "m.room.message"}, std::nullopt, 5},
      {"wildcards meant literally", std::nullopt, std::nullopt, S{"m_room.*", "m.room.%", "m.room.?essag*"},
       std::nullopt, 0},
      {"exact type", std::nullopt, std::nullopt, S{"m.room.message"}, std::nullopt, 4},
      {"not a type", std::nullopt, std::nullopt, std::nullopt, S{"m.room.message"}, 3},
      {"not a wildcard type", std::nullopt, std::nullopt, std::nullopt, S{"m.room.m*", "m.room.member"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hollowmere::RoomEventFilter f = Limit(100);
    f.Senders = c.senders;
    f.NotSenders = c.notSenders;
    f.Types = c.types;
    f.NotTypes = c.notTypes;
    auto r = db_->RecentEvents(kCtx, "!r:test", all, f, true, true);
    ASSERT_TRUE(r.ok()) << r.error();
    // For example, excluding "m.room.m*" removes the four messages and the join, which leaves the
    // create event and the one typed "m.room.*", so 2.
    EXPECT_EQ(r->Events.size(), c.count);
  }
}

TEST_P(RecentEventsTest, CurrentStateFiltersAndExclusions) {
  auto room = NewRoom("!r:test", "@alice:test");
  auto name = f_.State("!r:test", "m.room.name", "", bj::object{{"name", "N"}}, {room[1]});
  auto topic = f_.State("!r:test", "m.room.topic", "", bj::object{{"topic", "T"}}, {name});
  auto avatar = f_.State("!r:test", "m.room.avatar", "", bj::object{{"url", "mxc://x/y"}}, {topic});
  Write(name);
  Write(topic);
  Write(avatar);
  struct Case {
    const char* name;
    hollowmere::OptionalStrings types;
    // Three answers are possible: unset takes every event, true only those with a url, false only
    // those without. Of the five state events one has a url, so the last two give 1 and 4.
    std::optional<bool> containsURL;
    std::vector<std::string> exclude;
    size_t count;
  };
  using S = std::vector<std::string>;
  const Case cases[] = {
      {"everything", std::nullopt, std::nullopt, {}, 5},
      {"wildcard", S{"m.room.*"}, std::nullopt, {}, 5},
      {"two types", S{"m.room.name", "m.room.topic"}, std::nullopt, {}, 2},
      {"with a url", std::nullopt, true, {}, 1},
      {"without a url", std::nullopt, false, {}, 4},
      {"excluded", std::nullopt, std::nullopt, {name->EventID(), topic->EventID()}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hollowmere::StateFilter f = hollowmere::DefaultFilter().Room.State;
    f.Types = c.types;
    f.ContainsURL = c.containsURL;
    auto state = db_->CurrentState(kCtx, "!r:test", f, c.exclude);
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_EQ(state->size(), c.count);
  }
}

// SQLite caps the bound parameters of one statement, at a number that depends on how it was built.
// A lookup of 2001 IDs has to work whatever that cap is, with the parts joined into one result.
TEST_P(RecentEventsTest, StateEventsByIDInBatches) {
  const int n = 2000;
  std::vector<std::string> ids;
  auto create = f_.Create("!big:test", "@alice:test");
  // One transaction holds all 2000 inserts, which spares a commit for each. The rows go straight
  // into the state table at positions 1 to 2000, without passing through WriteEvent.
  ASSERT_FALSE(sqlutil::WithTransaction(sql(), [&](sqlutil::Txn* txn) -> Error {
    for (int i = 0; i < n; ++i) {
      auto ev = f_.State("!big:test", "m.room.member", "@u" + std::to_string(i) + ":test",
                         bj::object{{"membership", "join"}}, {create});
      ids.push_back(ev->EventID());
      KV_TRY(d().CurrentRoomState->UpsertRoomState(kCtx, txn, ev, std::string("join"), i + 1));
    }
    return {};
  }));
  // An ID without a row is skipped, so 2001 IDs give 2000 events.
  ids.push_back("$not-stored");
  auto found = d().CurrentRoomState->SelectEventsWithEventIDs(kCtx, nullptr, ids);
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_EQ(found->size(), static_cast<size_t>(n));
  for (const auto& se : *found) {
    ASSERT_TRUE(se.TransactionID);
    // Events read from current state carry a transaction ID with session 0, not an empty optional;
    // code that tests only for its presence would take it for a real one.
    EXPECT_EQ(se.TransactionID->SessionID, 0);
    EXPECT_GE(se.StreamPosition, 1);
  }
}

TEST_P(RecentEventsTest, TopologyPositions) {
  auto room = NewRoom("!r:test", "@alice:test");
  EXPECT_TRUE(Is(db_->PositionInTopology(kCtx, "$unknown").error(), sqlutil::ErrNoRows));
  EXPECT_FALSE(db_->EventPositionInTopology(kCtx, "$unknown").ok());
  // A room without events has no maximum, and that is an error here, not the zero token.
  EXPECT_FALSE(db_->MaxTopologicalPosition(kCtx, "!empty:test").ok());
  auto a = f_.Message("!r:test", "@alice:test", "a", {room[1]});
  auto b = f_.Message("!r:test", "@alice:test", "b", {room[1]});  // the same depth
  Write(a);
  StreamPosition bPos = Write(b);
  auto max = db_->MaxTopologicalPosition(kCtx, "!r:test");
  ASSERT_TRUE(max.ok());
  // Both messages have depth 3, so the stream position breaks the tie: b, written second at
  // position 4, gives {3, 4}.
  EXPECT_EQ(*max, (types::TopologyToken{3, bPos}));
  auto back = db_->GetBackwardTopologyPos(kCtx, {});
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, types::TopologyToken{});
}

}  // namespace
}  // namespace korvalin::syncapi::storage::testing
