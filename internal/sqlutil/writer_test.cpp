#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/sqlutil/driver.h"
#include "internal/sqlutil/fixture_test.h"
#include "internal/sqlutil/sql.h"

namespace korvalin::sqlutil {
namespace {

using testing::EngineTest;

const Context kCtx = Context::Background();

TEST(ExclusiveWriterTest, ZeroValueIsNotInitialised) {
  ExclusiveWriter w;
  bool ran = false;
  Error e = w.Do(nullptr, nullptr, [&](Txn*) -> Error {
    ran = true;
    return {};
  });
  EXPECT_EQ(e.Message(), "not initialised");
  EXPECT_FALSE(ran);
}

TEST(DummyWriterTest, RunsInTheCaller) {
  DummyWriter w;
  std::thread::id seen;
  Txn* got = reinterpret_cast<Txn*>(1);
  EXPECT_FALSE(w.Do(nullptr, nullptr, [&](Txn* t) -> Error {
    seen = std::this_thread::get_id();
    got = t;
    return {};
  }));
  EXPECT_EQ(seen, std::this_thread::get_id());
  EXPECT_EQ(got, nullptr);
}

class WriterTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    MustExec("CREATE TABLE w (k BIGINT NOT NULL)");
    auto ins = db_->Prepare("INSERT INTO w (k) VALUES ($1)");
    ASSERT_TRUE(ins.ok()) << ins.error();
    insert_ = *ins;
  }
  // Both writers on both engines: the contract is the same.
  std::vector<std::shared_ptr<Writer>> Writers() { return {NewExclusiveWriter(), std::make_shared<DummyWriter>()}; }
  Stmt insert_;
};

TEST_P(WriterTest, ContractAndFailures) {
  for (auto& w : Writers()) {
    MustExec("DELETE FROM w");
    // f fails: its writes are rolled back and its own error comes back.
    const Error mine = NewError("f failed");
    Error e = w->Do(db_.get(), nullptr, [&](Txn* txn) -> Error {
      EXPECT_NE(txn, nullptr);
      KV_TRY(TxStmt(txn, insert_).Exec(kCtx, 1).error());
      return mine;
    });
    EXPECT_TRUE(e == mine) << e;
    EXPECT_EQ(Count("w"), 0);

    // Success commits.
    EXPECT_FALSE(
        w->Do(db_.get(), nullptr, [&](Txn* txn) -> Error { return TxStmt(txn, insert_).Exec(kCtx, 2).error(); }));
    EXPECT_EQ(Count("w"), 1);

    // A given transaction is passed through and left to its owner.
    auto txn = db_->Begin(kCtx);
    ASSERT_TRUE(txn.ok());
    EXPECT_FALSE(w->Do(db_.get(), txn->get(), [&](Txn* t) -> Error {
      EXPECT_EQ(t, txn->get());
      return TxStmt(t, insert_).Exec(kCtx, 3).error();
    }));
    EXPECT_FALSE((*txn)->Done());
    ASSERT_FALSE((*txn)->Rollback());
    EXPECT_EQ(Count("w"), 1);

    // No pool: no transaction, statements on the pool.
    EXPECT_FALSE(w->Do(nullptr, nullptr, [&](Txn* t) -> Error {
      EXPECT_EQ(t, nullptr);
      return insert_.Exec(kCtx, 4).error();
    }));
    EXPECT_EQ(Count("w"), 2);

    // An exception in f rolls back and reaches the caller.
    EXPECT_THROW((void)w->Do(db_.get(), nullptr,
                             [&](Txn* txn) -> Error {
                               (void)TxStmt(txn, insert_).Exec(kCtx, 5);
                               throw std::runtime_error("boom");
                             }),
                 std::runtime_error);
    EXPECT_EQ(Count("w"), 2);
  }
}

