// ExclusiveWriter overhead per write transaction, beside the same
// transaction run directly, on SQLite with the store settings (WAL, busy
// time-out 5000 ms).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/sqlutil/sql.h"

namespace {

using namespace korvalin;
using namespace korvalin::sqlutil;

struct Fixture {
  std::string dir;
  std::unique_ptr<Database> db;
  Stmt insert;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvalin-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    config::DatabaseOptions o;
    o.ConnectionString = config::DataSource("file:" + dir + "/bench.db");
    db = std::move(Open(o).value());
    (void)db->Exec(Context::Background(), "CREATE TABLE w (k INTEGER NOT NULL, v TEXT NOT NULL)");
    insert = db->Prepare("INSERT INTO w (k, v) VALUES ($1, $2)").value();
  }
  ~Fixture() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

const std::string kValue(100, 'x');

void BM_DirectTransaction(benchmark::State& state) {
  Fixture f;
  int64_t k = 0;
  for (auto _ : state) {
    Error e = WithTransaction(f.db.get(), [&](Txn* txn) -> Error {
      return TxStmt(txn, f.insert).Exec(Context::Background(), ++k, kValue).error();
    });
    if (e) state.SkipWithError(e.Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectTransaction)->UseRealTime();

void BM_ExclusiveWriterTransaction(benchmark::State& state) {
  Fixture f;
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
BENCHMARK(BM_ExclusiveWriterTransaction)->UseRealTime();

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
