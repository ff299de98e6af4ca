/*
 * Drives migration registration, the version table and the partition offset statements against a
 * real test database, and checks what the runner leaves behind rather than how it gets there. The
 * migrations are small lambdas that note their run in a vector and create a marker table, so a
 * test can compare the order of runs, the tables and the version rows. Most cases register, call
 * RunDeltas, look, then call it again to see that nothing repeats. Bodies branch on pg() where the
 * two SQL dialects differ.
 */
#include "internal/sqlutil/migrate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/log.h"
#include "internal/sqlutil/fixture_test.h"

namespace korvalin::sqlutil {
namespace {

using testing::EngineTest;

const Context kCtx = Context::Background();

TEST(MigrationVersionTest, FromName) {
  // The part before the first "_" has to be a decimal number as a whole.
  EXPECT_EQ(MigrationVersionFromName("20201028212440_add_forgotten_column"), 20201028212440);
  // Directories are cut off before the number is read, and the 16 digits still fit an int64_t.
  EXPECT_EQ(MigrationVersionFromName("/src/roomserver/storage/2021041615092700_state_blocks_refactor.cpp"),
            2021041615092700);
  // 0 stands for "no version": a word, a zero, a negative number and digits followed by a letter
  // all give it.
  EXPECT_EQ(MigrationVersionFromName("migrate_test.cpp"), 0);
  EXPECT_EQ(MigrationVersionFromName("0_zero"), 0);
  EXPECT_EQ(MigrationVersionFromName("-5_neg"), 0);
  EXPECT_EQ(MigrationVersionFromName("12x_bad"), 0);
}

// The conflict ends the process, so the block runs in a child process whose error output is
// matched. In the pattern, the escaped backslash with "?" lets the quotes around the names appear
// plain or backslash-escaped in the log line.
TEST(MigrationsDeathTest, VersionConflictAborts) {
  EXPECT_DEATH(
      {
        Migrations m = NewMigrations("store");
        m.AddNamedMigration("100_first", nullptr, nullptr);
        m.AddNamedMigration("100_second", nullptr, nullptr);
      },
      "failed to add migration \\\\?\"100_second\\\\?\": version conflicts with \\\\?\"100_first\\\\?\"");
}

// Both the fixture's own connection and the options passed to RunDeltas lead to the same test
// database, so what the runner commits can be read back through db_.
class MigrateTest : public EngineTest {
 protected:
  sqlutil::DatabaseOptions Opts() { return testing::OptionsFor(dsn_); }
  // Rows come in the order they were inserted, which also shows the order in which versions were
  // recorded. The store column is left out, so this suits tests with a single store.
  std::vector<std::pair<int64_t, bool>> VersionRows() {
    std::vector<std::pair<int64_t, bool>> out;
    auto rows = db_->Query(kCtx, std::string("SELECT version_id, is_applied FROM ") + kVersionTable + " ORDER BY id");
    EXPECT_TRUE(rows.ok()) << rows.error();
    // EXPECT_TRUE doesn't stop the function, so this return keeps the loop from using a failed
    // result.
    if (!rows.ok()) return out;
    while (rows->Next()) {
      int64_t v;
      bool a;
      EXPECT_FALSE(rows->Scan(v, a));
      out.emplace_back(v, a);
    }
    return out;
  }
  // A migration that records its run and creates a marker table.
  MigrationFunc Up(int64_t v, std::vector<int64_t>* ran) {
    // The version is noted before the SQL runs, so ran counts attempts, even ones that fail later.
    // ran is captured as a pointer and must outlive the Migrations object. IF NOT EXISTS lets a
    // version run twice, as the roll-back test needs.
    return [v, ran](Txn* txn) -> Error {
      ran->push_back(v);
      return txn->Exec(kCtx, "CREATE TABLE IF NOT EXISTS m" + std::to_string(v) + " (x BIGINT)").error();
    };
  }
};

// Creating the version table also records a version 0 row, which is why three migrations leave
// four rows.
TEST_P(MigrateTest, FreshDatabaseThenNothing) {
  std::vector<int64_t> ran;
  Migrations m = NewMigrations("store");
  // Registered out of order; run in ascending order.
  m.AddNamedMigration("300_c", Up(300, &ran), nullptr);
  m.AddNamedMigration("100_a", Up(100, &ran), nullptr);
  m.AddNamedMigration("200_b", Up(200, &ran), nullptr);
  std::vector<std::string> plain;
  // The sink refers to the local vector, so it is detached right after the run. One plain line is
  // expected for each applied migration, in the order they ran.
  SetPlainLogOutput([&](std::string_view l) { plain.emplace_back(l); });
  ASSERT_FALSE(m.RunDeltas(db_.get(), Opts()));
  SetPlainLogOutput(nullptr);
  EXPECT_EQ(ran, (std::vector<int64_t>{100, 200, 300}));
  EXPECT_EQ(VersionRows(), (std::vector<std::pair<int64_t, bool>>{{0, true}, {100, true}, {200, true}, {300, true}}));
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_NE(plain[0].find("OK"), std::string::npos);
  EXPECT_NE(plain[0].find("100_a"), std::string::npos);

  // With no version pending, a second run neither calls a migration nor adds a row.
  ASSERT_FALSE(m.RunDeltas(db_.get(), Opts()));
  EXPECT_EQ(ran.size(), 3u);
  EXPECT_EQ(VersionRows().size(), 4u);
}

// The version table and every pending migration of one run commit
// together: while the last one runs, no other connection sees the first.
TEST_P(MigrateTest, OneRunCommitsOnce) {
  std::vector<int64_t> ran;
  // Optional, so that "the third migration never ran" can be told from "it ran and the table was
  // not visible".
  std::optional<bool> seenOutside;
  Migrations m = NewMigrations("store");
  m.AddNamedMigration("100_a", Up(100, &ran), nullptr);
  m.AddNamedMigration("200_b", Up(200, &ran), nullptr);
  m.AddNamedMigration(
      "300_c",
      [&](Txn* txn) -> Error {
        KV_TRY(txn->Exec(kCtx, "SELECT x FROM m100").error());  // inside: there
        // db_ is outside the runner's transaction, so the query must fail while m100 is
        // uncommitted; the same query through txn just above succeeds.
        seenOutside = db_->Exec(kCtx, "SELECT x FROM m100").ok();
        return {};
      },
      nullptr);
  ASSERT_FALSE(m.RunDeltas(db_.get(), Opts()));
  // 300 is missing because its lambda doesn't write to ran; its version row below shows that it
  // was applied.
  EXPECT_EQ(ran, (std::vector<int64_t>{100, 200}));
  ASSERT_TRUE(seenOutside.has_value());
  EXPECT_FALSE(*seenOutside);
  EXPECT_EQ(VersionRows(), (std::vector<std::pair<int64_t, bool>>{{0, true}, {100, true}, {200, true}, {300, true}}));

  // A later run with one more migration takes it alone.
  m.AddNamedMigration("400_d", Up(400, &ran), nullptr);
  // The object keeps its earlier registrations, so 100, 200 and 300 are considered again and
  // skipped.
  ASSERT_FALSE(m.RunDeltas(db_.get(), Opts()));
  EXPECT_EQ(ran, (std::vector<int64_t>{100, 200, 400}));
  EXPECT_EQ(VersionRows().size(), 5u);
}

// The newest row of a version decides. 200 has an applied row followed by a later one with
// is_applied false, so it counts as pending, while 100 stays applied.
TEST_P(MigrateTest, RolledBackVersionRunsAgain) {
  std::vector<int64_t> ran;
  Migrations m = NewMigrations("store");
  m.AddNamedMigration("100_a", Up(100, &ran), nullptr);
  m.AddNamedMigration("200_b", Up(200, &ran), nullptr);
  ASSERT_FALSE(m.RunDeltas(db_.get(), Opts()));
  MustExec(std::string("INSERT INTO ") + kVersionTable + " (store, version_id, is_applied) VALUES ('store', 200, " +
           (pg() ? "false" : "0") + ")");
  ASSERT_FALSE(m.RunDeltas(db_.get(), Opts()));
  EXPECT_EQ(ran, (std::vector<int64_t>{100, 200, 200}));
}

// Stores in one database, each with its own versions, in either order:
// one's versions below another's still run, and a version number two
// stores both use runs for each of them, once.
TEST_P(MigrateTest, StoresSharingADatabaseEachRunTheirOwn) {
  // Both passes use the same database. The suffix gives the second pass its own store names and
  // tables, so rows of the first can't affect it.
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "second store first" : "first store first");
    const std::string suffix = reversed ? "_r" : "";
    std::vector<std::string> ran;
    auto up = [&](std::string table) {
      // The table name is copied into the closure with its suffix. CREATE TABLE has no IF NOT
      // EXISTS here, so a migration run twice would fail and not pass unnoticed.
      return [&ran, table = table + suffix](Txn* txn) -> Error {
        ran.push_back(table);
        return txn->Exec(kCtx, "CREATE TABLE " + table + " (x BIGINT)").error();
      };
    };
    Migrations first = NewMigrations("first" + suffix);
    // This number has 16 digits and so is larger than the 14-digit 20261231120000. If pending
    // versions were judged by the highest one in the database, the second store's migration would
    // be skipped whenever this store ran first.
    first.AddNamedMigration("2021041615092700_first", up("first_high"), nullptr);
    first.AddNamedMigration("20261231120000_first", up("first_shared"), nullptr);
    Migrations second = NewMigrations("second" + suffix);
    second.AddNamedMigration("20261231120000_second", up("second_shared"), nullptr);
    std::vector<Migrations*> order = {&first, &second};
    if (reversed) std::reverse(order.begin(), order.end());
    for (int round = 0; round < 2; ++round) {
      for (Migrations* m : order) ASSERT_FALSE(m->RunDeltas(db_.get(), Opts()));
    }
    // The run order depends on which store went first, so only the set of runs is compared; a
    // repeat in round two would show up as an extra entry.
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran,
              (std::vector<std::string>{"first_high" + suffix, "first_shared" + suffix, "second_shared" + suffix}));
    for (const std::string& table : ran) EXPECT_TRUE(db_->Exec(kCtx, "SELECT x FROM " + table).ok()) << table;
  }
}

