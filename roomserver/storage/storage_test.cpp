// The logic layer of the room server database, on both engines.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "roomserver/storage/fixture_test.h"
#include "roomserver/storage/tables/texts.h"

namespace korvalin::roomserver::storage::testing {
namespace {

using types::EventNID;
using types::EventStateKeyNID;
using types::EventTypeNID;
using types::StateSnapshotNID;

// Adds nothing to the fixture. A type of its own gives these tests a suite name apart from
// KeyedTablesTest, which replaces SetUp.
class RoomStorageTest : public StoreTest {};
KV_ENGINE_SUITE(RoomStorageTest);

// Follows one database from its first opening through the first writes to a second opening. The
// preset numbers must be there before an event is stored, and opening again must neither renumber
// nor double them.
TEST_P(RoomStorageTest, OpeningPresetsAndReopening) {
  // Rooms go in side by side on either engine.
  EXPECT_TRUE(db_->SupportsConcurrentRoomInputs());
  if (!pg()) {
    EXPECT_EQ(sql()->MaxOpenConns(), 20);  // whatever the options asked for
  }

  // The last name was never stored. A lookup leaves such a name out of the map rather than failing
  // or giving it a number, so four names asked for give three entries.
  auto types = db_->EventTypeNIDs(kCtx, {"m.room.create", "m.room.member", "m.room.history_visibility", "m.never"});
  ASSERT_TRUE(types.ok());
  EXPECT_EQ(types->size(), 3u);
  EXPECT_EQ(types->at("m.room.create"), EventTypeNID{1});
  EXPECT_EQ(types->at("m.room.member"), EventTypeNID{5});
  EXPECT_EQ(types->at("m.room.history_visibility"), EventTypeNID{7});
  // The empty state key is preset as number 1, which is why the first key assigned on SQLite below
  // gets 2.
  auto keys = db_->EventStateKeyNIDs(kCtx, {""});
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->at(""), EventStateKeyNID{1});
  // A second call is answered by the cache.
  EXPECT_TRUE(caches_->GetRoomServerEventTypeNID("m.room.create").has_value());

  // Both migrations are recorded on a fresh database.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM korvalin_db_version WHERE version_id IN (20201028212440, 2021041615092700)"),
            2);

  // New numbers start after the presets; case matters.
  hollowmere::Event create = Create("!a:test");
  // The create event's type and state key are both preset, so storing it assigns no number. The
  // event after it brings one new type and one new state key.
  Store(create);
  hollowmere::Event topic = Build("!a:test", "M.Room.Create", "@bob:test", json::object{}, {create});
  Store(topic);
  auto t = db_->EventTypeNIDs(kCtx, {"M.Room.Create"});
  ASSERT_TRUE(t.ok());
  // PostgreSQL starts assigned numbers at 65536, well clear of the presets. SQLite goes on from
  // the highest number in use: the presets end at 7, so the next type is 8.
  EXPECT_EQ(t->at("M.Room.Create"), EventTypeNID{pg() ? 65536 : 8});
  auto k = db_->EventStateKeyNIDs(kCtx, {"@bob:test"});
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->at("@bob:test"), EventStateKeyNID{pg() ? 65536 : 2});

  int64_t versions = QueryInt("SELECT COUNT(*) FROM korvalin_db_version");
  Reopen();
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM korvalin_db_version"), versions);  // no migration ran again
  // Seven preset types and M.Room.Create make 8, while the empty key and @bob:test make 2. The
  // name m.never, only looked up, has left no row.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roomserver_event_types"), 8);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roomserver_event_state_keys"), 2);
  t = db_->EventTypeNIDs(kCtx, {"M.Room.Create"});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->at("M.Room.Create"), EventTypeNID{pg() ? 65536 : 8});
}