// f succeeds but COMMIT fails (a deferred foreign key that is violated):
// Do returns the commit's error.
TEST_P(WriterTest, CommitFailureIsReturned) {
  MustExec("CREATE TABLE parent (id BIGINT PRIMARY KEY)");
  MustExec("CREATE TABLE child (pid BIGINT REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
  if (!pg()) {
    // Foreign keys are a per-connection switch on SQLite: one connection.
    db_->SetMaxOpenConns(1);
    MustExec("PRAGMA foreign_keys = ON");
  }
  for (auto& w : Writers()) {
    Error e = w->Do(db_.get(), nullptr, [&](Txn* txn) -> Error {
      return txn->Exec(kCtx, "INSERT INTO child (pid) VALUES ($1)", 42).error();
    });
    ASSERT_TRUE(e);
    EXPECT_NE(e.Message().find(pg() ? "foreign key" : "FOREIGN KEY"), std::string::npos) << e;
    EXPECT_EQ(Count("child"), 0);
  }
  if (pg()) {
    // A statement failure inside f that f ignores: COMMIT must not pass.
    DummyWriter w;
    Error e = w.Do(db_.get(), nullptr, [&](Txn* txn) -> Error {
      (void)TxStmt(txn, insert_).Exec(kCtx, 1);
      (void)txn->Exec(kCtx, "INSERT INTO nope VALUES ($1)", 1);
      return {};
    });
    EXPECT_TRUE(e);
    EXPECT_EQ(Count("w"), 0);
  }
  // The connection whose commit failed was left clean: it serves the next
  // transactions, which begin and commit as usual.
  for (auto& w : Writers()) {
    EXPECT_FALSE(
        w->Do(db_.get(), nullptr, [&](Txn* txn) -> Error { return TxStmt(txn, insert_).Exec(kCtx, 1).error(); }));
  }
  EXPECT_EQ(Count("w"), 2);
}

// Many tasks writing through one ExclusiveWriter: their functions never
// overlap, every write lands and each caller gets its own result.
TEST_P(WriterTest, ExclusiveWriterStress) {
  auto w = NewExclusiveWriter();
  constexpr int kTasks = 16;
  constexpr int kEach = 40;
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::atomic<int> wrong_result{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kTasks; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int64_t key = t * 1000 + i;
        const Error mine = NewError("mine");
        const bool fail = (i % 5) == 4;
        Error e = w->Do(db_.get(), nullptr, [&](Txn* txn) -> Error {
          int now = inside.fetch_add(1) + 1;
          int prev = max_inside.load();
          while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {
          }
          Error r = TxStmt(txn, insert_).Exec(kCtx, key).error();
          std::this_thread::yield();
          inside.fetch_sub(1);
          if (r) return r;
          return fail ? mine : Error();
        });
        if (fail ? !(e == mine) : static_cast<bool>(e)) wrong_result.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(max_inside.load(), 1);
  EXPECT_EQ(wrong_result.load(), 0);
  // One in five rolled back; every other write is there, exactly once.
  EXPECT_EQ(Count("w"), kTasks * kEach * 4 / 5);
  int64_t distinct = 0;
  ASSERT_FALSE(db_->QueryRow(kCtx, "SELECT COUNT(DISTINCT k) FROM w").Scan(distinct));
  EXPECT_EQ(distinct, kTasks * kEach * 4 / 5);
}

// Readers are not funnelled: a read runs on another connection while the
// writer's transaction is open.
TEST_P(WriterTest, ReadsBesideAnOpenWrite) {
  auto w = NewWriterFor(db_.get());
  EXPECT_FALSE(w->Do(db_.get(), nullptr, [&](Txn* txn) -> Error {
    KV_TRY(TxStmt(txn, insert_).Exec(kCtx, 1).error());
    int64_t n = -1;
    KV_TRY(db_->QueryRow(kCtx, "SELECT COUNT(*) FROM w").Scan(n));
    EXPECT_EQ(n, 0);  // not yet committed
    return {};
  }));
  EXPECT_EQ(Count("w"), 1);
}

// A write that reads first, while another connection takes the write lock
// for a moment between its read and its write (as a reader of the file does
// when it finds the log's index mid-update). Had the transaction begun
// deferred, the lock would be free to take after the read, and the write
// would then fail at once with "database is locked" instead of waiting.
TEST_P(WriterTest, ReadThenWriteHoldsTheLockFromItsStart) {
  if (pg()) GTEST_SKIP() << "SQLite's file lock";
  auto file = ParseFileURI(dsn_);
  ASSERT_TRUE(file.ok()) << file.error();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file->c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  for (auto& w : Writers()) {
    std::promise<void> read, tried;
    std::shared_future<void> triedDone = tried.get_future().share();
    std::future<Error> done = std::async(std::launch::async, [&] {
      return w->Do(db_.get(), nullptr, [&](Txn* txn) -> Error {
        int64_t n = 0;
        KV_TRY(txn->QueryRowArgs(kCtx, "SELECT COUNT(*) FROM w", {}).Scan(n));
        read.set_value();
        triedDone.wait();
        return TxStmt(txn, insert_).Exec(kCtx, n + 1).error();
      });
    });
    read.get_future().wait();
    // No busy time-out on this connection: it only asks.
    const int rc = sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    EXPECT_EQ(rc, SQLITE_BUSY) << "another connection took the write lock inside a write transaction";
    tried.set_value();
    Error e = done.get();
    EXPECT_FALSE(e) << e;
    if (rc == SQLITE_OK) sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  sqlite3_close_v2(other);
  EXPECT_EQ(Count("w"), 2);
}

KV_ENGINE_SUITE(WriterTest);

// The write-ahead log's checkpoints (SQLite's alone).
class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Open(testing::OptionsFor("file:" + dir_.File("c.db")));
    ASSERT_TRUE(db.ok()) << db.error();
    db_ = std::move(db).value();
    ASSERT_TRUE(db_->Exec(kCtx, "CREATE TABLE b (v BLOB NOT NULL)").ok());
  }
  // About `pages` pages in the log (a row fills most of one), in commits
  // of at most kRowsPerCommit rows.
  Error Fill(Writer& w, int pages) {
    for (int done = 0; done < pages;) {
      const int n = std::min(kRowsPerCommit, pages - done);
      KV_TRY(w.Do(db_.get(), nullptr, [&](Txn* txn) -> Error {
        for (int i = 0; i < n; ++i) KV_TRY(txn->Exec(kCtx, "INSERT INTO b (v) VALUES (zeroblob(3000))").error());
        return {};
      }));
      done += n;
    }
    return {};
  }
  // Within SQLite's page cache (2 MB): a commit larger than it writes pages
  // into the log before it commits, and the count the commit reports leaves
  // those out.
  static constexpr int kRowsPerCommit = 200;
  int64_t Rows() {
    int64_t n = -1;
    EXPECT_FALSE(db_->QueryRow(kCtx, "SELECT COUNT(*) FROM b").Scan(n));
    return n;
  }

  korvalin::testing::TempDir dir_;
  std::unique_ptr<Database> db_;
  DummyWriter plain_;  // starts no checkpoint of its own
};

// A small write after a full checkpoint starts the log again from its
// beginning (its frame count is its own pages, not the log's old ones).
constexpr int kFreshLog = 10;
// One commit's pages past the idle threshold, short of the in-line bound.
constexpr int kPastIdle = kSQLiteIdleCheckpointPages + 50;
static_assert(kPastIdle + kFreshLog < kSQLiteWalCheckpointPages);

TEST_F(CheckpointTest, AnIdleCheckpointCopiesTheLogAndTheNextWriteStartsItAgain) {
  ASSERT_FALSE(Fill(plain_, kPastIdle));
  const int before = db_->WalPending();
  ASSERT_GE(before, kSQLiteIdleCheckpointPages);
  ASSERT_LT(before, kSQLiteWalCheckpointPages);
  std::promise<void> done;
  ASSERT_TRUE(db_->StartIdleCheckpoint([&] { done.set_value(); }));
  // One at a time per pool; or, once it is done, nothing left to copy.
  EXPECT_FALSE(db_->StartIdleCheckpoint({}));
  done.get_future().wait();
  EXPECT_EQ(db_->WalPending(), 0);
  // Nothing left: none starts.
  EXPECT_FALSE(db_->StartIdleCheckpoint({}));
  ASSERT_FALSE(Fill(plain_, 1));
  EXPECT_LT(db_->WalPending(), kFreshLog);
  EXPECT_EQ(Rows(), kPastIdle + 1);
}

// SQLite's own bound stays: the commit that takes the log past it copies
// the log before it returns, and the next one starts it again, so the file
// never holds much more than the bound however much is written.
TEST_F(CheckpointTest, ACommitPastTheBoundCheckpointsBeforeItReturns) {
  const auto wal = dir_.File("c.db-wal");
  constexpr std::uintmax_t kFrame = kDefaultSQLitePageSize + 24;
  constexpr std::uintmax_t kMost = 32 + (kSQLiteWalCheckpointPages + kRowsPerCommit + kFreshLog) * kFrame;
  for (int chunk = 0; chunk < 20; ++chunk) {
    ASSERT_FALSE(Fill(plain_, kRowsPerCommit));
    EXPECT_LT(db_->WalPending(), kSQLiteWalCheckpointPages) << "commit " << chunk;
    EXPECT_LE(std::filesystem::file_size(wal), kMost) << "commit " << chunk;
  }
  EXPECT_EQ(Rows(), 20 * kRowsPerCommit);
}

// The writers checkpoint on their own once a write leaves the log past the
// idle threshold and nothing waits. A write while one runs neither waits for
// it nor opens another connection of the pool.
TEST_F(CheckpointTest, WritersCheckpointInTheirIdleMoments) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Writer>()> make;
  };
  testing::HeldCheckpoint held(*db_);
  held.Let();
  int64_t rows = 0;
  for (const Case& c : std::vector<Case>{{"serial", [] { return std::make_shared<SerialWriter>(); }},
                                         {"exclusive", [] { return NewExclusiveWriter(); }}}) {
    SCOPED_TRACE(c.name);
    // Each case from an empty log.
    ASSERT_TRUE(db_->Exec(kCtx, "PRAGMA wal_checkpoint(TRUNCATE)").ok());
    std::shared_ptr<Writer> w = c.make();
    // The commit that takes the log past the threshold starts one; with no
    // write beside it, it copies the log whole and the next write starts
    // the log again.
    ASSERT_FALSE(Fill(*w, kPastIdle));
    rows += kPastIdle;
    while (db_->WalPending() >= kSQLiteIdleCheckpointPages) std::this_thread::yield();
    ASSERT_FALSE(Fill(*w, 1));
    ++rows;
    EXPECT_LT(db_->WalPending(), kFreshLog);
    // The next one is held running while writes go on.
    held.Hold();
    ASSERT_FALSE(Fill(*w, kPastIdle));
    rows += kPastIdle;
    held.UntilRunning();
    const int64_t made = db_->ConnectionsMade();
    ASSERT_FALSE(Fill(*w, 1));
    ASSERT_FALSE(Fill(*w, 1));
    rows += 2;
    EXPECT_EQ(db_->ConnectionsMade(), made);
    held.Let();
    w.reset();
    EXPECT_EQ(Rows(), rows);
  }
}

