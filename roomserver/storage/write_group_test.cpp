// One event's writes grouped into one transaction (SQLite), many events'
// writes on either engine (GroupWrites), and the state
// caches: what a group keeps and undoes, what others see of it, and that
// cached answers are the tables' answers.

#include <future>
#include <stdexcept>

#include "roomserver/storage/fixture_test.h"
#include "roomserver/storage/shared/nid_cache.h"

namespace korvalin::roomserver::storage::testing {
namespace {

using types::StateBlockNID;
using types::StateSnapshotNID;

class WriteGroupsTest : public StoreTest {
 protected:
  // Whether a reader on another task finds the event.
  bool OthersSee(const hollowmere::Event& ev) {
    return std::async(std::launch::async,
                      [&] {
                        auto found = db_->EventsFromIDs(kCtx, {ev.EventID()});
                        EXPECT_TRUE(found.ok());
                        return found.ok() && found->size() == 1;
                      })
        .get();
  }
};

// A write that fails part-way undoes only itself; what the group wrote
// before it is kept if the group's input succeeds, and taken back with all
// the rest when it fails.
TEST_P(WriteGroupsTest, AFailedWriteUndoesOnlyItselfAndAFailedInputAllOfIt) {
  for (const bool inputFails : {false, true}) {
    SCOPED_TRACE(inputFails ? "the input fails" : "the input succeeds");
    const std::string room = inputFails ? "!f:test" : "!a:test";
    hollowmere::Event create = Create(room);
    hollowmere::Event first = Message(room, {create}, "first");
    // Its client transaction is recorded first, then its room version is
    // found unreadable.
    hollowmere::Event second = Create("!b:test", {{"creator", "@alice:test"}, {"room_version", 6}});
    const api::TransactionID txnID{7, room};
    Store(create);
    const int64_t events = QueryInt("SELECT COUNT(*) FROM roomserver_events");
    const int64_t refs = QueryInt("SELECT COUNT(*) FROM roomserver_previous_events");
    Error err = db_->GroupEventWrites(kCtx, [&]() -> Error {
      Store(first, txnID);
      // Its own reads see what the group wrote so far.
      auto found = db_->EventsFromIDs(kCtx, {first.EventID()});
      EXPECT_TRUE(found.ok() && found->size() == 1);
      // A write that fails part-way stores nothing of itself.
      auto failed = db_->StoreEvent(kCtx, second, api::TransactionID{7, "t2"}, {}, false);
      EXPECT_FALSE(failed.ok());
      return inputFails ? NewError("processing failed") : Error();
    });
    if (inputFails) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "processing failed");
    } else {
      ASSERT_FALSE(err) << err;
    }
    EXPECT_EQ(OthersSee(first), !inputFails);
    EXPECT_FALSE(OthersSee(second));
    auto id = db_->GetTransactionEventID(kCtx, room, 7, "@alice:test");
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id, inputFails ? "" : first.EventID());
    id = db_->GetTransactionEventID(kCtx, "t2", 7, "@alice:test");
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id, "");
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roomserver_events"), events + (inputFails ? 0 : 1));
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roomserver_previous_events"), refs + (inputFails ? 0 : 1));
    // The writer goes on.
    Store(Message(room, {create}, "after"));
  }
}

TEST_P(WriteGroupsTest, OthersSeeTheWritesOnceCommitted) {
  hollowmere::Event create = Create("!a:test");
  hollowmere::Event message = Message("!a:test", {create});
  StoredEvent c = Store(create);
  bool before = false, afterCommit = false;
  StateSnapshotNID snap{0};
  Error err = db_->GroupEventWrites(kCtx, [&]() -> Error {
    StoredEvent m = Store(message);
    before = OthersSee(message);
    KV_TRY(db_->CommitGroupedWrites(kCtx));
    afterCommit = OthersSee(message);
    // Writes after a commit go on in a new transaction, committed at the end.
    KV_ASSIGN_OR_RETURN(snap, db_->AddState(kCtx, c.RoomNID, {}, {c.StateAtEvent.Entry()}));
    return db_->SetState(kCtx, m.StateAtEvent.EventNID, snap);
  });
  ASSERT_FALSE(err) << err;
  // Held until the group commits, on either engine.
  EXPECT_FALSE(before);
  EXPECT_TRUE(afterCommit);
  auto stored = db_->SnapshotNIDFromEventID(kCtx, message.EventID());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, snap);
}