// Five list entries add three rows: one key is repeated and the empty key is preset. Calls whose
// keys are all stored, or whose list is empty, must succeed and add nothing.
TEST_P(RoomStorageTest, StateKeysAssignedAtOnce) {
  // Quotes, a comma and brackets would upset a list pasted into a statement without escaping. The
  // last check wants this name back exactly as it went in.
  const std::string odd = "@it's \"quoted\", [1]:test";
  const int64_t before = QueryInt("SELECT COUNT(*) FROM roomserver_event_state_keys");
  // An Error is true when it is set, so ASSERT_FALSE around a call that returns one means that the
  // call must succeed. A Result is asked with ok() instead.
  ASSERT_FALSE(db_->AssignStateKeyNIDs(kCtx, {"@c:test", "@d:test", "@c:test", "", odd}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roomserver_event_state_keys"), before + 3);
  auto k = db_->EventStateKeyNIDs(kCtx, {"@c:test", "@d:test", odd});
  ASSERT_TRUE(k.ok());
  ASSERT_EQ(k->size(), 3u);
  // In list order, as one at a time would give them.
  EXPECT_LT(k->at("@c:test"), k->at("@d:test"));
  EXPECT_LT(k->at("@d:test"), k->at(odd));
  ASSERT_FALSE(db_->AssignStateKeyNIDs(kCtx, {"@d:test", odd}));
  ASSERT_FALSE(db_->AssignStateKeyNIDs(kCtx, {}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roomserver_event_state_keys"), before + 3);
  auto names = db_->EventStateKeys(kCtx, {k->at(odd)});
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names->at(k->at(odd)), odd);
}

// The choice of engine is read from the error text: the PostgreSQL client's prefix shows which
// path was taken. The suite's own engine plays no part in that choice, so both runs expect the
// same.
TEST_P(RoomStorageTest, OpenPicksTheEngineFromTheConnectionString) {
  config::DatabaseOptions o;
  o.ConnectionString = config::DataSource("");  // not "file:": PostgreSQL
  auto bad = Open(o, caches_);
  ASSERT_FALSE(bad.ok());
  // The pool connects lazily: the PostgreSQL client's failure shows at the
  // first statement.
  EXPECT_NE(bad.error().Message().find("pq: "), std::string::npos) << bad.error().Message();
}

// A room's version is settled by the first event stored for it: room_version from a create event,
// "1" where that key is absent, and an empty string when some other event came first.
TEST_P(RoomStorageTest, RoomVersionFromTheCreateEvent) {
  struct Case {
    json::object content;
    std::string want;
  } cases[] = {{{{"creator", "@a:test"}}, "1"}, {{{"creator", "@a:test"}, {"room_version", "6"}}, "6"}};
  int i = 0;
  // Each case needs a room of its own, !v0:test and then !v1:test, because a version doesn't
  // change once the room is known.
  for (const auto& c : cases) {
    std::string room = "!v" + std::to_string(i++) + ":test";
    Store(Create(room, c.content));
    auto info = db_->RoomInfo(kCtx, room);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->RoomVersion.str(), c.want);
    // Storing events alone leaves a room a stub. It stops being one when SetLatestEvents gives it
    // a current state, as the updater tests further down show.
    EXPECT_TRUE(info->IsStub);
  }
  // A non-string version fails the whole first write.
  auto r = db_->StoreEvent(kCtx, Create("!bad:test", {{"creator", "@a:test"}, {"room_version", 6}}), std::nullopt, {},
                           false);
  ASSERT_FALSE(r.ok());
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // check. It fixes which step failed and leaves the rest of the message free.
  EXPECT_EQ(r.error().Message().rfind("d.Writer.Do: extractRoomVersionFromCreateEvent: ", 0), 0u)
      << r.error().Message();
  // ErrNoRows rather than a stub: the failed write has left no row for the room behind.
  auto info = db_->RoomInfo(kCtx, "!bad:test");
  EXPECT_TRUE(!info.ok() && Is(info.error(), sqlutil::ErrNoRows));
  EXPECT_FALSE(caches_->GetRoomInfo("!bad:test").has_value());  // unknown rooms are not cached

  // A room first seen through another event keeps an empty version for
  // good, even once its create event arrives.
  hollowmere::Event create = Create("!late:test");
  Store(Message("!late:test", {create}));
  Store(create);
  info = db_->RoomInfo(kCtx, "!late:test");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->RoomVersion.str(), "");
}

// Storing an event again gives back the numbers it already has. A client transaction is stricter:
// a second event under the same transaction ID, session and user is refused, and nothing of it is
// kept.
TEST_P(RoomStorageTest, StoringTwiceAndClientTransactions) {
  hollowmere::Event create = Create("!a:test");
  StoredEvent first = Store(create);
  // Event numbers start at 1 on either engine, unlike the assigned type and state key numbers,
  // which start at 65536 on PostgreSQL.
  EXPECT_EQ(first.StateAtEvent.EventNID, EventNID{1});
  EXPECT_EQ(first.StateAtEvent.EventTypeNID, types::MRoomCreateNID);
  EXPECT_EQ(first.StateAtEvent.EventStateKeyNID, types::EmptyStateKeyNID);
  // Snapshot 0 stands for no state. Storing an event doesn't give it any; that takes a later
  // SetState.
  EXPECT_EQ(first.StateAtEvent.BeforeStateSnapshotNID, StateSnapshotNID{0});
  StoredEvent again = Store(create);
  EXPECT_EQ(again.StateAtEvent.EventNID, first.StateAtEvent.EventNID);
  EXPECT_EQ(again.RoomNID, first.RoomNID);

  // A transaction that was never stored is an ordinary answer, an empty event ID, so callers must
  // test the string and not only ok().
  auto none = db_->GetTransactionEventID(kCtx, "t1", 7, "@alice:test");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  hollowmere::Event msg = Message("!a:test", {create});
  api::TransactionID txn{7, "t1"};
  StoredEvent stored = Store(msg, txn);
  // State key number 0 marks an event that has no state key at all. The create event above has
  // one, the empty string, and so carries EmptyStateKeyNID.
  EXPECT_EQ(stored.StateAtEvent.EventStateKeyNID, EventStateKeyNID{0});
  auto id = db_->GetTransactionEventID(kCtx, "t1", 7, "@alice:test");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, msg.EventID());

  // The same client transaction again fails and stores nothing.
  hollowmere::Event other = Message("!a:test", {create}, "again");
  // The body differs from the first message's, so this is a new event and only the transaction's
  // key clashes.
  auto r = db_->StoreEvent(kCtx, other, txn, {}, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("d.Writer.Do: d.TransactionsTable.InsertTransaction: ", 0), 0u)
      << r.error().Message();
  // The event has to go together with the refused transaction row. Its ID is then still unknown,
  // and the same event can be stored below under session 8.
  auto nids = db_->EventNIDs(kCtx, {other.EventID()});
  ASSERT_TRUE(nids.ok());
  EXPECT_TRUE(nids->empty());
  // Another session is a transaction of its own.
  Store(other, api::TransactionID{8, "t1"});
}

// The keyed tables of a SQLite file made before they were stored without
// row IDs keep their old form; the same code reads and writes either.
class KeyedTablesTest : public StoreTest {
 protected:
  // Replaces the fixture's SetUp with nothing, since the old tables must exist before the store
  // first opens the database. The test therefore makes each database and calls Reopen itself.
  void SetUp() override {}
  // A database holding the tables' earlier form, with a row in each, made
  // before the store first opens it.
  void MakeOldForms() {
    // Goes to the driver directly, because opening the store would create the tables in their
    // present form. For SQLite the driver is given a bare path, so the prefix is cut:
    // "file:/tmp/a.db" becomes "/tmp/a.db".
    auto raw = sqlutil::OpenDriver(pg() ? sqlutil::Engine::Postgres : sqlutil::Engine::SQLite,
                                   pg() ? dsn_ : dsn_.substr(std::string("file:").size()));
    ASSERT_TRUE(raw.ok()) << raw.error().Message();
    std::vector<std::string> texts;
    if (pg()) {  // unchanged there
      texts = {postgres::Texts().transactionsSchema, postgres::Texts().previousEventsSchema,
               "INSERT INTO roomserver_previous_events VALUES ('$p', '\\x68617368'::bytea, '{5}')"};
    } else {
      // The earlier form is spelled out here as text. Taking the schema from the code, as the
      // PostgreSQL branch does, would create the present form and leave nothing old to read.
      texts = {
          "CREATE TABLE roomserver_transactions (transaction_id TEXT NOT NULL, session_id INTEGER NOT NULL, user_id "
          "TEXT NOT NULL, event_id TEXT NOT NULL, PRIMARY KEY (transaction_id, session_id, user_id))",
          "CREATE TABLE roomserver_previous_events (previous_event_id TEXT NOT NULL, previous_reference_sha256 "
          "BLOB, event_nids TEXT NOT NULL, UNIQUE (previous_event_id, previous_reference_sha256))",
          "INSERT INTO roomserver_previous_events VALUES ('$p', X'68617368', '5')"};
    }
    // This row reads the same on both engines, so it joins either list. It comes after the
    // statement that creates its table, as the texts run in order.
    texts.push_back("INSERT INTO roomserver_transactions VALUES ('t0', 7, '@alice:test', '$old')");
    for (const std::string& q : texts) {
      auto r = (*raw)->Exec(kCtx, q);
      ASSERT_TRUE(r.ok()) << q << ": " << r.error().Message();
    }
  }
  // Gives the event numbers stored for $p as comma-separated text. SQLite keeps that very text in
  // the column, while PostgreSQL keeps an array that has to be joined first.
  std::string PreviousNIDs() {
    return QueryText(pg() ? "SELECT array_to_string(event_nids, ',') FROM roomserver_previous_events WHERE "
                            "previous_event_id = '$p'"
                          : "SELECT event_nids FROM roomserver_previous_events WHERE previous_event_id = '$p'");
  }
};
KV_ENGINE_SUITE(KeyedTablesTest);

