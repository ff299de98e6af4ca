// Table-level behaviour of both engines' table sets.

#include <gtest/gtest.h>

#include "roomserver/storage/fixture_test.h"
#include "roomserver/storage/tables/helpers.h"

namespace korvalin::roomserver::storage::testing {
namespace {

using types::EventNID;
using types::EventStateKeyNID;
using types::EventTypeNID;
using types::RoomNID;
using types::StateBlockNID;
using types::StateSnapshotNID;

// Runs against the individual tables, below the logic layer. The cases are written once for both
// engines, and pg() marks the places where their results or storage formats differ.
class TablesTest : public StoreTest {
 protected:
  // An event row with the given numbers, its ID "$e<n>".
  EventNID Insert(int n, int64_t type, int64_t key, int64_t depth = 1, std::vector<EventNID> auth = {}) {
    // Uses room 1, a dummy 32-byte hash and no transaction, since the tests vary just the number,
    // type, state key, depth and auth events.
    auto r = d().EventsTable->InsertEvent(kCtx, nullptr, RoomNID{1}, EventTypeNID{type}, EventStateKeyNID{key},
                                          "$e" + std::to_string(n), std::string(32, 'h'), auth, depth, false);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. A failed insert therefore gives NID 0 and the test goes on.
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? r->EventNID : EventNID{0};
  }
};
KV_ENGINE_SUITE(TablesTest);

// Walks through the event table's rules: insert once, strict reads that count their rows, lenient
// reads that do not, the depth rule and the tuple filter. Later steps build on the rows and state
// set by earlier ones.
TEST_P(TablesTest, EventRowsAndTheirCountChecks) {
  EventNID first = Insert(1, 5, 9, 3, {EventNID{2}, EventNID{5}});
  EXPECT_EQ(first, EventNID{1});
  // A new event has no snapshot, and zero is what the strict state read below recognises as
  // missing state.
  EXPECT_EQ(QueryInt("SELECT state_snapshot_nid FROM roomserver_events WHERE event_nid = 1"), 0);
  auto sent = d().EventsTable->SelectEventSentToOutput(kCtx, nullptr, first);
  ASSERT_TRUE(sent.ok());
  EXPECT_FALSE(*sent);
  if (!pg()) {
    // Checks the stored text itself, because SQLite keeps the list as JSON and a reader of the
    // column depends on that format.
    EXPECT_EQ(QueryText("SELECT auth_event_nids FROM roomserver_events WHERE event_nid = 1"), "[2,5]");
  }

  // A second insert of the ID stores nothing.
  auto again = d().EventsTable->InsertEvent(kCtx, nullptr, RoomNID{2}, EventTypeNID{6}, EventStateKeyNID{0}, "$e1",
                                            std::string(32, 'x'), {}, 9, true);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(Is(again.error(), sqlutil::ErrNoRows));
  auto sel = d().EventsTable->SelectEvent(kCtx, nullptr, "$e1");
  ASSERT_TRUE(sel.ok());
  EXPECT_EQ(sel->EventNID, first);
  // The repeated insert named room 2, so finding room 1 shows that the first row was not
  // overwritten.
  EXPECT_EQ(QueryInt("SELECT room_nid FROM roomserver_events WHERE event_nid = 1"), 1);

  // Together the three events have (type, key) pairs (5, 9), (7, 1) and (5, 1). The last one is
  // there to tell a filter on sets from a filter on pairs.
  EventNID second = Insert(2, 7, 1, 7);
  EventNID third = Insert(3, 5, 1, 1);

  // Text of each count check, with what was found and what was asked.
  struct Case {
    const char* name;
    std::function<Error()> run;
    std::string want;
    // Whether the error must be a MissingEventError, which callers can single out, or a plain
    // error with only a text.
    bool missingEvent;
  } cases[] = {
      {"state by ID, repeated",
       [&] {
         // The row exists, but it comes back once for two requested IDs, and so the count check
         // reports 1 != 2.
         return d().EventsTable->BulkSelectStateEventByID(kCtx, {"$e1", "$e1"}).error();
       },
       "storage: state event IDs missing from the database (1 != 2)", true},
      {"state at event, one unknown",
       [&] {
         // Gives the first event a snapshot so that the unknown ID is the only problem; otherwise
         // the missing state could be reported in place of the count.
         EXPECT_FALSE(d().EventsTable->UpdateEventState(kCtx, nullptr, first, StateSnapshotNID{4}));
         return d().EventsTable->BulkSelectStateAtEventByID(kCtx, {"$e1", "$nope"}).error();
       },
       "storage: event IDs missing from the database (1 != 2)", true},
      {"state at event, no state yet",
       [&] { return d().EventsTable->BulkSelectStateAtEventByID(kCtx, {"$e2"}).error(); },
       "storage: missing state for event NID " + std::to_string(static_cast<int64_t>(second)), true},
      {"event IDs",
       [&] {
         return d().EventsTable->BulkSelectEventID(kCtx, {first, EventNID{42}}).error();
       },
       "storage: event NIDs missing from the database (1 != 2)", false},
      {"references", [&] { return d().EventsTable->BulkSelectEventReference(kCtx, nullptr, {EventNID{42}}).error(); },
       "storage: event NIDs missing from the database (0 != 1)", false},
      {"extremities",
       [&] {
         return d().EventsTable->BulkSelectStateAtEventAndReference(kCtx, nullptr, {first, first}).error();
       },
       "storage: event NIDs missing from the database (1 != 2)", false},
  };
  for (const auto& c : cases) {
    Error e = c.run();
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e.Message(), c.want) << c.name;
    // As looks for the error type, so two failures with similar texts are still kept apart by
    // kind.
    EXPECT_EQ(As<types::MissingEventError>(e) != nullptr, c.missingEvent) << c.name;
  }
  // The lenient counterpart of the cases above: one repeated and one unknown ID leave a single
  // entry and no error.
  auto nids = d().EventsTable->BulkSelectEventNID(kCtx, {"$e1", "$e1", "$nope"});
  ASSERT_TRUE(nids.ok());
  EXPECT_EQ(nids->size(), 1u);
  auto rooms = d().EventsTable->SelectRoomNIDsForEventNIDs(kCtx, {first, EventNID{42}});
  ASSERT_TRUE(rooms.ok());
  EXPECT_EQ(rooms->size(), 1u);