TEST_P(WriteGroupsTest, GroupWritesHoldsTheWritesOnEitherEngineUntilItEnds) {
  hollowmere::Event create = Create("!a:test");
  hollowmere::Event first = Message("!a:test", {create}, "first");
  hollowmere::Event second = Message("!a:test", {first}, "second");
  hollowmere::Event broken = Create("!b:test", {{"creator", "@alice:test"}, {"room_version", 6}});
  Store(create);
  bool seenInside = false, seenOutside = true;
  Error err = db_->GroupWrites(kCtx, [&]() -> Error {
    Store(first);
    Store(second);
    auto found = db_->EventsFromIDs(kCtx, {first.EventID(), second.EventID()});
    seenInside = found.ok() && found->size() == 2;
    seenOutside = OthersSee(first);
    EXPECT_FALSE(db_->StoreEvent(kCtx, broken, api::TransactionID{7, "t"}, {}, false).ok());
    return {};
  });
  ASSERT_FALSE(err) << err;
  EXPECT_TRUE(seenInside);
  EXPECT_FALSE(seenOutside);
  EXPECT_TRUE(OthersSee(first));
  EXPECT_TRUE(OthersSee(second));
  EXPECT_FALSE(OthersSee(broken));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roomserver_events"), 3);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roomserver_previous_events"), 2);
}

TEST_P(WriteGroupsTest, AnExceptionTakesBackTheWritesBeforeIt) {
  hollowmere::Event create = Create("!a:test");
  EXPECT_THROW((void)db_->GroupEventWrites(kCtx,
                                           [&]() -> Error {
                                             Store(create);
                                             throw std::runtime_error("broken invariant");
                                           }),
               std::runtime_error);
  EXPECT_FALSE(OthersSee(create));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roomserver_events"), 0);
  // The writer still serves writes, the same event included.
  Store(create);
  Store(Message("!a:test", {create}));
  EXPECT_TRUE(OthersSee(create));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roomserver_events"), 2);
}

TEST_P(WriteGroupsTest, ARedactionInTheGroupIsWhatTheGroupLoadsNext) {
  hollowmere::Event create = Create("!a:test");
  hollowmere::Event target = Message("!a:test", {create}, "secret");
  hollowmere::Event redaction =
      Build("!a:test", "m.room.redaction", std::nullopt, json::object{}, {target}, target.EventID());
  Store(create);
  StoredEvent t = Store(target);
  Error err = db_->GroupEventWrites(kCtx, [&]() -> Error {
    KV_ASSIGN_OR_RETURN(auto loaded, db_->Events(kCtx, {t.StateAtEvent.EventNID}));
    EXPECT_NE(loaded.at(0).JSON().find("secret"), std::string::npos);
    Store(redaction);
    KV_ASSIGN_OR_RETURN(loaded, db_->Events(kCtx, {t.StateAtEvent.EventNID}));
    EXPECT_EQ(loaded.at(0).JSON().find("secret"), std::string::npos);
    EXPECT_NE(loaded.at(0).JSON().find("redacted_because"), std::string::npos);
    return Error();
  });
  ASSERT_FALSE(err) << err;
}