// Runs the same steps on two databases, one whose tables were made beforehand and one whose tables
// the store makes, and expects the same answers from both. Each round starts from one transaction
// and one previous-event row.
TEST_P(KeyedTablesTest, OldAndNewFormsReadAndWriteAlike) {
  for (bool old : {true, false}) {
    SCOPED_TRACE(old ? "old form" : "new form");
    // Each round has a database under its own name, so the second can't meet rows left by the
    // first.
    dsn_ = korvalin::testing::NewDatabase(GetParam(), dir_, old ? "old" : "new");
    ASSERT_FALSE(dsn_.empty());
    if (old) {
      // An ASSERT_ that fails inside a helper only leaves the helper. This wrapper ends the test
      // as well, which would otherwise go on with half-made tables.
      ASSERT_NO_FATAL_FAILURE(MakeOldForms());
    }
    Reopen();
    // In the new form the tables appear only with Reopen, so the rows that MakeOldForms puts in
    // beforehand are added here instead.
    if (!old) {
      ASSERT_FALSE(d().PrevEventsTable->InsertPreviousEvent(kCtx, nullptr, "$p", "hash", EventNID{5}));
      ASSERT_TRUE(
          sql()->Exec(kCtx, "INSERT INTO roomserver_transactions VALUES ('t0', 7, '@alice:test', '$old')").ok());
    }
    if (!pg()) {  // an existing file keeps its rows' IDs; a new one has none
      // A table stored without row IDs has no rowid column, so the query fails on it and e is set.
      // Old form: no error, true equals true. New form: an error, false equals false. Opening the
      // store thus doesn't convert an existing table.
      int64_t n = 0;
      Error e = sql()->QueryRow(kCtx, "SELECT COUNT(rowid) FROM roomserver_transactions").Scan(n);
      EXPECT_EQ(!e, old) << e;
    }

    auto id = db_->GetTransactionEventID(kCtx, "t0", 7, "@alice:test");
    ASSERT_TRUE(id.ok()) << id.error().Message();
    EXPECT_EQ(*id, "$old");
    hollowmere::Event create = Create("!a:test");
    Store(create);
    hollowmere::Event msg = Message("!a:test", {create});
    Store(msg, api::TransactionID{7, "t1"});
    // Session 7 already has a t1, so the key must refuse this event in either form. The same
    // transaction ID under session 8 is free.
    EXPECT_FALSE(
        db_->StoreEvent(kCtx, Message("!a:test", {create}, "again"), api::TransactionID{7, "t1"}, {}, false).ok());
    Store(Message("!a:test", {create}, "other"), api::TransactionID{8, "t1"});

    auto& prev = *d().PrevEventsTable;
    // The row for $p already holds 5. Adding 9 makes it "5,9", and adding 5 again changes nothing:
    // a number is kept once per row, whichever form the table has.
    for (int n : {9, 5}) ASSERT_FALSE(prev.InsertPreviousEvent(kCtx, nullptr, "$p", "hash", EventNID{n}));
    EXPECT_EQ(PreviousNIDs(), "5,9");
    // A row is found by event ID and hash together. The right ID with another hash counts as
    // absent and gives ErrNoRows.
    EXPECT_FALSE(prev.SelectPreviousEventExists(kCtx, nullptr, "$p", "hash"));
    EXPECT_TRUE(Is(prev.SelectPreviousEventExists(kCtx, nullptr, "$p", "other"), sqlutil::ErrNoRows));
    // The create event is named by the three messages: one row, three NIDs.
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roomserver_previous_events"), 2);

    Reopen();
    id = db_->GetTransactionEventID(kCtx, "t1", 7, "@alice:test");
    ASSERT_TRUE(id.ok()) << id.error().Message();
    EXPECT_EQ(*id, msg.EventID());
    // The three rows are t0 and t1 of session 7 and t1 of session 8. The refused event left none.
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roomserver_transactions"), 3);
    EXPECT_EQ(PreviousNIDs(), "5,9");
  }
}

// Loading by number is a set lookup: the answer follows the numbers, not the request, and what
// isn't stored is passed over. The test ends by checking what storing the events did, and didn't
// do, to the room's graph.
TEST_P(RoomStorageTest, EventsAreLoadedInNIDOrder) {
  hollowmere::Event create = Create("!a:test");
  std::vector<hollowmere::Event> evs = {create};
  // Each message names the one before it as its previous event, which makes a chain of nine. The
  // IsReferenced checks at the end depend on that shape.
  for (int i = 0; i < 8; ++i) evs.push_back(Message("!a:test", {evs.back()}, std::to_string(i)));
  // Stored in this order, the events get the numbers 1 to 9, so event number n is evs[n - 1] in
  // the checks below: 3 is evs[2] and 7 is evs[6].
  for (const auto& e : evs) Store(e);
  // Asked for out of order, with 3 twice and 99 unknown, the store gives two events, 3 and then 7,
  // and no error. Callers must match results by number and never by position in the request.
  auto loaded = db_->Events(kCtx, {EventNID{7}, EventNID{3}, EventNID{3}, EventNID{99}});
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].EventNID, EventNID{3});
  EXPECT_EQ((*loaded)[0].EventID(), evs[2].EventID());
  EXPECT_EQ((*loaded)[1].EventNID, EventNID{7});
  EXPECT_EQ((*loaded)[1].JSON(), evs[6].JSON());

  auto byID = db_->EventsFromIDs(kCtx, {evs[4].EventID(), "$unknown"});
  ASSERT_TRUE(byID.ok());
  ASSERT_EQ(byID->size(), 1u);
  EXPECT_EQ((*byID)[0].EventNID, EventNID{5});
  EXPECT_FALSE(d().loadEvent(kCtx, "$unknown").has_value());
  EXPECT_TRUE(d().loadEvent(kCtx, evs[1].EventID()).has_value());

  // Previous events were recorded and the room's extremities are untouched.
  auto info = db_->RoomInfo(kCtx, "!a:test");
  ASSERT_TRUE(info.ok());
  auto updater = db_->GetLatestEventsForUpdate(kCtx, *info);
  ASSERT_TRUE(updater.ok()) << updater.error().Message();
  EXPECT_TRUE((*updater)->LatestEvents().empty());
  EXPECT_EQ((*updater)->LastEventIDSent(), "");
  // evs[3] is the previous event of evs[4], so it counts as referenced. Nothing was stored after
  // the last event, so that one doesn't.
  auto ref = (*updater)->IsReferenced(evs[3].EventReference());
  ASSERT_TRUE(ref.ok());
  EXPECT_TRUE(*ref);
  ref = (*updater)->IsReferenced(evs.back().EventReference());
  ASSERT_TRUE(ref.ok());
  EXPECT_FALSE(*ref);
  // An updater has to be ended even when it was only read from: on PostgreSQL it holds the room
  // against the next updater until then.
  EXPECT_FALSE((*updater)->Rollback());
}

