// The room server's schema migrations over databases in the earlier
// layout, built here through the pre-migration schema.

#include <gtest/gtest.h>

#include "internal/log.h"
#include "roomserver/storage/fixture_test.h"
#include "roomserver/storage/tables/texts.h"

namespace korvalin::roomserver::storage::testing {
namespace {

// Builds a database in the old layout, opens the store on it so that the migrations run, and
// compares the tables before and after. SetUp opens raw_, a plain connection to the same database
// that the store will use. BuildOldLayout writes the old rows through it, and Int and List read
// the outcome past the store's own code. Each test must build the layout before calling OpenStore,
// since opening is what converts the data. The tests cover a conversion that merges duplicates,
// one that fails and rolls back, and one large enough to need several batches.
class MigrationsTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    dsn_ = korvalin::testing::NewDatabase(GetParam(), dir_);
    ASSERT_FALSE(dsn_.empty());
    auto db =
        sqlutil::OpenDriver(pg() ? sqlutil::Engine::Postgres : sqlutil::Engine::SQLite, pg() ? dsn_ : dsn_.substr(5));
    ASSERT_TRUE(db.ok());
    raw_ = std::move(db).value();
  }
  bool pg() const { return GetParam() == Engine::Postgres; }
  void Exec(const std::string& q) {
    auto r = raw_->Exec(kCtx, q);
    ASSERT_TRUE(r.ok()) << q << ": " << r.error().Message();
  }
  int64_t Int(const std::string& q) {
    // Starts at -1 so that a query that fails is not mistaken for a count of zero.
    int64_t n = -1;
    Error e = raw_->QueryRow(kCtx, q).Scan(n);
    EXPECT_FALSE(e) << q << ": " << e.Message();
    return n;
  }
  // Lets both engines be compared with one plain string: Postgres joins its array with commas, and
  // SQLite's stored text loses its brackets. An empty list gives an empty string on both.
  std::string List(const std::string& column, const std::string& table, const std::string& where) {
    std::string q = pg() ? "SELECT array_to_string(" + column + ", ',') FROM " + table + " WHERE " + where
                         : "SELECT " + column + " FROM " + table + " WHERE " + where;
    std::string s;
    Error e = raw_->QueryRow(kCtx, q).Scan(s);
    EXPECT_FALSE(e) << q << ": " << e.Message();
    if (!pg()) {  // "[1,2]" -> "1,2"
      // The length check keeps s.size() - 2 from wrapping round on a shorter string.
      if (s.size() >= 2) s = s.substr(1, s.size() - 2);
    }
    return s;
  }
  // Returns the Result unchecked because a failed migration arrives as its error, which the
  // rollback test needs to inspect.
  Result<std::unique_ptr<Database>> OpenStore() {
    auto c = caching::NewInMemoryLRUCache(false, std::chrono::milliseconds(0));
    config::DatabaseOptions o;
    o.ConnectionString = config::DataSource(dsn_);
    return Open(o, *c);
  }

