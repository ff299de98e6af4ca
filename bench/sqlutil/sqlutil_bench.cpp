// One-row write transactions on SQLite with the store settings (WAL, busy
// time-out 5000 ms, synchronous NORMAL or FULL): through the SQL layer in
// the caller, through an ExclusiveWriter, and with the sqlite3 C API alone
// on the same pragmas and statements, so the layer's cost reads as a ratio.
// Argument 0: synchronous NORMAL (the default); 1: FULL.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "bench/benchdir.h"
#include "internal/sqlutil/sql.h"

namespace {

using namespace korvalin;
using namespace korvalin::sqlutil;

const char* SyncName(int64_t arg) { return arg == 1 ? "full" : "normal"; }

struct Fixture {
  bench::BenchDir dir{"sqlutil"};
  std::unique_ptr<Database> db;
  Stmt insert;

  explicit Fixture(int64_t sync) {
    sqlutil::DatabaseOptions o;
    o.ConnectionString = sqlutil::DataSource("file:" + dir.File("bench.db"));
    o.SQLiteSynchronous = SyncName(sync);
    db = std::move(Open(o).value());
    (void)db->Exec(Context::Background(), "CREATE TABLE w (k INTEGER NOT NULL, v TEXT NOT NULL)");
    insert = db->Prepare("INSERT INTO w (k, v) VALUES ($1, $2)").value();
  }
};

const std::string kValue(100, 'x');

void BM_DirectTransaction(benchmark::State& state) {
  Fixture f(state.range(0));
  int64_t k = 0;
  for (auto _ : state) {
    Error e = WithTransaction(f.db.get(), [&](Txn* txn) -> Error {
      return TxStmt(txn, f.insert).Exec(Context::Background(), ++k, kValue).error();
    });
    if (e) state.SkipWithError(e.Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectTransaction)->Arg(0)->Arg(1)->UseRealTime();

// The same transaction with the C API: one connection, the store's pragmas,
// BEGIN, INSERT and COMMIT prepared once.
void BM_RawSQLiteTransaction(benchmark::State& state) {
  bench::BenchDir dir("sqlutil-raw");
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dir.File("raw.db").c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    state.SkipWithError("open failed");
    return;
  }
  sqlite3_busy_timeout(db, 5000);
  std::string pragmas = std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=") + SyncName(state.range(0)) +
                        "; CREATE TABLE w (k INTEGER NOT NULL, v TEXT NOT NULL)";
  sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt *begin = nullptr, *insert = nullptr, *commit = nullptr;
  sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO w (k, v) VALUES (?1, ?2)", -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  int64_t k = 0;
  for (auto _ : state) {
    bool ok = sqlite3_step(begin) == SQLITE_DONE;
    sqlite3_reset(begin);
    sqlite3_bind_int64(insert, 1, ++k);
    sqlite3_bind_text64(insert, 2, kValue.data(), kValue.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    ok = sqlite3_step(insert) == SQLITE_DONE && ok;
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);
    ok = sqlite3_step(commit) == SQLITE_DONE && ok;
    sqlite3_reset(commit);
    if (!ok) state.SkipWithError(sqlite3_errmsg(db));
  }
  sqlite3_finalize(begin);
  sqlite3_finalize(insert);
  sqlite3_finalize(commit);
  sqlite3_close_v2(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSQLiteTransaction)->Arg(0)->Arg(1)->UseRealTime();

void BM_ExclusiveWriterTransaction(benchmark::State& state) {
  Fixture f(state.range(0));
  auto writer = NewExclusiveWriter();
  int64_t k = 0;
  for (auto _ : state) {
    Error e = writer->Do(f.db.get(), nullptr, [&](Txn* txn) -> Error {
      return TxStmt(txn, f.insert).Exec(Context::Background(), ++k, kValue).error();
    });
    if (e) state.SkipWithError(e.Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExclusiveWriterTransaction)->Arg(0)->Arg(1)->UseRealTime();

// The hand-over alone: a Do whose function touches no database.
void BM_ExclusiveWriterHandOver(benchmark::State& state) {
  auto writer = NewExclusiveWriter();
  for (auto _ : state) {
    Error e = writer->Do(nullptr, nullptr, [](Txn*) -> Error { return {}; });
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExclusiveWriterHandOver)->UseRealTime();

}  // namespace