// A redaction is applied once it and its target are both stored, in whichever order they come, and
// the Store that completes the pair reports it. The later cases are redactions that must leave
// their target alone: by itself, rejected, or from another room.
TEST_P(RoomStorageTest, Redactions) {
  hollowmere::Event create = Create("!a:test");
  Store(create);
  // The last argument of Build names the event to redact. The room can be changed so that a
  // redaction may be built in a room other than its target's.
  auto redactionOf = [&](const hollowmere::Event& target, const std::string& room = "!a:test") {
    return Build(room, "m.room.redaction", std::nullopt, json::object{}, {create}, target.EventID());
  };
  // Reads through the store, so this is the form callers get and not just the row. It uses EXPECT_
  // because ASSERT_ can't stand in a function that returns a value.
  auto storedJSON = [&](const hollowmere::Event& ev) {
    auto evs = db_->EventsFromIDs(kCtx, {ev.EventID()});
    EXPECT_TRUE(evs.ok() && evs->size() == 1);
    return evs.ok() && !evs->empty() ? (*evs)[0].JSON() : std::string();
  };

  // Redaction first, target second.
  hollowmere::Event target = Message("!a:test", {create}, "secret");
  hollowmere::Event redaction = redactionOf(target);
  // The target isn't known yet, so nothing can be applied and nothing is reported. Storing the
  // target next completes the pair.
  StoredEvent r1 = Store(redaction);
  EXPECT_FALSE(r1.RedactionEvent.has_value());
  StoredEvent t1 = Store(target);
  ASSERT_TRUE(t1.RedactionEvent.has_value());
  EXPECT_EQ(t1.RedactionEvent->EventID(), redaction.EventID());
  EXPECT_EQ(t1.RedactedEventID, target.EventID());
  std::string js = storedJSON(target);
  // Both signs are needed: the redaction is attached to the stored JSON, and the message's text is
  // gone from it.
  EXPECT_NE(js.find("redacted_because"), std::string::npos) << js;
  EXPECT_EQ(js.find("secret"), std::string::npos) << js;
  // Applied once: storing either again applies nothing.
  EXPECT_FALSE(Store(target).RedactionEvent.has_value());
  EXPECT_FALSE(Store(redaction).RedactionEvent.has_value());

  // Target first, redaction second; a second redaction changes nothing.
  hollowmere::Event target2 = Message("!a:test", {create}, "two");
  Store(target2);
  hollowmere::Event red2 = redactionOf(target2);
  // This time the redaction completes the pair, so its own Store reports it, with the target's ID
  // in RedactedEventID.
  StoredEvent r2 = Store(red2);
  ASSERT_TRUE(r2.RedactionEvent.has_value());
  EXPECT_EQ(r2.RedactedEventID, target2.EventID());
  EXPECT_NE(storedJSON(target2).find("redacted_because"), std::string::npos);
  EXPECT_FALSE(Store(redactionOf(target2)).RedactionEvent.has_value());

  // Self-redaction and rejected redactions record nothing.
  hollowmere::Event selfJSON = Build("!a:test", "m.room.redaction", std::nullopt, json::object{}, {create}, "$self");
  // The event was built to redact "$self" and is loaded again here under that very ID, which makes
  // it its own target. The ASSERT_EQ on Redacts confirms the set-up before anything is stored.
  auto self = hollowmere::NewEventFromTrustedJSONWithEventID("$self", selfJSON.JSON(), false, kVersion);
  ASSERT_TRUE(self.ok()) << self.error().Message();
  ASSERT_EQ(self->Redacts(), self->EventID());
  EXPECT_FALSE(Store(*self).RedactionEvent.has_value());
  // Not even a record is left, unlike the cross-room case at the end, which leaves a row that
  // isn't validated.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roomserver_redactions WHERE redaction_event_id = '$self'"), 0);
  hollowmere::Event target3 = Message("!a:test", {create}, "three");
  Store(target3);
  StoredEvent rej = Store(redactionOf(target3), std::nullopt, /*rejected=*/true);
  EXPECT_FALSE(rej.RedactionEvent.has_value());
  // A rejected redaction leaves no row naming its target, and the target keeps its text.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roomserver_redactions WHERE redacts_event_id = '" + target3.EventID() + "'"),
            0);
  EXPECT_NE(storedJSON(target3).find("three"), std::string::npos);

  // Cross-room: recorded, never applied.
  Store(Create("!b:test"));
  hollowmere::Event target4 = Message("!a:test", {create}, "four");
  Store(target4);
  StoredEvent cross = Store(redactionOf(target4, "!b:test"));
  EXPECT_FALSE(cross.RedactionEvent.has_value());
  EXPECT_NE(storedJSON(target4).find("four"), std::string::npos);
  // The row is there but Validated stays false, which tells a redaction that was only recorded
  // from one that took effect.
  auto info = d().RedactionsTable->SelectRedactionInfoByEventBeingRedacted(kCtx, nullptr, target4.EventID());
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_FALSE(info->Validated);
}

