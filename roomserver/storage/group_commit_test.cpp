// The SQLite group commit writer: turns that wait for each other share one
// commit, a failed write takes back only itself, a spoilt transaction fails
// every turn in it; and rooms stored side by side through the store keep
// their order and their own rows.

#include "roomserver/storage/shared/group_commit.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "roomserver/storage/fixture_test.h"

namespace korvalin::roomserver::storage::testing {
namespace {

class GroupCommitWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sqlutil::Open(sqlutil::testing::OptionsFor("file:" + dir_.File("g.db")));
    ASSERT_TRUE(db.ok()) << db.error();
    db_ = std::move(db).value();
    ASSERT_TRUE(db_->Exec(kCtx, "CREATE TABLE t (n INTEGER PRIMARY KEY)").ok());
    writer_ = std::make_unique<shared::GroupCommitWriter>(db_.get(), shared::GroupCommitWriter::Options{});
    ASSERT_FALSE(writer_->Prepare());
  }
  static Error Insert(sqlutil::Txn* txn, int n) { return txn->Exec(kCtx, "INSERT INTO t (n) VALUES ($1)", n).error(); }
  int64_t Rows() {
    int64_t n = -1;
    EXPECT_FALSE(db_->QueryRow(kCtx, "SELECT COUNT(*) FROM t").Scan(n));
    return n;
  }
  bool Has(int n) {
    int64_t c = 0;
    EXPECT_FALSE(db_->QueryRow(kCtx, "SELECT COUNT(*) FROM t WHERE n = $1", n).Scan(c));
    return c == 1;
  }
  // Until another thread waits for a turn.
  void UntilWaiting(size_t n) {
    while (writer_->Waiting() < n) std::this_thread::yield();
  }

  korvalin::testing::TempDir dir_;
  std::unique_ptr<sqlutil::Database> db_;
  std::unique_ptr<shared::GroupCommitWriter> writer_;
};

TEST_F(GroupCommitWriterTest, TurnsThatWaitForEachOtherShareOneCommit) {
  auto txn = writer_->Acquire();
  ASSERT_TRUE(txn.ok()) << txn.error();
  ASSERT_FALSE(Insert(*txn, 1));
  auto second = std::async(std::launch::async, [&] {
    return writer_->Do(db_.get(), nullptr, [](sqlutil::Txn* t) { return Insert(t, 2); });
  });
  UntilWaiting(1);
  // Another writer waits: the turn ends without a commit of its own, so
  // both turns are in one commit (the waiting writer may commit at once, so
  // the count is read only after both are done).
  const uint64_t ticket = writer_->Release();
  EXPECT_FALSE(second.get());
  EXPECT_FALSE(writer_->Wait(ticket));
  EXPECT_EQ(writer_->Commits(), 1u);
  EXPECT_EQ(Rows(), 2);
  // A lone writer commits at once.
  EXPECT_FALSE(writer_->Do(db_.get(), nullptr, [](sqlutil::Txn* t) { return Insert(t, 3); }));
  EXPECT_EQ(writer_->Commits(), 2u);
  EXPECT_TRUE(Has(3));
}

// Undo takes back one turn: a turn that began the transaction with it, a
// turn after others' alone. Their savepoints keep pages in memory.
TEST_F(GroupCommitWriterTest, UndoTakesBackOnlyTheTurn) {
  auto txn = writer_->Acquire();
  ASSERT_TRUE(txn.ok()) << txn.error();
  int64_t tempStore = -1;
  ASSERT_FALSE((*txn)->QueryRowArgs(kCtx, "PRAGMA temp_store", {}).Scan(tempStore));
  EXPECT_EQ(tempStore, 2);  // MEMORY
  ASSERT_FALSE(Insert(*txn, 1));
  writer_->Undo();
  EXPECT_EQ(Rows(), 0);

  txn = writer_->Acquire();
  ASSERT_TRUE(txn.ok()) << txn.error();
  ASSERT_FALSE(Insert(*txn, 2));
  auto second = std::async(std::launch::async, [&] {
    auto t = writer_->Acquire();
    ASSERT_TRUE(t.ok()) << t.error();
    ASSERT_FALSE(Insert(*t, 3));
    writer_->Undo();
  });
  UntilWaiting(1);
  const uint64_t ticket = writer_->Release();
  second.get();
  EXPECT_FALSE(writer_->Wait(ticket));
  EXPECT_TRUE(Has(2));
  EXPECT_FALSE(Has(3));
  // The writer goes on.
  EXPECT_FALSE(writer_->Do(db_.get(), nullptr, [](sqlutil::Txn* t) { return Insert(t, 4); }));
  EXPECT_TRUE(Has(4));
}