// A version table written before rows named their store: the table gains
// the column, its rows stay, and a store takes the versions it registers
// from them, running only the ones they lack.
TEST_P(MigrateTest, VersionTableWithoutStoreColumn) {
  // Built by hand in each dialect, without the store column, so that RunDeltas has to add it to a
  // table that already holds rows.
  MustExec(std::string("CREATE TABLE ") + kVersionTable +
           (pg() ? " (id serial NOT NULL, version_id bigint NOT NULL, is_applied boolean NOT NULL,"
                   " tstamp timestamp NULL default now(), PRIMARY KEY(id))"
                 : " (id INTEGER PRIMARY KEY AUTOINCREMENT, version_id INTEGER NOT NULL,"
                   " is_applied INTEGER NOT NULL, tstamp TIMESTAMP DEFAULT (datetime('now')))"));
  const std::string t = pg() ? "true" : "1";
  const std::string f = pg() ? "false" : "0";
  // Ids follow the order of the values, so the false row for 200 is newer than the true one: 100
  // counts as applied, 200 as rolled back, and 300 has no row.
  MustExec(std::string("INSERT INTO ") + kVersionTable + " (version_id, is_applied) VALUES (0, " + t + "), (100, " + t +
           "), (200, " + t + "), (200, " + f + ")");

  std::vector<int64_t> ran;
  Migrations m = NewMigrations("store");
  m.AddNamedMigration("100_a", Up(100, &ran), nullptr);
  m.AddNamedMigration("200_b", Up(200, &ran), nullptr);
  m.AddNamedMigration("300_c", Up(300, &ran), nullptr);
  ASSERT_FALSE(m.RunDeltas(db_.get(), Opts()));
  EXPECT_EQ(ran, (std::vector<int64_t>{200, 300}));  // 200's newest row was a roll-back

  std::vector<std::tuple<std::string, int64_t, bool>> rows;
  auto q = db_->Query(kCtx, std::string("SELECT store, version_id, is_applied FROM ") + kVersionTable + " ORDER BY id");
  ASSERT_TRUE(q.ok()) << q.error();
  while (q->Next()) {
    std::string store;
    int64_t v;
    bool a;
    ASSERT_FALSE(q->Scan(store, v, a));
    rows.emplace_back(store, v, a);
  }
  // The old rows keep an empty store. The store gets its own 0 row plus one for each migration it
  // ran; 100 is not copied, since the old row already covers it.
  EXPECT_EQ(rows, (std::vector<std::tuple<std::string, int64_t, bool>>{{"", 0, true},
                                                                       {"", 100, true},
                                                                       {"", 200, true},
                                                                       {"", 200, false},
                                                                       {"store", 0, true},
                                                                       {"store", 200, true},
                                                                       {"store", 300, true}}));
  // The store's own row for 200 is now newer than the old roll-back row, so nothing is pending.
  ASSERT_FALSE(m.RunDeltas(db_.get(), Opts()));
  EXPECT_EQ(ran.size(), 2u);
}