// An event stored again (a retried transaction, a backfill, a second path)
// keeps the form a redaction left, however it comes again; what clients read
// is that form, kept or read afresh.
TEST_P(RoomStorageTest, StoringARedactedEventAgainKeepsItRedacted) {
  hollowmere::Event create = Create("!a:test");
  Store(create);
  auto redactionOf = [&](const hollowmere::Event& target) {
    return Build("!a:test", "m.room.redaction", std::nullopt, json::object{}, {create}, target.EventID());
  };
  // Takes the JSON from the table itself, past the cache and the loading code, while readJSON
  // gives what callers see. Both are compared, as a full copy could come back in either one alone.
  auto storedJSON = [&](EventNID nid) {
    return QueryText("SELECT event_json FROM roomserver_event_json WHERE event_nid = " +
                     std::to_string(static_cast<int64_t>(nid)));
  };
  auto readJSON = [&](const hollowmere::Event& ev) {
    auto evs = db_->EventsFromIDs(kCtx, {ev.EventID()});
    EXPECT_TRUE(evs.ok() && evs->size() == 1);
    return evs.ok() && evs->size() == 1 ? (*evs)[0].JSON() : std::string();
  };

  // redactionFirst decides which of the pair is stored first. The other two flags change only how
  // the target is stored the second time: as rejected, or inside GroupEventWrites.
  struct Case {
    const char* name;
    bool redactionFirst;
    bool rejected;
    bool grouped;
  } cases[] = {
      {"target stored after its redaction", true, false, false},
      {"redaction stored after its target", false, false, false},
      {"stored again as rejected", false, true, false},
      {"stored again in a group", false, false, true},
  };
  // Remembers what was read in each case, so that all of them can be read once more after the
  // database is opened again.
  struct Redacted {
    hollowmere::Event target;
    std::string read;
  };
  std::vector<Redacted> redacted;
  for (const auto& tc : cases) {
    hollowmere::Event target = Message("!a:test", {create}, "secret");
    hollowmere::Event redaction = redactionOf(target);
    EventNID nid{0};
    // Either branch ends with the same situation, both events stored and the target redacted, and
    // nid is the target's number in both.
    if (tc.redactionFirst) {
      Store(redaction);
      nid = Store(target).StateAtEvent.EventNID;
    } else {
      nid = Store(target).StateAtEvent.EventNID;
      Store(redaction);
    }
    const std::string stored = storedJSON(nid);
    ASSERT_NE(stored.find("redacted_because"), std::string::npos) << tc.name;
    ASSERT_EQ(stored.find("secret"), std::string::npos) << tc.name;
    // Read before, so the read after may be answered from what was kept.
    const std::string read = readJSON(target);
    ASSERT_EQ(read.find("secret"), std::string::npos) << tc.name;

    StoredEvent again;
    if (tc.grouped) {
      // On SQLite the group's writes stay uncommitted until the function returns, so the read
      // inside checks what the group itself sees. The reads after the group check what was
      // committed.
      Error err = db_->GroupEventWrites(kCtx, [&]() -> Error {
        again = Store(target, std::nullopt, tc.rejected);
        EXPECT_EQ(readJSON(target), read) << tc.name;
        return Error();
      });
      ASSERT_FALSE(err) << err;
    } else {
      again = Store(target, std::nullopt, tc.rejected);
    }
    // The event keeps its number and no redaction is reported, since none was newly applied. The
    // row and the text read must both match what they were before the second Store.
    EXPECT_EQ(again.StateAtEvent.EventNID, nid) << tc.name;
    EXPECT_FALSE(again.RedactionEvent.has_value()) << tc.name;
    EXPECT_EQ(storedJSON(nid), stored) << tc.name;
    EXPECT_EQ(readJSON(target), read) << tc.name;
    redacted.push_back({target, read});
  }
  Reopen();
  for (const auto& r : redacted) EXPECT_EQ(readJSON(r.target), r.read);

  // A copy some server stripped is no redaction here: the full event stored
  // after it replaces it.
  hollowmere::Event full = Message("!a:test", {create}, "kept");
  // What protects a stored form is a redaction stored here, not the look of the JSON. This event
  // has none, so the second Store must write the full text over the stripped copy.
  Store(full.Redact());
  EventNID nid = Store(full).StateAtEvent.EventNID;
  EXPECT_EQ(storedJSON(nid), full.JSON());
  EXPECT_NE(readJSON(full).find("kept"), std::string::npos);
}