  // Depth: one more than the greatest; 0 when nothing is stored.
  auto depth = d().EventsTable->SelectMaxEventDepth(kCtx, nullptr, {first, second});
  ASSERT_TRUE(depth.ok());
  // The stored depths are 3 and 7, so the next one is 8.
  EXPECT_EQ(*depth, 8);
  EXPECT_EQ(*d().EventsTable->SelectMaxEventDepth(kCtx, nullptr, {EventNID{42}}), 0);
  EXPECT_EQ(*d().EventsTable->SelectMaxEventDepth(kCtx, nullptr, {}), 0);

  // The tuple filter is type set x state key set, not pairs.
  std::vector<types::StateKeyTuple> none;
  auto all = d().EventsTable->BulkSelectStateEventByNID(kCtx, {first, second, third}, none);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 3u);
  // Passed out of order on purpose, (7, 1) before (5, 9), to make the in-place sort visible at the
  // end of the test.
  std::vector<types::StateKeyTuple> tuples = {{EventTypeNID{7}, EventStateKeyNID{1}},
                                              {EventTypeNID{5}, EventStateKeyNID{9}}};
  auto cross = d().EventsTable->BulkSelectStateEventByNID(kCtx, {first, second, third}, tuples);
  ASSERT_TRUE(cross.ok());
  ASSERT_EQ(cross->size(), 3u);  // (5, 1) passes too
  // Sorted by type and then state key, the entries run (5, 1), (5, 9), (7, 1), that is third,
  // first, second, which differs from the insert order.
  EXPECT_EQ((*cross)[0].EventNID, third);
  EXPECT_EQ((*cross)[1].EventNID, first);
  EXPECT_EQ((*cross)[2].EventNID, second);
  EXPECT_EQ(tuples[0].EventTypeNID, EventTypeNID{5});  // sorted in place
}