// A version table that exists but has no rows, not even version 0, is an error and isn't treated
// as a fresh database. Otherwise 100 would run again over its own tables.
TEST_P(MigrateTest, EmptyVersionTable) {
  std::vector<int64_t> ran;
  Migrations m = NewMigrations("store");
  m.AddNamedMigration("100_a", Up(100, &ran), nullptr);
  ASSERT_FALSE(m.RunDeltas(db_.get(), Opts()));
  MustExec(std::string("DELETE FROM ") + kVersionTable);
  Error e = m.RunDeltas(db_.get(), Opts());
  EXPECT_EQ(e.Message(), "RunDeltas: Failed to EnsureDBVersion: no next version found");
  EXPECT_EQ(ran.size(), 1u);
}

// A failing migration undoes its own work and stops the run, but the ones before it stay applied:
// 100 keeps its row, 200 leaves neither row nor table, and 300 isn't tried.
TEST_P(MigrateTest, FailingUpRollsBack) {
  std::vector<int64_t> ran;
  Migrations m = NewMigrations("store");
  m.AddNamedMigration("100_a", Up(100, &ran), nullptr);
  m.AddNamedMigration(
      "200_bad",
      [&](Txn* txn) -> Error {
        KV_TRY(txn->Exec(kCtx, "CREATE TABLE half_done (x BIGINT)").error());
        return NewError("cannot convert");
      },
      nullptr);
  m.AddNamedMigration("300_c", Up(300, &ran), nullptr);
  Error e = m.RunDeltas(db_.get(), Opts());
  ASSERT_TRUE(e);
  // rfind with position 0 tests for a prefix; the text after it is checked only for the
  // migration's name and the cause.
  EXPECT_EQ(e.Message().rfind("RunDeltas: Failed run migration: ", 0), 0u) << e;
  EXPECT_NE(e.Message().find("200_bad"), std::string::npos) << e;
  EXPECT_NE(e.Message().find("cannot convert"), std::string::npos) << e;
  EXPECT_EQ(ran, (std::vector<int64_t>{100}));
  EXPECT_EQ(VersionRows(), (std::vector<std::pair<int64_t, bool>>{{0, true}, {100, true}}));
  EXPECT_FALSE(db_->Exec(kCtx, "SELECT 1 FROM half_done").ok()) << "the failed migration's table must be gone";
}