TEST_F(GroupCommitWriterTest, ACommitWaitsForTheWritersThatWereWaitingNotForLaterOnes) {
  auto txn = writer_->Acquire();
  ASSERT_TRUE(txn.ok()) << txn.error();
  ASSERT_FALSE(Insert(*txn, 1));
  std::promise<void> laterWaits;
  auto second = std::async(std::launch::async, [&] {
    return writer_->Do(db_.get(), nullptr, [&](sqlutil::Txn* t) -> Error {
      KV_TRY(Insert(t, 2));
      laterWaits.get_future().wait();
      return {};
    });
  });
  UntilWaiting(1);
  const uint64_t ticket = writer_->Release();
  // A third writer comes while the second holds its turn.
  auto third = std::async(std::launch::async, [&] {
    return writer_->Do(db_.get(), nullptr, [](sqlutil::Txn* t) { return Insert(t, 3); });
  });
  UntilWaiting(1);
  laterWaits.set_value();
  EXPECT_FALSE(second.get());
  EXPECT_FALSE(writer_->Wait(ticket));
  EXPECT_FALSE(third.get());
  // The first two turns in one commit, the third in one of its own, rather
  // than the first waiting for every writer that kept coming.
  EXPECT_EQ(writer_->Commits(), 2u);
  EXPECT_EQ(Rows(), 3);
}

TEST_F(GroupCommitWriterTest, AFailedWriteTakesBackOnlyItself) {
  auto txn = writer_->Acquire();
  ASSERT_TRUE(txn.ok()) << txn.error();
  ASSERT_FALSE(Insert(*txn, 1));
  auto failing = std::async(std::launch::async, [&] {
    return writer_->Do(db_.get(), nullptr, [](sqlutil::Txn* t) -> Error {
      KV_TRY(Insert(t, 2));
      return Insert(t, 1);  // a duplicate key
    });
  });
  UntilWaiting(1);
  const uint64_t ticket = writer_->Release();
  EXPECT_TRUE(failing.get());
  // The failed write's turn commits what the turn before it wrote.
  EXPECT_FALSE(writer_->Wait(ticket));
  EXPECT_TRUE(Has(1));
  EXPECT_FALSE(Has(2));
}

TEST_F(GroupCommitWriterTest, ASpoiltTransactionFailsEveryTurnInIt) {
  auto txn = writer_->Acquire();
  ASSERT_TRUE(txn.ok()) << txn.error();
  ASSERT_FALSE(Insert(*txn, 1));
  auto spoiling = std::async(std::launch::async, [&] {
    auto t = writer_->Acquire();
    if (!t.ok()) return;
    (void)Insert(*t, 2);
    writer_->Abort(NewError("the disk failed"));
  });
  UntilWaiting(1);
  const uint64_t ticket = writer_->Release();
  spoiling.get();
  // Not acknowledged, so not lost: the turn learns that its write is gone.
  Error err = writer_->Wait(ticket);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("the disk failed"), std::string::npos) << err;
  EXPECT_EQ(Rows(), 0);
  // The writer goes on.
  EXPECT_FALSE(writer_->Do(db_.get(), nullptr, [](sqlutil::Txn* t) { return Insert(t, 3); }));
  EXPECT_TRUE(Has(3));
}