// Covers the tables that number strings and the event JSON. The insert calls must tell a new value
// from a present one, since callers fall back to a select on ErrNoRows.
TEST_P(TablesTest, NumbersAndJSON) {
  auto& et = *d().EventTypesTable;
  auto missing = et.SelectEventTypeNID(kCtx, nullptr, "m.x");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), sqlutil::ErrNoRows));
  auto bulk = et.BulkSelectEventTypeNID(kCtx, {"m.x", "m.room.create"});
  ASSERT_TRUE(bulk.ok());
  // Type 1 is there without any insert in this test, so the new database comes with seeded rows;
  // the unknown name is just left out.
  EXPECT_EQ(*bulk, (std::map<std::string, EventTypeNID>{{"m.room.create", EventTypeNID{1}}}));
  EXPECT_TRUE(et.BulkSelectEventTypeNID(kCtx, {})->empty());
  auto keys = d().EventStateKeysTable->BulkSelectEventStateKey(kCtx, {EventStateKeyNID{1}, EventStateKeyNID{1}});
  ASSERT_TRUE(keys.ok());
  // The repeated NID collapses into one entry, and its value is the empty state key, which is a
  // stored row.
  EXPECT_EQ(*keys, (std::map<EventStateKeyNID, std::string>{{EventStateKeyNID{1}, ""}}));

  // Inserting a present type or state key reports not-found and adds
  // nothing, also after another insert in the same transaction.
  auto& sk = *d().EventStateKeysTable;
  auto writer = d().Writer;
  Error err = writer->Do(sql(), nullptr, [&](sqlutil::Txn* txn) -> Error {
    auto nid = et.InsertEventTypeNID(kCtx, txn, "m.new");
    if (!nid.ok()) return nid.error();
    // The first type added gets 8 on SQLite, right after the seven seeded ones, and 65536 on
    // PostgreSQL.
    EXPECT_EQ(*nid, EventTypeNID{pg() ? 65536 : 8});
    // This insert succeeds just before the duplicate is tried. SQLite's last inserted row ID
    // survives an insert that adds nothing, so code relying on it would return m.other's number
    // for m.new.
    KV_TRY(et.InsertEventTypeNID(kCtx, txn, "m.other").error());
    auto dup = et.InsertEventTypeNID(kCtx, txn, "m.new");
    EXPECT_TRUE(!dup.ok() && Is(dup.error(), sqlutil::ErrNoRows)) << (dup.ok() ? static_cast<int64_t>(*dup) : 0);
    KV_TRY(sk.InsertEventStateKeyNID(kCtx, txn, "@a:test").error());
    KV_TRY(sk.InsertEventStateKeyNID(kCtx, txn, "@b:test").error());
    auto dupKey = sk.InsertEventStateKeyNID(kCtx, txn, "@a:test");
    EXPECT_TRUE(!dupKey.ok() && Is(dupKey.error(), sqlutil::ErrNoRows));
    return {};
  });
  ASSERT_FALSE(err) << err.Message();
  // Seven seeded types plus m.new and m.other; the duplicate added no row.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roomserver_event_types"), 9);
  // The empty key plus @a:test and @b:test.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roomserver_event_state_keys"), 3);

  // Event JSON: replaced in place, read in NID order.
  auto& js = *d().EventJSONTable;
  ASSERT_FALSE(js.InsertEventJSON(kCtx, nullptr, EventNID{3}, "{\"a\":1}"));
  ASSERT_FALSE(js.InsertEventJSON(kCtx, nullptr, EventNID{3}, "{\"a\":2}"));
  ASSERT_FALSE(js.InsertEventJSON(kCtx, nullptr, EventNID{9}, "{}"));
  // Asks for 9, 3 and 7, of which 7 has no JSON. The answer is 3 and then 9, so both the order and
  // the omission are checked.
  auto pairs = js.BulkSelectEventJSON(kCtx, {EventNID{9}, EventNID{3}, EventNID{7}});
  ASSERT_TRUE(pairs.ok());
  ASSERT_EQ(pairs->size(), 2u);
  EXPECT_EQ((*pairs)[0].EventNID, EventNID{3});
  EXPECT_EQ((*pairs)[0].EventJSON, "{\"a\":2}");
  EXPECT_TRUE((*pairs)[0].RoomVersion.empty());
  EXPECT_EQ((*pairs)[1].EventNID, EventNID{9});
  EXPECT_TRUE(js.BulkSelectEventJSON(kCtx, {})->empty());
}