// The files of the database open in this process.
int OpenFilesIn(const std::string& dir) {
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind(dir + "/", 0) == 0) ++n;
  }
  return n;
}

// Closing waits for a running checkpoint, which opens nothing more once the
// pool is closed; gone, the pool leaves no file open.
TEST_F(CheckpointTest, ClosingWaitsForARunningCheckpoint) {
  ASSERT_FALSE(Fill(plain_, kPastIdle));
  std::shared_ptr<detail::PoolImpl> pool = db_->impl();
  // Running, then held until the close has begun.
  std::promise<void> running;
  pool->before_checkpoint = [p = pool.get(), &running] {
    running.set_value();
    for (;;) {
      {
        std::lock_guard<std::mutex> g(p->mu);
        if (p->closed) return;
      }
      std::this_thread::yield();
    }
  };
  ASSERT_TRUE(db_->StartIdleCheckpoint({}));
  running.get_future().wait();
  db_.reset();
  EXPECT_FALSE(pool->wal.claimed.load());
  EXPECT_EQ(pool->wal.pending.load(), 0);
  EXPECT_EQ(OpenFilesIn(dir_.path()), 0);
  // A checkpoint claimed after the close opens nothing.
  pool->wal.pending.store(kPastIdle);
  ASSERT_TRUE(detail::ClaimCheckpoint(*pool));
  detail::RunClaimedCheckpoint(*pool);
  EXPECT_EQ(OpenFilesIn(dir_.path()), 0);
}

}  // namespace
}  // namespace korvalin::sqlutil