TEST_P(WriteGroupsTest, EventsOfAGroupAreAsOneRead) {
  std::vector<hollowmere::Event> evs = {Create("!a:test")};
  for (int i = 0; i < 4; ++i) evs.push_back(Message("!a:test", {evs.back()}, std::to_string(i)));
  for (const auto& ev : evs) Store(ev);
  using types::EventNID;
  Error err = db_->GroupEventWrites(kCtx, [&]() -> Error {
    // Some loaded before, some not, a repeat and an unknown NID: ascending,
    // each once, the unknown left out.
    KV_TRY(db_->Events(kCtx, {EventNID{4}, EventNID{2}}).error());
    KV_ASSIGN_OR_RETURN(auto loaded,
                        db_->Events(kCtx, {EventNID{5}, EventNID{2}, EventNID{2}, EventNID{99}, EventNID{1}}));
    std::vector<int64_t> nids;
    for (const auto& e : loaded) nids.push_back(static_cast<int64_t>(e.EventNID));
    EXPECT_EQ(nids, (std::vector<int64_t>{1, 2, 5}));
    EXPECT_EQ(loaded.at(2).EventID(), evs[4].EventID());
    return Error();
  });
  ASSERT_FALSE(err) << err;
}

KV_ENGINE_SUITE(WriteGroupsTest);

class StateCachesTest : public StoreTest {};