  // The earlier layout: one row per state event of a block, snapshots
  // without hashes, memberships without forgotten.
  void BuildOldLayout(const std::vector<std::pair<int64_t, std::vector<int64_t>>>& blocks,
                      const std::vector<std::tuple<int64_t, int64_t, std::vector<int64_t>>>& snapshots,
                      const std::vector<std::tuple<int64_t, int64_t, int64_t>>& events,  // nid, type, snapshot
                      int64_t roomSnapshot) {
    // Events and rooms take their tables from the store's own schema texts. The other three are
    // spelled out below because their old columns are what the migrations change.
    const tables::Texts& t = pg() ? postgres::Texts() : sqlite3::Texts();
    Exec(t.eventsSchema);
    Exec(t.roomsSchema);
    if (pg()) {
      // The sequence must exist before the snapshots table names it in a default. The rows
      // inserted below carry explicit NIDs, which do not advance a Postgres sequence.
      Exec("CREATE SEQUENCE roomserver_state_block_nid_seq; CREATE SEQUENCE roomserver_state_snapshot_nid_seq;");
      Exec(
          "CREATE TABLE roomserver_state_block (state_block_nid bigint NOT NULL, event_type_nid bigint NOT NULL, "
          "event_state_key_nid bigint NOT NULL, event_nid bigint NOT NULL, UNIQUE (state_block_nid, event_type_nid, "
          "event_state_key_nid))");
      Exec(
          "CREATE TABLE roomserver_state_snapshots (state_snapshot_nid bigint PRIMARY KEY DEFAULT "
          "nextval('roomserver_state_snapshot_nid_seq'), room_nid bigint NOT NULL, state_block_nids bigint[] NOT "
          "NULL)");
      Exec(
          "CREATE TABLE roomserver_membership (room_nid BIGINT NOT NULL, target_nid BIGINT NOT NULL, sender_nid "
          "BIGINT NOT NULL DEFAULT 0, membership_nid BIGINT NOT NULL DEFAULT 1, event_nid BIGINT NOT NULL DEFAULT 0, "
          "target_local BOOLEAN NOT NULL DEFAULT false, UNIQUE (room_nid, target_nid))");
    } else {
      Exec(
          "CREATE TABLE roomserver_state_block (state_block_nid INTEGER NOT NULL, event_type_nid INTEGER NOT NULL, "
          "event_state_key_nid INTEGER NOT NULL, event_nid INTEGER NOT NULL, UNIQUE (state_block_nid, "
          "event_type_nid, event_state_key_nid))");
      Exec(
          "CREATE TABLE roomserver_state_snapshots (state_snapshot_nid INTEGER PRIMARY KEY AUTOINCREMENT, room_nid "
          "INTEGER NOT NULL, state_block_nids TEXT NOT NULL DEFAULT '[]')");
      Exec(
          "CREATE TABLE roomserver_membership (room_nid INTEGER NOT NULL, target_nid INTEGER NOT NULL, sender_nid "
          "INTEGER NOT NULL DEFAULT 0, membership_nid INTEGER NOT NULL DEFAULT 1, event_nid INTEGER NOT NULL "
          "DEFAULT 0, target_local BOOLEAN NOT NULL DEFAULT false, UNIQUE (room_nid, target_nid))");
    }
    for (const auto& [block, evs] : blocks) {
      // The key restarts for each block and counts up, which keeps the rows unique while
      // preserving the list's order. Block 4 with {2, 1} becomes the rows (4, 5, 1, 2) and (4, 5,
      // 2, 1).
      int key = 0;
      for (int64_t e : evs) {
        Exec(fmt::format("INSERT INTO roomserver_state_block VALUES ({}, 5, {}, {})", block, ++key, e));
      }
    }
    for (const auto& [snap, room, list] : snapshots) {
      std::string l;
      // Joins the blocks with commas, so {1, 2, 3} is written as '{1,2,3}' for Postgres and
      // '[1,2,3]' for SQLite. Those braces reach fmt as arguments, not in the format string, so
      // they need no escaping.
      for (int64_t b : list) l += (l.empty() ? "" : ",") + std::to_string(b);
      Exec(fmt::format("INSERT INTO roomserver_state_snapshots VALUES ({}, {}, {})", snap, room,
                       pg() ? "'{" + l + "}'" : "'[" + l + "]'"));
    }
    for (const auto& [nid, type, snap] : events) {
      Exec(
          fmt::format("INSERT INTO roomserver_events (event_nid, room_nid, event_type_nid, event_state_key_nid, "
                      "state_snapshot_nid, depth, event_id, reference_sha256, auth_event_nids) VALUES ({}, 1, {}, 1, "
                      "{}, 1, '$e{}', {}, {})",
                      nid, type, snap, nid, pg() ? "'\\x00'" : "x'00'", pg() ? "'{}'" : "'[]'"));
    }
    Exec(
        fmt::format("INSERT INTO roomserver_rooms (room_nid, room_id, room_version, state_snapshot_nid, "
                    "latest_event_nids) VALUES (1, '!r:test', '6', {}, {})",
                    roomSnapshot, pg() ? "'{10}'" : "'[10]'"));
    // The first row gives its columns distinct values, so a copy that swapped two of them would be
    // noticed.
    Exec(
        "INSERT INTO roomserver_membership (room_nid, target_nid, sender_nid, membership_nid, event_nid, "
        "target_local) VALUES (1, 7, 8, 3, 10, true), (1, 9, 0, 2, 0, false)");
  }