// A snapshot is a list of state blocks, and AddState puts what is new among the given entries into
// one more block on top of the base blocks. The test checks the merging, the reuse of equal
// snapshots and the reads by tuple and by event ID.
TEST_P(RoomStorageTest, AddStateAndReadingSnapshots) {
  hollowmere::Event create = Create("!a:test");
  std::vector<hollowmere::Event> evs = {create};
  // The topic appears twice on purpose: entries[1] and entries[2] have the same tuple but
  // different events. Index 0 is the create event, 3 the name and 4 the join rules.
  for (const char* t : {"m.room.topic", "m.room.topic", "m.room.name", "m.room.join_rules"}) {
    evs.push_back(Build("!a:test", t, "", json::object{{"topic", "x"}}, {evs.back()}));
  }
  std::vector<types::StateEntry> entries;
  types::RoomNID room{0};
  for (const auto& e : evs) {
    StoredEvent s = Store(e);
    room = s.RoomNID;
    entries.push_back(s.StateAtEvent.Entry());
  }
  // Blocks: {create, topic1} then {topic2}: the later block wins.
  auto s1 = db_->AddState(kCtx, room, {}, {entries[0], entries[1]});
  ASSERT_TRUE(s1.ok()) << s1.error().Message();
  auto blocks = db_->StateBlockNIDs(kCtx, {*s1});
  ASSERT_TRUE(blocks.ok());
  ASSERT_EQ(blocks->size(), 1u);
  std::vector<types::StateBlockNID> base((*blocks)[0].StateBlockNIDs.begin(), (*blocks)[0].StateBlockNIDs.end());
  auto s2 = db_->AddState(kCtx, room, base, {entries[2], entries[0]});  // create is in the base: dropped
  ASSERT_TRUE(s2.ok());
  // Merging {create, topic1} with {topic2} gives {create, topic2}: two entries, not three, because
  // one tuple has one event in a state.
  auto state = d().loadStateAtSnapshot(kCtx, *s2);
  ASSERT_TRUE(state.ok());
  ASSERT_EQ(state->size(), 2u);
  EXPECT_EQ((*state)[0].EventNID, entries[0].EventNID);
  EXPECT_EQ((*state)[1].EventNID, entries[2].EventNID);
  auto b2 = db_->StateBlockNIDs(kCtx, {*s2});
  ASSERT_TRUE(b2.ok());
  // The base block is reused and a block with topic2 alone is added. A full copy of the state
  // would have given one block.
  EXPECT_EQ((*b2)[0].StateBlockNIDs.size(), 2u);

  // Same inputs, same snapshot; entries all in the base: the base's snapshot.
  EXPECT_EQ(*db_->AddState(kCtx, room, base, {entries[2], entries[0]}), *s2);
  EXPECT_EQ(*db_->AddState(kCtx, room, base, {entries[1]}), *s1);
  // The empty snapshot is shared by every room.
  EXPECT_EQ(*db_->AddState(kCtx, room, {}, {}), *db_->AddState(kCtx, types::RoomNID{99}, {}, {}));

  // Tuple-restricted reads give exactly the pairs asked for.
  std::vector<types::StateBlockNID> b2list((*b2)[0].StateBlockNIDs.begin(), (*b2)[0].StateBlockNIDs.end());
  auto all = db_->StateEntries(kCtx, b2list);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].StateBlockNID, b2list[0]);
  EXPECT_EQ((*all)[0].StateEntries.size(), 2u);
  types::StateKeyTuple createTuple{types::MRoomCreateNID, types::EmptyStateKeyNID};
  // Pairs must be matched as pairs. Matching the types {create, topic} and the keys {1, 2}
  // separately would also let in the topic with key 1, which both blocks hold though nobody asked
  // for it.
  types::StateKeyTuple topicWrongKey{entries[1].EventTypeNID, EventStateKeyNID{2}};
  auto restricted = db_->StateEntriesForTuples(kCtx, b2list, {createTuple, topicWrongKey});
  ASSERT_TRUE(restricted.ok());
  // There is one list for each block asked for, even where nothing in it matched: the second block
  // holds only topic2 and comes back empty.
  ASSERT_EQ(restricted->size(), 2u);
  ASSERT_EQ((*restricted)[0].StateEntries.size(), 1u);
  EXPECT_EQ((*restricted)[0].StateEntries[0].EventNID, entries[0].EventNID);
  EXPECT_TRUE((*restricted)[1].StateEntries.empty());

  // SetState and the reads by event ID.
  ASSERT_FALSE(db_->SetState(kCtx, entries[3].EventNID, *s2));
  auto snap = db_->SnapshotNIDFromEventID(kCtx, evs[3].EventID());
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(*snap, *s2);
  auto at = db_->StateAtEventIDs(kCtx, {evs[3].EventID()});
  ASSERT_TRUE(at.ok());
  EXPECT_EQ((*at)[0].BeforeStateSnapshotNID, *s2);
  // This event is stored, but SetState was never called for it. That is reported as a
  // MissingEventError, so a caller can tell it from a failing database, and not as snapshot 0.
  at = db_->StateAtEventIDs(kCtx, {evs[4].EventID()});
  ASSERT_FALSE(at.ok());
  ASSERT_NE(As<types::MissingEventError>(at.error()), nullptr);
  EXPECT_EQ(at.error().Message(),
            "storage: missing state for event NID " + std::to_string(static_cast<int64_t>(entries[4].EventNID)));
}

// Both reads look at the room's current state, which exists only once SetLatestEvents has set a
// snapshot for the room. They are therefore tried before and after that step.
TEST_P(RoomStorageTest, CurrentStateReads) {
  hollowmere::Event create = Create("!a:test");
  StoredEvent c = Store(create);
  hollowmere::Event alice = Member("!a:test", "@alice:test", "join", {create});
  // This member's state key is literally "*", so that reading "*" as a wildcard and reading it as
  // a plain key give different answers below.
  hollowmere::Event star = Member("!a:test", "*", "invite", {alice});
  hollowmere::Event name = Build("!a:test", "m.room.name", "", json::object{{"name", 5}}, {star});
  std::vector<types::StateEntry> entries = {c.StateAtEvent.Entry()};
  for (const auto& e : {alice, star, name}) entries.push_back(Store(e).StateAtEvent.Entry());

  // Known but a stub: no current state yet.
  auto ev = db_->GetStateEvent(kCtx, "!a:test", "m.room.create", "");
  EXPECT_TRUE(!ev.ok() && Is(ev.error(), sqlutil::ErrNoRows));
  // The bulk read passes over a room without current state and succeeds with nothing, where the
  // single read above gives ErrNoRows.
  auto bulk = db_->GetBulkStateContent(kCtx, {"!a:test"}, {{"m.room.member", "*"}}, true);
  ASSERT_TRUE(bulk.ok());
  EXPECT_TRUE(bulk->empty());

  // Make the state current.
  auto snap = db_->AddState(kCtx, c.RoomNID, {}, entries);
  ASSERT_TRUE(snap.ok());
  auto info = db_->RoomInfo(kCtx, "!a:test");
  ASSERT_TRUE(info.ok());
  // The snapshot has to be stored already, since SetLatestEvents names it by number. The commit is
  // what makes it the room's current state for other readers on PostgreSQL.
  auto updater = db_->GetLatestEventsForUpdate(kCtx, *info);
  ASSERT_TRUE(updater.ok());
  auto latest = d().EventsTable->BulkSelectStateAtEventAndReference(kCtx, nullptr, {entries.back().EventNID});
  ASSERT_TRUE(latest.ok());
  ASSERT_FALSE((*updater)->SetLatestEvents(c.RoomNID, *latest, EventNID{0}, *snap));
  ASSERT_FALSE((*updater)->Commit());

  ev = db_->GetStateEvent(kCtx, "!a:test", "m.room.member", "@alice:test");
  ASSERT_TRUE(ev.ok()) << ev.error().Message();
  EXPECT_EQ((*ev)->EventID(), alice.EventID());
  EXPECT_EQ(ev->RoomVersion.str(), kVersion);
  // An unknown room, event type or state key, and a key not in the state.
  const std::tuple<std::string, std::string, std::string> absent[] = {{"!unknown:test", "m.room.create", ""},
                                                                      {"!a:test", "m.never.stored", ""},
                                                                      {"!a:test", "m.room.member", "@never:test"},
                                                                      {"!a:test", "m.room.member", ""}};
  // In the last case the type and the empty key are each known by themselves; only the pair is
  // absent from the state. All four must look alike to the caller.
  for (const auto& [room, type, key] : absent) {
    SCOPED_TRACE(room + " " + type + " " + key);
    ev = db_->GetStateEvent(kCtx, room, type, key);
    EXPECT_TRUE(!ev.ok() && Is(ev.error(), sqlutil::ErrNoRows));
  }

  // Wildcards: every member; without: only the member whose key is "*".
  bulk = db_->GetBulkStateContent(kCtx, {"!unknown:test", "!a:test"}, {{"m.room.member", "*"}}, true);
  // The unknown room is passed over without an error, and the other room's members still come
  // back.
  ASSERT_TRUE(bulk.ok()) << bulk.error().Message();
  ASSERT_EQ(bulk->size(), 2u);
  EXPECT_EQ((*bulk)[0], (api::StrippedEvent{"!a:test", "m.room.member", "@alice:test", "join"}));
  EXPECT_EQ((*bulk)[1], (api::StrippedEvent{"!a:test", "m.room.member", "*", "invite"}));
  bulk = db_->GetBulkStateContent(kCtx, {"!a:test"}, {{"m.room.member", "*"}, {"m.room.name", ""}}, false);
  ASSERT_TRUE(bulk.ok());
  ASSERT_EQ(bulk->size(), 2u);
  EXPECT_EQ((*bulk)[0].StateKey, "*");
  EXPECT_EQ((*bulk)[1], (api::StrippedEvent{"!a:test", "m.room.name", "", ""}));  // a number is no value

  auto rooms = db_->GetKnownRooms(kCtx);
  ASSERT_TRUE(rooms.ok());
  EXPECT_EQ(*rooms, std::vector<std::string>{"!a:test"});
}