// The second read of each case comes from the cache where it may; both
// must be the table's answer, failures included.
TEST_P(StateCachesTest, CachedAnswersAreTheTablesAnswers) {
  hollowmere::Event create = Create("!a:test");
  StoredEvent c = Store(create);
  StoredEvent m1 = Store(Member("!a:test", "@bob:test", "join", {create}));
  StoredEvent m2 = Store(Member("!a:test", "@carol:test", "join", {create}));
  auto s1 = db_->AddState(kCtx, c.RoomNID, {}, {c.StateAtEvent.Entry(), m1.StateAtEvent.Entry()});
  ASSERT_TRUE(s1.ok());
  auto blocks1 = db_->StateBlockNIDs(kCtx, {*s1});
  ASSERT_TRUE(blocks1.ok());
  auto s2 = db_->AddState(kCtx, c.RoomNID, blocks1->at(0).StateBlockNIDs, {m2.StateAtEvent.Entry()});
  ASSERT_TRUE(s2.ok());

  struct Case {
    const char* name;
    std::vector<StateSnapshotNID> snapshots;
    bool fails;
  } snapshotCases[] = {
      {"two in order", {*s1, *s2}, false},
      {"two reversed", {*s2, *s1}, false},
      {"a repeat", {*s1, *s1}, true},
      {"a missing one", {*s1, StateSnapshotNID{999}}, true},
  };
  for (const auto& tc : snapshotCases) {
    for (int round = 0; round < 2; ++round) {
      auto got = db_->StateBlockNIDs(kCtx, tc.snapshots);
      ASSERT_EQ(!got.ok(), tc.fails) << tc.name << " round " << round;
      if (!got.ok()) continue;
      ASSERT_EQ(got->size(), 2u) << tc.name;
      EXPECT_EQ(got->at(0).StateSnapshotNID, std::min(*s1, *s2)) << tc.name;
      EXPECT_EQ(got->at(1).StateBlockNIDs.size(), 2u) << tc.name;
    }
  }

  auto all = db_->StateBlockNIDs(kCtx, {*s2});
  ASSERT_TRUE(all.ok());
  const auto& b = all->at(0).StateBlockNIDs;
  ASSERT_EQ(b.size(), 2u);
  struct BlockCase {
    const char* name;
    std::vector<StateBlockNID> blocks;
    bool fails;
  } blockCases[] = {
      {"in order", {b[0], b[1]}, false},
      // Labels follow the list asked for, entries the ascending blocks.
      {"reversed", {b[1], b[0]}, false},
      {"a repeat", {b[0], b[0]}, true},
      {"a missing one", {b[0], StateBlockNID{999}}, true},
  };
  for (const auto& tc : blockCases) {
    std::optional<std::vector<types::StateEntryList>> first;
    for (int round = 0; round < 2; ++round) {
      auto got = db_->StateEntries(kCtx, tc.blocks);
      ASSERT_EQ(!got.ok(), tc.fails) << tc.name << " round " << round;
      if (!got.ok()) continue;
      ASSERT_EQ(got->size(), 2u) << tc.name;
      EXPECT_EQ(got->at(0).StateBlockNID, tc.blocks[0]) << tc.name;
      EXPECT_EQ(got->at(0).StateEntries.size(), 2u) << tc.name;
      EXPECT_EQ(got->at(1).StateEntries.size(), 1u) << tc.name;
      if (!first) {
        first = *got;
      } else {
        for (size_t i = 0; i < 2; ++i) EXPECT_EQ(got->at(i).StateEntries, first->at(i).StateEntries) << tc.name;
      }
    }
  }

  // State keys by NID, read and then kept.
  const std::vector<types::EventStateKeyNID> keys = {m1.StateAtEvent.EventStateKeyNID, m2.StateAtEvent.EventStateKeyNID,
                                                     types::EventStateKeyNID{999}};
  auto table = d().EventStateKeysTable->BulkSelectEventStateKey(kCtx, keys);
  ASSERT_TRUE(table.ok());
  ASSERT_EQ(table->size(), 2u);
  for (int round = 0; round < 2; ++round) {
    auto got = db_->EventStateKeys(kCtx, keys);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, *table) << "round " << round;
  }

  // A snapshot one block on from those read: the kept blocks are served,
  // the new one read, in the table's order and labels.
  StoredEvent m3 = Store(Member("!a:test", "@dave:test", "join", {create}));
  auto s3 = db_->AddState(kCtx, c.RoomNID, b, {m3.StateAtEvent.Entry()});
  ASSERT_TRUE(s3.ok());
  auto blocks3 = db_->StateBlockNIDs(kCtx, {*s3});
  ASSERT_TRUE(blocks3.ok());
  std::vector<StateBlockNID> b3(blocks3->at(0).StateBlockNIDs.begin(), blocks3->at(0).StateBlockNIDs.end());
  ASSERT_EQ(b3.size(), 3u);
  auto got = db_->StateEntries(kCtx, b3);
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got->at(i).StateBlockNID, b3[i]);
  EXPECT_EQ(got->at(0).StateEntries.size(), 2u);
  EXPECT_EQ(got->at(1).StateEntries, (types::StateEntries{m2.StateAtEvent.Entry()}));
  EXPECT_EQ(got->at(2).StateEntries, (types::StateEntries{m3.StateAtEvent.Entry()}));
  // A block the table does not hold fails among kept ones as it does alone.
  EXPECT_FALSE(db_->StateEntries(kCtx, {b3[0], b3[1], StateBlockNID{999}}).ok());
}