  // Declared before raw_ and therefore destroyed after it, so the connection closes before the
  // directory object goes.
  korvalin::testing::TempDir dir_;
  std::string dsn_;
  std::unique_ptr<sqlutil::Database> raw_;
};

KV_ENGINE_SUITE(MigrationsTest);

TEST_P(MigrationsTest, OldLayoutConverts) {
  // Blocks 1 and 4 hold the same events; snapshots 1 and 2 therefore
  // convert to the same lists; snapshot 3 has no blocks.
  BuildOldLayout({{1, {1, 2}}, {2, {3}}, {3, {5}}, {4, {2, 1}}}, {{1, 1, {1, 2, 3}}, {2, 1, {4, 2, 3}}, {3, 1, {}}},
                 {{10, 5, 1}, {11, 5, 2}, {12, 5, 0}, {13, 1, 3}}, 2);
  // Before this call events 10 and 11 use snapshots 1 and 2, event 12 has none, event 13 uses the
  // empty snapshot 3, and the room uses snapshot 2.
  auto store = OpenStore();
  ASSERT_TRUE(store.ok()) << store.error().Message();

  EXPECT_EQ(Int("SELECT COUNT(*) FROM korvalin_db_version WHERE version_id IN (20201028212440, 2021041615092700)"), 2);
  int64_t snap10 = Int("SELECT state_snapshot_nid FROM roomserver_events WHERE event_nid = 10");
  int64_t snap11 = Int("SELECT state_snapshot_nid FROM roomserver_events WHERE event_nid = 11");
  EXPECT_GT(snap10, 3);  // above every old NID
  // Blocks 1 and 4 become one block once their events are sorted, so {1, 2, 3} and {4, 2, 3} turn
  // into the same list and share one new snapshot.
  EXPECT_EQ(snap10, snap11);
  EXPECT_EQ(Int("SELECT state_snapshot_nid FROM roomserver_rooms WHERE room_nid = 1"), snap10);
  // Zero stands for no snapshot and has to survive as zero; it is not counted as an unconverted
  // reference.
  EXPECT_EQ(Int("SELECT state_snapshot_nid FROM roomserver_events WHERE event_nid = 12"), 0);
  EXPECT_GT(Int("SELECT state_snapshot_nid FROM roomserver_events WHERE event_nid = 13"), 3);

  // Three distinct blocks from the snapshots with blocks, each above the
  // old maximum, in the old lists' order.
  EXPECT_GT(Int("SELECT MIN(state_block_nid) FROM roomserver_state_block"), 4);
  std::string blocks =
      List("state_block_nids", "roomserver_state_snapshots", "state_snapshot_nid = " + std::to_string(snap10));
  int64_t b1 = Int("SELECT MIN(state_block_nid) FROM roomserver_state_block");
  // The new numbers run on in list order, so b1 is the merged block, read as "1,2" below, followed
  // by the old blocks 2 and 3.
  EXPECT_EQ(blocks, fmt::format("{},{},{}", b1, b1 + 1, b1 + 2));
  EXPECT_EQ(List("event_nids", "roomserver_state_block", "state_block_nid = " + std::to_string(b1)), "1,2");
  if (pg()) {
    // An empty old snapshot holds the room's create event afterwards.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM roomserver_state_block"), 4);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM roomserver_state_block WHERE event_nids = '{13}'"), 1);
  } else {
    // SQLite makes no such extra block: the empty snapshot gets a new NID but keeps an empty list.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM roomserver_state_block"), 3);
    EXPECT_EQ(List("state_block_nids", "roomserver_state_snapshots",
                   "state_snapshot_nid = (SELECT state_snapshot_nid FROM roomserver_events WHERE event_nid = 13)"),
              "");
  }
  // Three old snapshots leave two: the shared one and the one that event 13 uses.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM roomserver_state_snapshots"), 2);

  // The membership rows survive with forgotten false.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM roomserver_membership"), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM roomserver_membership WHERE forgotten"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM roomserver_membership WHERE room_nid = 1 AND target_nid = 7 AND sender_nid = 8 "
                "AND membership_nid = 3 AND event_nid = 10 AND target_local"),
            1);

  // The converted state reads through the store, and reopening runs
  // nothing again.
  auto& d = dynamic_cast<shared::Database&>(**store);
  auto lists = d.StateBlockNIDs(kCtx, {types::StateSnapshotNID{snap10}});
  ASSERT_TRUE(lists.ok());
  EXPECT_EQ((*lists)[0].StateBlockNIDs.size(), 3u);
  // Closes the store before the second opening. The reference d is not valid after this.
  store->reset();
  auto again = OpenStore();
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM korvalin_db_version"), 3);
}