// Checks what repeated inserts do to rooms, previous events and redactions, and how a room turns
// from a stub into a known room.
TEST_P(TablesTest, RoomsAndPreviousEvents) {
  auto& rooms = *d().RoomsTable;
  auto nid = rooms.InsertRoomNID(kCtx, nullptr, "!r:test", "5");
  ASSERT_TRUE(nid.ok());
  auto again = rooms.InsertRoomNID(kCtx, nullptr, "!r:test", "6");
  // The engines answer a repeated room differently, and code above the tables has to cope with
  // both answers.
  if (pg()) {
    EXPECT_TRUE(!again.ok() && Is(again.error(), sqlutil::ErrNoRows));
  } else {
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *nid);
  }
  // The second insert asked for version 6, so 5 shows that a room's version does not change once
  // stored.
  EXPECT_EQ(QueryText("SELECT room_version FROM roomserver_rooms"), "5");
  auto info = rooms.SelectRoomInfo(kCtx, "!r:test");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  // The room has been numbered but has no latest events or state yet.
  EXPECT_TRUE(info->IsStub);
  ASSERT_FALSE(
      rooms.UpdateLatestEventNIDs(kCtx, nullptr, *nid, {EventNID{5}, EventNID{9}}, EventNID{9}, StateSnapshotNID{3}));
  if (!pg()) {
    EXPECT_EQ(QueryText("SELECT latest_event_nids FROM roomserver_rooms"), "[5,9]");
  }
  info = rooms.SelectRoomInfo(kCtx, "!r:test");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_FALSE(info->IsStub);
  EXPECT_EQ(info->StateSnapshotNID, StateSnapshotNID{3});
  auto latest = rooms.SelectLatestEventNIDs(kCtx, nullptr, *nid);
  ASSERT_TRUE(latest.ok());
  EXPECT_EQ(latest->EventNIDs, (std::vector<EventNID>{EventNID{5}, EventNID{9}}));
  EXPECT_TRUE(rooms.BulkSelectRoomIDs(kCtx, {})->empty());
  // The unknown room is skipped, so two IDs give a single NID.
  EXPECT_EQ(*rooms.BulkSelectRoomNIDs(kCtx, {"!r:test", "!nope:test"}), std::vector<RoomNID>{*nid});
  auto unknown = rooms.SelectRoomInfo(kCtx, "!nope:test");
  EXPECT_TRUE(!unknown.ok() && Is(unknown.error(), sqlutil::ErrNoRows));

  // Previous events: each NID once; an empty hash is a value, not NULL.
  auto& prev = *d().PrevEventsTable;
  // The second 5 must find itself in the list although 9 was added in between, so comparing with
  // the last element would not be enough.
  for (int n : {5, 9, 5}) ASSERT_FALSE(prev.InsertPreviousEvent(kCtx, nullptr, "$p", "hash", EventNID{n}));
  if (pg()) {
    EXPECT_EQ(QueryText("SELECT array_to_string(event_nids, ',') FROM roomserver_previous_events"), "5,9");
  } else {
    // On SQLite this column is plain comma-separated text, unlike the JSON list in the rooms and
    // events tables.
    EXPECT_EQ(QueryText("SELECT event_nids FROM roomserver_previous_events"), "5,9");
  }
  ASSERT_FALSE(prev.InsertPreviousEvent(kCtx, nullptr, "$p", "other", EventNID{5}));
  // Run twice because SQL does not treat two NULLs as equal: an empty hash bound as NULL would
  // escape the conflict check and leave two rows.
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(prev.InsertPreviousEvent(kCtx, nullptr, "$empty", "", EventNID{7}));
  // One row each for ($p, hash), ($p, other) and ($empty, empty hash).
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roomserver_previous_events"), 3);
  // An error that tests false means success, which for this call means that the reference exists.
  EXPECT_FALSE(prev.SelectPreviousEventExists(kCtx, nullptr, "$empty", ""));
  EXPECT_TRUE(Is(prev.SelectPreviousEventExists(kCtx, nullptr, "$never", "hash"), sqlutil::ErrNoRows));

  // Redactions keep their first row.
  auto& red = *d().RedactionsTable;
  ASSERT_FALSE(red.InsertRedaction(kCtx, nullptr, {false, "$target", "$red"}));
  // Differs from the first insert in the validated flag alone, so the flag read back shows which
  // of the two rows was kept.
  ASSERT_FALSE(red.InsertRedaction(kCtx, nullptr, {true, "$target", "$red"}));
  auto r = red.SelectRedactionInfoByRedactionEventID(kCtx, nullptr, "$red");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->Validated);
  // Marking an unknown redaction is no error.
  ASSERT_FALSE(red.MarkRedactionValidated(kCtx, nullptr, "$nope", true));
  auto none = red.SelectRedactionInfoByEventBeingRedacted(kCtx, nullptr, "$nope");
  EXPECT_TRUE(!none.ok() && Is(none.error(), sqlutil::ErrNoRows));
}