// Events and state entries are kept once read; a redaction rewrites the
// JSON of an event that may be kept, in a group or on its own.
TEST_P(StateCachesTest, KeptEventsFollowRedactionsAndAreEachCallersOwn) {
  hollowmere::Event create = Create("!a:test");
  Store(create);
  auto redactionOf = [&](const hollowmere::Event& target) {
    return Build("!a:test", "m.room.redaction", std::nullopt, json::object{}, {create}, target.EventID());
  };
  auto load = [&](types::EventNID nid) {
    auto got = db_->Events(kCtx, {nid});
    EXPECT_TRUE(got.ok() && got->size() == 1);
    return got.ok() && got->size() == 1 ? (*got)[0] : types::Event();
  };
  auto elsewhere = [&](types::EventNID nid) { return std::async(std::launch::async, [&] { return load(nid); }).get(); };

  struct Case {
    const char* name;
    bool grouped;
  } cases[] = {{"on its own", false}, {"in a group", true}};
  for (const auto& tc : cases) {
    hollowmere::Event target = Message("!a:test", {create}, "secret");
    const types::EventNID nid = Store(target).StateAtEvent.EventNID;
    // Read twice, so the second read is the kept one; changing a copy in
    // place changes no later reader's.
    types::Event first = load(nid);
    ASSERT_FALSE(first.SetUnsignedField("mine", json::value(1))) << tc.name;
    EXPECT_EQ(load(nid).JSON().find("mine"), std::string::npos) << tc.name;
    EXPECT_NE(elsewhere(nid).JSON().find("secret"), std::string::npos) << tc.name;

    hollowmere::Event redaction = redactionOf(target);
    if (tc.grouped) {
      Error err = db_->GroupEventWrites(kCtx, [&]() -> Error {
        Store(redaction);
        EXPECT_EQ(load(nid).JSON().find("secret"), std::string::npos) << tc.name;
        return Error();
      });
      ASSERT_FALSE(err) << err;
    } else {
      Store(redaction);
    }
    for (const types::Event& ev : {load(nid), elsewhere(nid)}) {
      EXPECT_EQ(ev.JSON().find("secret"), std::string::npos) << tc.name;
      EXPECT_NE(ev.JSON().find("redacted_because"), std::string::npos) << tc.name;
    }
  }
}

TEST_P(StateCachesTest, KeptStateEntriesAreTheTablesAnswers) {
  hollowmere::Event create = Create("!a:test");
  hollowmere::Event bob = Member("!a:test", "@bob:test", "join", {create});
  hollowmere::Event carol = Member("!a:test", "@carol:test", "join", {bob});
  for (const auto& ev : {create, bob, carol}) Store(ev);
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    bool fails;
  } cases[] = {
      {"sorted by tuple", {carol.EventID(), create.EventID(), bob.EventID()}, false},
      {"a repeat", {bob.EventID(), bob.EventID()}, true},
      {"an unknown one", {bob.EventID(), "$unknown"}, true},
  };
  for (const auto& tc : cases) {
    std::optional<std::vector<types::StateEntry>> first;
    for (int round = 0; round < 2; ++round) {
      auto got = db_->StateEntriesForEventIDs(kCtx, tc.ids);
      ASSERT_EQ(!got.ok(), tc.fails) << tc.name << " round " << round;
      if (!got.ok()) continue;
      ASSERT_EQ(got->size(), tc.ids.size()) << tc.name;
      for (size_t i = 1; i < got->size(); ++i) EXPECT_TRUE((*got)[i - 1].LessThan((*got)[i])) << tc.name;
      if (!first) {
        first = *got;
      } else {
        EXPECT_EQ(*got, *first) << tc.name;
      }
    }
  }
}

KV_ENGINE_SUITE(StateCachesTest);

// A read that began before a kept row was let go may hold the row as it
// was: it is not kept. Weights bound what is kept.
TEST(NIDCacheTest, HeldRowsAndWeights) {
  shared::NIDCache<int64_t, std::string> cache(10);
  uint64_t before = cache.Generation();
  cache.Hold(1);
  cache.PutRead(cache.Generation(), 1, "old", 1);
  EXPECT_FALSE(cache.Get(1)) << "held";
  cache.Release(1);
  cache.PutRead(before, 1, "old", 1);
  EXPECT_FALSE(cache.Get(1)) << "read before the release";
  cache.PutRead(cache.Generation(), 1, "new", 1);
  EXPECT_EQ(cache.Get(1), "new");
  cache.Hold(1);
  EXPECT_FALSE(cache.Get(1)) << "dropped when held";
  cache.Release(1);

  cache.Put(2, "a", 6);
  cache.Put(3, "b", 6);  // over the weight: the least recently used goes
  EXPECT_FALSE(cache.Get(2));
  EXPECT_EQ(cache.Get(3), "b");
  cache.Put(4, "too heavy", 11);
  EXPECT_FALSE(cache.Get(4));
}

}  // namespace
}  // namespace korvalin::roomserver::storage::testing