TEST_P(MigrationsTest, AnOrphanReferenceRollsTheStepBack) {
  // Event 11 names snapshot 2, which has no row.
  BuildOldLayout({{1, {1}}}, {{1, 1, {1}}, {3, 1, {1}}}, {{10, 5, 1}, {11, 5, 2}}, 1);
  auto store = OpenStore();
  ASSERT_FALSE(store.ok());
  EXPECT_NE(store.error().Message().find("1 events exist in roomserver_events which have not been converted to a new "
                                         "state_snapshot_nid; this is a bug, please report"),
            std::string::npos)
      << store.error().Message();
  // Everything as before the step.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM korvalin_db_version WHERE version_id = 2021041615092700"), 0);
  // The event_nid column belongs to the old block table, so the query running at all shows that
  // the table change was rolled back along with the rows.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM roomserver_state_block WHERE state_block_nid = 1 AND event_nid = 1"), 1);
  EXPECT_EQ(Int("SELECT state_snapshot_nid FROM roomserver_events WHERE event_nid = 10"), 1);
  EXPECT_EQ(Int("SELECT state_snapshot_nid FROM roomserver_rooms WHERE room_nid = 1"), 1);
}

TEST_P(MigrationsTest, ManySnapshotsConvertInBatches) {
  std::vector<std::tuple<int64_t, int64_t, std::vector<int64_t>>> snapshots;
  std::vector<std::tuple<int64_t, int64_t, int64_t>> events;
  for (int64_t i = 1; i <= 250; ++i) {
    // Each snapshot has a block of its own with a different event, so nothing merges and all 250
    // must still be there afterwards.
    snapshots.emplace_back(i, 1, std::vector<int64_t>{i});
    events.emplace_back(1000 + i, 5, i);
  }
  std::vector<std::pair<int64_t, std::vector<int64_t>>> blocks;
  // The events inside the blocks, 1 to 250, have no rows in roomserver_events, where the rows are
  // 1001 to 1250. The conversion copies these numbers without looking them up.
  for (int64_t i = 1; i <= 250; ++i) blocks.emplace_back(i, std::vector<int64_t>{i});
  BuildOldLayout(blocks, snapshots, events, 250);
  // Has to exist before the store opens, because the messages are logged during the migration.
  LogCapture logs;
  auto store = OpenStore();
  ASSERT_TRUE(store.ok()) << store.error().Message();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM roomserver_state_snapshots"), 250);
  // All the old NIDs lie in 1 to 250, so a single event left at or below 250 would be one that was
  // missed, or one left without a snapshot.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM roomserver_events WHERE state_snapshot_nid <= 250"), 0);
  EXPECT_TRUE(logs.Contains(Level::Warn, "State storage upgrade complete"));
  if (pg()) {
    // Batches of 100 cover 250 snapshots in three rounds, the last only half full, and its message
    // still names the full range up to 300.
    for (const char* batch : {"Rewriting snapshots 0-100 of 250...", "Rewriting snapshots 100-200 of 250...",
                              "Rewriting snapshots 200-300 of 250..."}) {
      EXPECT_TRUE(logs.Contains(Level::Warn, batch)) << batch;
    }
    // The next batch would start at 300, past the last snapshot, so the loop must have stopped
    // before it.
    EXPECT_FALSE(logs.Contains(Level::Warn, "Rewriting snapshots 300-"));
  }
}

}  // namespace
}  // namespace korvalin::roomserver::storage::testing