// Every event's input looks its own ID up among the redacted events: that
// goes through an index on both engines, also in a file made without it.
TEST_P(TablesTest, TheLookupByRedactedEventIsIndexed) {
  const std::string index = "roomserver_redactions_redacts_event_id";
  // On PostgreSQL it asks the catalog whether the index exists. On SQLite it reads the query plan,
  // which also shows that the lookup uses the index and not a table scan.
  auto indexed = [&]() -> bool {
    if (pg()) return QueryInt("SELECT COUNT(*) FROM pg_indexes WHERE indexname = '" + index + "'") == 1;
    auto rows = sql()->Query(kCtx,
                             "EXPLAIN QUERY PLAN SELECT redaction_event_id, redacts_event_id, validated FROM "
                             "roomserver_redactions WHERE redacts_event_id = '$e'");
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    if (!rows.ok()) return false;
    sqlutil::CloseRows close(kCtx, *rows, "rows");
    bool through = false;
    while (rows->Next()) {
      // EXPLAIN QUERY PLAN gives four columns, and the text in the last one names the index.
      int64_t id = 0, parent = 0, unused = 0;
      std::string detail;
      EXPECT_FALSE(rows->Scan(id, parent, unused, detail));
      if (detail.find("USING INDEX " + index) != std::string::npos) through = true;
    }
    return through;
  };
  EXPECT_TRUE(indexed());
  ASSERT_FALSE(sql()->Exec(kCtx, "DROP INDEX " + index).error());
  // Confirms that the check can fail; without this step the final expectation would prove nothing
  // about reopening.
  ASSERT_FALSE(indexed());
  // Opening the store on the existing data must create the index again, which is how a database
  // made without it gets one.
  Reopen();
  EXPECT_TRUE(indexed());
}