// Registering a name without a number is accepted; the error comes only when RunDeltas collects
// the migrations.
TEST_P(MigrateTest, NameWithoutVersion) {
  Migrations m = NewMigrations("store");
  m.AddMigration([](Txn*) -> Error { return {}; }, nullptr);  // named after this file: no number
  Error e = m.RunDeltas(db_.get(), Opts());
  EXPECT_EQ(e.Message().rfind("RunDeltas: Failed to collect migrations: ", 0), 0u) << e;
  EXPECT_NE(e.Message().find("migrate_test.cpp"), std::string::npos) << e;
}

TEST_P(MigrateTest, PartitionOffsets) {
  auto writer = NewWriterFor(db_.get());
  PartitionOffsetStatements p;
  ASSERT_FALSE(p.Prepare(db_.get(), writer, "syncapi"));
  EXPECT_EQ(Count("syncapi_partition_offsets"), 0);

  // An unknown topic gives an empty list, not an error.
  auto none = p.PartitionOffsets(kCtx, "never-stored");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->empty());

  // Topic and partition together identify a row: the second call replaces 41 with 42, and the four
  // calls leave three rows.
  ASSERT_FALSE(p.SetPartitionOffset(kCtx, "topic", 0, 41));
  ASSERT_FALSE(p.SetPartitionOffset(kCtx, "topic", 0, 42));
  ASSERT_FALSE(p.SetPartitionOffset(kCtx, "topic", 3, 7));
  ASSERT_FALSE(p.SetPartitionOffset(kCtx, "other", 0, 1));
  auto got = p.PartitionOffsets(kCtx, "topic");
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), 2u);
  // Sorted first, so that the checks don't depend on the order in which rows are returned.
  std::sort(got->begin(), got->end(), [](auto& a, auto& b) { return a.Partition < b.Partition; });
  EXPECT_EQ((*got)[0].Partition, 0);
  EXPECT_EQ((*got)[0].Offset, 42);
  EXPECT_EQ((*got)[1].Partition, 3);
  EXPECT_EQ((*got)[1].Offset, 7);
  EXPECT_EQ(Count("syncapi_partition_offsets"), 3);

  // Re-preparing over an existing table keeps the rows.
  PartitionOffsetStatements again;
  ASSERT_FALSE(again.Prepare(db_.get(), writer, "syncapi"));
  EXPECT_EQ(Count("syncapi_partition_offsets"), 3);
  // The prefix is spliced into SQL: only a plain name is taken.
  EXPECT_TRUE(again.Prepare(db_.get(), writer, "x; DROP TABLE syncapi_partition_offsets; --"));
  // The refused prefix contained a DROP TABLE for this very table, so the unchanged count shows
  // that it was not executed.
  EXPECT_EQ(Count("syncapi_partition_offsets"), 3);
}

// TEST_P bodies run only for a suite that is instantiated, so a new fixture class needs a line
// like this too.
KV_ENGINE_SUITE(MigrateTest);

}  // namespace
}  // namespace korvalin::sqlutil