// A commit that leaves the log past the idle threshold with no writer
// waiting hands the turn to a checkpoint: the next writer's turn follows it
// and starts the log again from its beginning, and the writer waits for a
// running checkpoint when it goes.
TEST_F(GroupCommitWriterTest, AnIdleCheckpointHoldsTheTurnAfterTheCommit) {
  ASSERT_TRUE(db_->Exec(kCtx, "CREATE TABLE b (v BLOB NOT NULL)").ok());
  // About one page in the log per row, in commits of 200 rows (within
  // SQLite's page cache, which a larger commit spills into the log before
  // its count): the last one takes the log past the idle threshold, short
  // of the bound at which a commit checkpoints in line.
  constexpr int kPastIdle = sqlutil::kSQLiteIdleCheckpointPages + 50;
  auto fill = [&](int rows) -> Error {
    for (int done = 0; done < rows;) {
      const int n = std::min(200, rows - done);
      KV_TRY(writer_->Do(db_.get(), nullptr, [&](sqlutil::Txn* t) -> Error {
        for (int i = 0; i < n; ++i) KV_TRY(t->Exec(kCtx, "INSERT INTO b (v) VALUES (zeroblob(3000))").error());
        return {};
      }));
      done += n;
    }
    return {};
  };
  ASSERT_FALSE(fill(kPastIdle));
  ASSERT_FALSE(fill(1));
  EXPECT_LT(db_->WalPending(), 10);
  ASSERT_FALSE(fill(kPastIdle));
  writer_.reset();
  EXPECT_EQ(db_->WalPending(), 0);
  int64_t n = -1;
  ASSERT_FALSE(db_->QueryRow(kCtx, "SELECT COUNT(*) FROM b").Scan(n));
  EXPECT_EQ(n, 2 * kPastIdle + 1);
}

class GroupsSideBySideTest : public StoreTest {};
KV_ENGINE_SUITE(GroupsSideBySideTest);

TEST_P(GroupsSideBySideTest, RoomsKeepTheirOrderAndAFailedWriteTakesNoNeighboursRows) {
  constexpr int kRooms = 4, kMessages = 15;
  std::vector<std::vector<hollowmere::Event>> chains(kRooms);
  for (int r = 0; r < kRooms; ++r) {
    const std::string room = "!r" + std::to_string(r) + ":test";
    chains[r].push_back(Create(room));
    for (int i = 0; i < kMessages; ++i) chains[r].push_back(Message(room, {chains[r].back()}, std::to_string(i)));
  }
  // Its client transaction is written, then its room version is found
  // unreadable: the write fails part-way, inside room 0's groups.
  hollowmere::Event broken = Create("!broken:test", {{"creator", "@alice:test"}, {"room_version", 6}});
  std::atomic<int> failures{0};
  std::vector<std::thread> rooms;
  for (int r = 0; r < kRooms; ++r) {
    rooms.emplace_back([&, r] {
      for (size_t i = 0; i < chains[r].size(); ++i) {
        Error err = db_->GroupEventWrites(kCtx, [&]() -> Error {
          KV_TRY(
              db_->StoreEvent(kCtx, chains[r][i], api::TransactionID{r, "t" + std::to_string(i)}, {}, false).error());
          if (r == 0 && i % 5 == 1) {
            if (!db_->StoreEvent(kCtx, broken, api::TransactionID{99, "b" + std::to_string(i)}, {}, false).ok()) {
              failures.fetch_add(1);
            }
          }
          return {};
        });
        EXPECT_FALSE(err) << err;
      }
    });
  }
  for (auto& t : rooms) t.join();
  EXPECT_EQ(failures.load(), 3);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roomserver_events"), kRooms * (kMessages + 1));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roomserver_transactions WHERE session_id = 99"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roomserver_transactions"), kRooms * (kMessages + 1));
  // Each room's events went in in the order its thread stored them.
  for (int r = 0; r < kRooms; ++r) {
    std::vector<std::string> ids;
    for (const auto& ev : chains[r]) ids.push_back(ev.EventID());
    auto nids = db_->EventNIDs(kCtx, ids);
    ASSERT_TRUE(nids.ok());
    ASSERT_EQ(nids->size(), ids.size());
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_LT(nids->at(ids[i - 1]), nids->at(ids[i])) << "room " << r;
  }
}

}  // namespace
}  // namespace korvalin::roomserver::storage::testing