// Checks that blocks and snapshots are found by content: order and repeats in the input do not
// matter, and equal content gives the same NID.
TEST_P(TablesTest, StateBlocksAndSnapshots) {
  auto& blocks = *d().StateBlockTable;
  auto& snaps = *d().StateSnapshotTable;
  // Type and state key keep their defaults, so the entries differ by event NID alone.
  auto entry = [](int64_t nid) {
    types::StateEntry e;
    e.EventNID = EventNID{nid};
    return e;
  };
  auto b1 = blocks.BulkInsertStateData(kCtx, nullptr, {entry(10), entry(4)});
  // The same set as the first block in another order and with a repeat; both reduce to 4, 10.
  auto b2 = blocks.BulkInsertStateData(kCtx, nullptr, {entry(4), entry(10), entry(4)});
  ASSERT_TRUE(b1.ok() && b2.ok());
  EXPECT_EQ(*b1, *b2);
  EXPECT_EQ(*b1, StateBlockNID{1});  // the migrated tables number from 1 on a new database
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roomserver_state_block"), 1);
  if (!pg()) {
    EXPECT_EQ(QueryText("SELECT event_nids FROM roomserver_state_block"), "[4,10]");
  }
  // Its NID is used through b3 and not written as 2, because on PostgreSQL an insert that ends in
  // a conflict can still use up a sequence number.
  auto b3 = blocks.BulkInsertStateData(kCtx, nullptr, {entry(1)});
  ASSERT_TRUE(b3.ok());
  auto read = blocks.BulkSelectStateBlockEntries(kCtx, {*b3, *b1});
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->size(), 2u);
  // The request named b3 first, yet b1's list comes first because its NID is lower.
  EXPECT_EQ((*read)[0], (types::EventNIDs{EventNID{4}, EventNID{10}}));  // ascending block NID
  // One request has an unknown block and the other a repeated one. Both find one row for two NIDs,
  // so they fail with the same text.
  for (const types::StateBlockNIDs& ask :
       {types::StateBlockNIDs{*b1, StateBlockNID{11}}, types::StateBlockNIDs{*b1, *b1}}) {
    auto bad = blocks.BulkSelectStateBlockEntries(kCtx, ask);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message(), "storage: state data NIDs missing from the database (1 != 2)");
  }

  // Blocks 3 and 7 need not exist for a snapshot to name them; the insert does not look them up.
  auto s1 = snaps.InsertState(kCtx, nullptr, RoomNID{1}, {StateBlockNID{7}, StateBlockNID{3}, StateBlockNID{7}});
  auto s2 = snaps.InsertState(kCtx, nullptr, RoomNID{1}, {StateBlockNID{3}, StateBlockNID{7}});
  ASSERT_TRUE(s1.ok() && s2.ok());
  EXPECT_EQ(*s1, *s2);
  EXPECT_EQ(*s1, StateSnapshotNID{1});
  // Two rooms with empty state share a single snapshot, since the room is not part of the hash.
  // The room stored with it is then the later one, 2.
  auto e1 = snaps.InsertState(kCtx, nullptr, RoomNID{1}, {});
  auto e2 = snaps.InsertState(kCtx, nullptr, RoomNID{2}, {});
  EXPECT_EQ(*e1, *e2);
  EXPECT_EQ(QueryInt("SELECT room_nid FROM roomserver_state_snapshots WHERE state_snapshot_nid = " +
                     std::to_string(static_cast<int64_t>(*e1))),
            2);
  auto lists = snaps.BulkSelectStateBlockNIDs(kCtx, {*e1, *s1});
  ASSERT_TRUE(lists.ok());
  ASSERT_EQ(lists->size(), 2u);
  // Requested as e1, s1 and returned in ascending order, so s1 with NID 1 leads.
  EXPECT_EQ((*lists)[0].StateSnapshotNID, *s1);
  EXPECT_EQ((*lists)[0].StateBlockNIDs, (types::StateBlockNIDs{StateBlockNID{3}, StateBlockNID{7}}));
  // Zero rows for zero NIDs passes the count check, so an empty request is a success.
  EXPECT_TRUE(snaps.BulkSelectStateBlockNIDs(kCtx, {})->empty());
  auto bad = snaps.BulkSelectStateBlockNIDs(kCtx, {StateSnapshotNID{999}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "storage: state NIDs missing from the database (0 != 1)");
}