// The cached room info must agree with the table after an updater ends. The first updater is
// rolled back and the second committed; the engines part ways at the rollback, where PostgreSQL
// undoes the writes and SQLite has already committed them.
TEST_P(RoomStorageTest, LatestEventsUpdaterAndTheRoomInfoCache) {
  hollowmere::Event create = Create("!a:test");
  StoredEvent c = Store(create);
  hollowmere::Event m1 = Message("!a:test", {create});
  StoredEvent s1 = Store(m1);
  // The snapshot is added outside the updater, so the rollback below doesn't take it away and the
  // second updater can name it again.
  auto snap = db_->AddState(kCtx, c.RoomNID, {}, {c.StateAtEvent.Entry()});
  ASSERT_TRUE(snap.ok());
  auto info = db_->RoomInfo(kCtx, "!a:test");  // now cached, as a stub
  ASSERT_TRUE(info.ok());
  auto latest = d().EventsTable->BulkSelectStateAtEventAndReference(kCtx, nullptr, {s1.StateAtEvent.EventNID});
  ASSERT_TRUE(latest.ok());

  auto u = db_->GetLatestEventsForUpdate(kCtx, *info);
  ASSERT_TRUE(u.ok());
  ASSERT_FALSE((*u)->SetLatestEvents(c.RoomNID, *latest, s1.StateAtEvent.EventNID, *snap));
  ASSERT_FALSE((*u)->MarkEventAsSent(s1.StateAtEvent.EventNID));
  // Before the end of the transaction the cache shows only committed state.
  EXPECT_EQ(caches_->GetRoomInfo("!a:test")->IsStub, pg());
  ASSERT_FALSE((*u)->Rollback());
  // Reads the table directly, so that the cache is compared with what is really stored and not
  // with itself.
  auto stored = d().RoomsTable->SelectRoomInfo(kCtx, "!a:test");
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  auto cached = caches_->GetRoomInfo("!a:test");
  ASSERT_TRUE(cached.has_value());
  if (pg()) {
    // Rolled back: neither the table nor the cache moved.
    EXPECT_TRUE(stored->IsStub);
    EXPECT_TRUE(cached->IsStub);
    EXPECT_EQ(cached->StateSnapshotNID, StateSnapshotNID{0});
  } else {
    // SQLite commits each write at once; a rollback undoes nothing.
    EXPECT_FALSE(stored->IsStub);
    EXPECT_FALSE(cached->IsStub);
    EXPECT_EQ(cached->StateSnapshotNID, *snap);
  }

  u = db_->GetLatestEventsForUpdate(kCtx, *info);
  ASSERT_TRUE(u.ok());
  ASSERT_FALSE((*u)->SetLatestEvents(c.RoomNID, *latest, s1.StateAtEvent.EventNID, *snap));
  ASSERT_FALSE((*u)->MarkEventAsSent(s1.StateAtEvent.EventNID));
  ASSERT_FALSE((*u)->Commit());
  cached = caches_->GetRoomInfo("!a:test");
  EXPECT_EQ(cached->StateSnapshotNID, *snap);
  EXPECT_FALSE(cached->IsStub);

  // A fresh updater is needed here, because one shows the extremities as they were at its opening
  // and not what was written through it.
  u = db_->GetLatestEventsForUpdate(kCtx, *cached);
  ASSERT_TRUE(u.ok());
  ASSERT_EQ((*u)->LatestEvents().size(), 1u);
  EXPECT_EQ((*u)->LatestEvents()[0].EventID, m1.EventID());
  EXPECT_EQ((*u)->LastEventIDSent(), m1.EventID());
  EXPECT_EQ((*u)->CurrentStateSnapshotNID(), *snap);
  // The mark set by MarkEventAsSent in the committed updater is found by a later one, so it
  // belongs to the stored event and not to the updater.
  auto sent = (*u)->HasEventBeenSent(s1.StateAtEvent.EventNID);
  ASSERT_TRUE(sent.ok());
  EXPECT_TRUE(*sent);
  ASSERT_FALSE((*u)->Commit());

  auto ids = db_->LatestEventIDs(kCtx, c.RoomNID);
  ASSERT_TRUE(ids.ok());
  ASSERT_EQ(ids->References.size(), 1u);
  EXPECT_EQ(ids->References[0], m1.EventReference());
  EXPECT_EQ(ids->Depth, m1.Depth() + 1);
  EXPECT_EQ(ids->CurrentStateSnapshotNID, *snap);
}

// On PostgreSQL an open updater keeps the next one for the same room waiting until it ends. On
// SQLite both open at once, so nothing in the store itself keeps their writes in turn.
TEST_P(RoomStorageTest, UpdatersOfOneRoom) {
  Store(Create("!a:test"));
  auto info = db_->RoomInfo(kCtx, "!a:test");
  ASSERT_TRUE(info.ok());
  auto first = db_->GetLatestEventsForUpdate(kCtx, *info);
  ASSERT_TRUE(first.ok());
  if (!pg()) {
    // SQLite updaters take no lock: the input queue keeps them apart.
    auto second = db_->GetLatestEventsForUpdate(kCtx, *info);
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE((*second)->Commit());
    EXPECT_FALSE((*first)->Commit());
    return;
  }
  // Written by the second thread and read by this one while that thread may still be running,
  // hence atomic.
  std::atomic<bool> opened{false};
  // The call must start at once on a thread of its own. Launched as deferred, it would run only at
  // get(), and the loop below would wait forever for a lock nobody asks for.
  auto second = std::async(std::launch::async, [&] {
    auto u = db_->GetLatestEventsForUpdate(kCtx, *info);
    opened = true;
    if (u.ok()) (void)(*u)->Rollback();
    return u.ok();
  });
  // The second opening is blocked on the room's row while the first holds
  // it; wait until PostgreSQL shows it waiting on the lock.
  for (;;) {
    // Asks the server instead of sleeping, so the check doesn't hang on timing. Counting only this
    // database keeps sessions of others on the same server from ending the wait early.
    int64_t waiting = QueryInt(
        "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()");
    if (waiting > 0) break;
    std::this_thread::yield();
  }
  EXPECT_FALSE(opened.load());
  // Has to come before second.get(): that call returns only once the other thread has the room,
  // which the first updater still holds.
  ASSERT_FALSE((*first)->Commit());
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(opened.load());
}

// A state key's number assigned inside an updater's transaction is cached
// only once that commits: rolled back, it names no row (PostgreSQL); on
// SQLite each write commits at once.
TEST_P(RoomStorageTest, NumbersAssignedInAnUpdatersTransactionAreCachedOnlyIfItCommits) {
  hollowmere::Event create = Create("!a:test");
  Store(create);
  hollowmere::Event join = Member("!a:test", "@bob:test", "join", {create});
  // Storing the join is what gives @bob:test its number, which the membership updater below takes
  // as its target.
  Store(join);
  auto keys = db_->EventStateKeyNIDs(kCtx, {"@bob:test"});
  ASSERT_TRUE(keys.ok());
  // The two rounds use different senders, so a number left over from the rollback can't pass for
  // one assigned in the committed round.
  for (bool commit : {false, true}) {
    const std::string sender = commit ? "@kept:test" : "@dropped:test";
    auto info = db_->RoomInfo(kCtx, "!a:test");
    auto u = db_->GetLatestEventsForUpdate(kCtx, *info);
    ASSERT_TRUE(u.ok());
    auto m = (*u)->MembershipUpdater(keys->at("@bob:test"), true);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    // The sender's key is assigned in the updater's transaction.
    ASSERT_TRUE((*m)->SetToJoin(sender, join.EventID(), false).ok());
    ASSERT_FALSE(commit ? (*u)->Commit() : (*u)->Rollback());
    const bool stored =
        QueryInt("SELECT COUNT(*) FROM roomserver_event_state_keys WHERE event_state_key = '" + sender + "'") == 1;
    // Of the four combinations only a rollback on PostgreSQL leaves no row: commit is false and
    // pg() is true, so the right side is false.
    EXPECT_EQ(stored, commit || !pg()) << sender;
    // The cache is held to the table in every combination. A number cached without its row could
    // be used by later writes though no state key has it.
    EXPECT_EQ(caches_->GetRoomServerStateKeyNID(sender).has_value(), stored) << sender;
  }
}

// Opens a membership updater inside a latest-events updater and ends only the outer one, which on
// PostgreSQL must decide the fate of the join as well.
TEST_P(RoomStorageTest, MembershipUpdaterOfALatestEventsUpdaterSharesItsTransaction) {
  hollowmere::Event create = Create("!a:test");
  StoredEvent c = Store(create);
  // Storing the join event doesn't make the user a member; SetToJoin does. The first round
  // therefore still finds the membership at leave.
  hollowmere::Event join = Member("!a:test", "@bob:test", "join", {create});
  Store(join);
  auto keys = db_->EventStateKeyNIDs(kCtx, {"@bob:test"});
  ASSERT_TRUE(keys.ok());
  for (bool commit : {false, true}) {
    auto info = db_->RoomInfo(kCtx, "!a:test");
    auto u = db_->GetLatestEventsForUpdate(kCtx, *info);
    ASSERT_TRUE(u.ok());
    auto m = (*u)->MembershipUpdater(keys->at("@bob:test"), true);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    // In the first round both engines start from leave. In the second, PostgreSQL is at leave
    // again because the rollback undid the join, while on SQLite the join was kept and IsLeave is
    // false.
    EXPECT_EQ((*m)->IsLeave(), !commit || pg());
    ASSERT_TRUE((*m)->SetToJoin("@bob:test", join.EventID(), false).ok());
    ASSERT_FALSE(commit ? (*u)->Commit() : (*u)->Rollback());
    auto ms = db_->GetMembership(kCtx, c.RoomNID, "@bob:test");
    ASSERT_TRUE(ms.ok());
    // PostgreSQL: both end together; SQLite: each write committed at once.
    EXPECT_EQ(ms->StillInRoom, commit || !pg());
  }
}

// For each type one key of the content is reported; a missing key or a value that isn't a string
// gives an empty string and no error. This touches no database, so it is a plain TEST and runs
// once.
TEST(ExtractContentValueTest, OneKeyPerType) {
  // The first case adds a second key with a similar name, which must not be picked up. The name
  // given as a number shows that values aren't converted to text.
  struct Case {
    const char* type;
    json::object content;
    const char* want;
  } cases[] = {
      {"m.room.join_rules", {{"join_rule", "public"}, {"join_rules", "x"}}, "public"},
      {"m.room.name", {{"name", 5}}, ""},
      {"m.room.name", {{"name", "Room"}}, "Room"},
      {"m.room.create", {{"creator", "@a:test"}}, "@a:test"},
      {"m.room.canonical_alias", {{"alias", "#a:test"}}, "#a:test"},
      {"m.room.avatar", {{"url", "mxc://a/b"}}, "mxc://a/b"},
      {"m.room.topic", {}, ""},
      {"m.room.guest_access", {{"guest_access", "can_join"}}, "can_join"},
      {"m.room.history_visibility", {{"history_visibility", "shared"}}, "shared"},
      {"m.room.power_levels", {{"users", json::object{}}}, ""},
  };
  for (const auto& c : cases) {
    auto ev = korvalin::testing::TryBuildEvent({.RoomID = "!r:test",
                                                .Type = c.type,
                                                .StateKey = "",
                                                .Content = c.content,
                                                .Sender = "@a:test",
                                                .Depth = 0,
                                                .Version = kVersion});
    ASSERT_TRUE(ev.ok());
    EXPECT_EQ(ExtractContentValue(hollowmere::HeaderedEvent(*ev, kVersion)), c.want) << c.type;
  }
}

}  // namespace
}  // namespace korvalin::roomserver::storage::testing