// SQLite lists longer than the bound-variable limit are read in chunks and
// give what one statement would, count checks included. On PostgreSQL the
// same calls run as one statement each.
TEST_P(TablesTest, LongListsGiveWhatOneStatementGives) {
  // With at most 4 variables in a statement, the 11 values below need at least three statements.
  // The limit is lowered so that a short list is enough to force this.
  if (!pg()) sql()->SetSQLiteVariableLimit(4);
  std::vector<EventNID> nids;
  std::vector<std::string> ids;
  for (int i = 1; i <= 11; ++i) {
    // The type is i % 3 + 5, so events 3, 6 and 9 get type 5 and the others 6 or 7. The depth
    // equals i.
    nids.push_back(Insert(i, i % 3 + 5, 1, i));
    ids.push_back("$e" + std::to_string(i));
    ASSERT_FALSE(d().EventJSONTable->InsertEventJSON(kCtx, nullptr, nids.back(), "{}"));
  }
  // Reversed so that the lowest NIDs fall into the last chunk; merely joining the chunks would
  // give the wrong order.
  std::vector<EventNID> reversed(nids.rbegin(), nids.rend());
  auto jsons = d().EventJSONTable->BulkSelectEventJSON(kCtx, reversed);
  ASSERT_TRUE(jsons.ok());
  ASSERT_EQ(jsons->size(), 11u);
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ((*jsons)[i].EventNID, nids[i]);

  auto entries = d().EventsTable->BulkSelectStateEventByID(kCtx, ids);
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  ASSERT_EQ(entries->size(), 11u);
  // The types alternate from event to event, so the result is sorted only if the sort runs over
  // all chunks together.
  EXPECT_TRUE(std::is_sorted(entries->begin(), entries->end(),
                             [](const auto& a, const auto& b) { return a.Tuple().LessThan(b.Tuple()); }));
  std::vector<std::string> repeated = ids;
  // The repeat is far from the first $e3 and lands in another chunk. Each of the two statements
  // could return the row, yet it must count once, giving 11 != 12 as a single statement would.
  repeated.push_back("$e3");
  auto bad = d().EventsTable->BulkSelectStateEventByID(kCtx, repeated);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "storage: state event IDs missing from the database (11 != 12)");

  std::vector<types::StateKeyTuple> tuples = {{EventTypeNID{5}, EventStateKeyNID{1}}};
  auto filtered = d().EventsTable->BulkSelectStateEventByNID(kCtx, nids, tuples);
  ASSERT_TRUE(filtered.ok()) << filtered.error().Message();
  EXPECT_EQ(filtered->size(), 3u);  // 3, 6, 9
  // The greatest depth, 11, sits in one chunk, so the maximum has to be taken across chunks before
  // adding one.
  EXPECT_EQ(*d().EventsTable->SelectMaxEventDepth(kCtx, nullptr, nids), 12);
  auto idMap = d().EventsTable->BulkSelectEventID(kCtx, nids);
  ASSERT_TRUE(idMap.ok());
  EXPECT_EQ(idMap->size(), 11u);
}

TEST_P(TablesTest, PaddedListsOfEveryLengthReadEachRowOnce) {
  // Lists are padded to a few lengths with their last value repeated.
  struct Length {
    // The number of values, the variables available for them, and the expected length after
    // padding.
    size_t n, room, padded;
  };
  // Three values become 4 and 17 become 32, the next power of two. For 129 that would be 256, more
  // than the 250 available, so the length is 250. When the list is already longer than the room,
  // as with 3 in 2, it stays as it is.
  for (const auto& c : std::vector<Length>{
           {1, 250, 1}, {3, 250, 4}, {16, 250, 16}, {17, 250, 32}, {129, 250, 250}, {250, 250, 250}, {3, 2, 3}}) {
    EXPECT_EQ(tables::sqlhelpers::PaddedListLength(c.n, c.room), c.padded) << c.n << " in " << c.room;
  }
  std::vector<EventNID> nids;
  for (int i = 1; i <= 260; ++i) nids.push_back(Insert(i, 5, 1, i));
  // The lengths include unpadded, padded and capped lists, and 251 and 260 exceed the 250 used as
  // room above.
  for (size_t n : {1u, 3u, 5u, 17u, 100u, 129u, 251u, 260u}) {
    std::vector<EventNID> some(nids.begin(), nids.begin() + static_cast<std::ptrdiff_t>(n));
    auto ids = d().EventsTable->BulkSelectEventID(kCtx, some);
    ASSERT_TRUE(ids.ok()) << ids.error().Message();
    // A padded value names a row already in the list. If it were read or counted twice, the strict
    // count check would fail or the size would be off.
    EXPECT_EQ(ids->size(), n);
    std::vector<types::StateKeyTuple> all;
    auto entries = d().EventsTable->BulkSelectStateEventByNID(kCtx, some, all);
    ASSERT_TRUE(entries.ok()) << entries.error().Message();
    EXPECT_EQ(entries->size(), n);
    // Event i has depth i, so the first n events must give n + 1.
    EXPECT_EQ(*d().EventsTable->SelectMaxEventDepth(kCtx, nullptr, some), static_cast<int64_t>(n) + 1);
  }
}

}  // namespace
}  // namespace korvalin::roomserver::storage::testing
