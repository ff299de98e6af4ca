// Message-log throughput on SQLite (1 KB values), beside raw sqlite3 inserts
// and reads of the same rows with the same settings (WAL, busy time-out
// 5000 ms, the log's own schema): the ratio is what the log costs.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tolvane/storage/storage.h"

namespace {

using namespace korvalin;

// Shared by both sides of the comparison, so the broker and the raw store write the same 1024
// bytes per row. RawStore binds a pointer into it without a copy, so it must stay unchanged while
// inserts run.
const std::string kValue(1024, 'x');
constexpr const char* kTopic = "KorvalinOutputRoomEvent";

// Returns a path with no database behind it. The directory is made once per process. The benchmark
// library may call a benchmark function several times while it settles on an iteration count, so
// removing the old file keeps rows of one call out of the next.
std::string TempFile(const std::string& name) {
  static std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvane-bench-XXXXXX").string();
    return std::string(mkdtemp(tmpl.data()));
  }();
  std::filesystem::remove(dir + "/" + name);
  // SQLite finds the WAL and shared-memory files by the database's name, so they have to go
  // together with it.
  std::filesystem::remove(dir + "/" + name + "-wal");
  std::filesystem::remove(dir + "/" + name + "-shm");
  return dir + "/" + name;
}

std::shared_ptr<tolvane::Tolvane> NewBroker(const std::string& file) {
  auto db = tolvane::storage::NewDatabase("file:" + file);
  if (!db.ok()) std::abort();
  auto t = tolvane::Tolvane::New(*db);
  if (!t.ok()) std::abort();
  return *t;
}

std::vector<consumers::ProducerRecord> Records(int n) {
  std::vector<consumers::ProducerRecord> recs(n);
  for (auto& r : recs) {
    r.Topic = kTopic;
    r.Key = consumers::Bytes("!room:bench");
    r.Value = consumers::Bytes(kValue);
  }
  return recs;
}

void BM_TolvanePublish(benchmark::State& state) {
  auto broker = NewBroker(TempFile("publish.db"));
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto recs = Records(batch);
    // A true result from SendMessages means failure.
    if (broker->SendMessages(recs)) state.SkipWithError("send failed");
  }
  // Items are records, not batches: 10 iterations at batch 100 report 1000 items, which makes the
  // two Args comparable per record.
  state.SetItemsProcessed(state.iterations() * batch);
}
// Wall-clock time, because CPU time would leave out the waits for disk.
BENCHMARK(BM_TolvanePublish)->Arg(1)->Arg(100)->UseRealTime();

// Several threads publish one record at a time to one topic, as the room
// server's inputs of several rooms do: the sends that queue behind a store
// go to the next one together.
void BM_TolvanePublishFromThreads(benchmark::State& state) {
  static std::shared_ptr<tolvane::Tolvane> broker;
  // Thread 0 alone sets the shared pointer. The library holds every thread at the start of the
  // loop until all have arrived, so the others must not touch broker before that point.
  if (state.thread_index() == 0) broker = NewBroker(TempFile("threads.db"));
  for (auto _ : state) {
    auto recs = Records(1);
    if (broker->SendMessages(recs)) state.SkipWithError("send failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TolvanePublishFromThreads)->Threads(1)->Threads(10)->UseRealTime();

// The same rows straight into the same table through sqlite3, one
// transaction per batch.
class RawStore {
 public:
  explicit RawStore(const std::string& file) {
    sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    Exec("PRAGMA journal_mode=WAL");
    // The UNIQUE constraint also creates the index that serves the range select and that every
    // insert has to update. A BLOB column converts nothing, so the bound integer offsets stay
    // integers and compare as numbers.
    Exec(
        "CREATE TABLE IF NOT EXISTS tolvane_messages (topic_nid INTEGER NOT NULL, message_offset BLOB NOT NULL, "
        "message_key BLOB, message_value BLOB NOT NULL, message_timestamp_ns INTEGER NOT NULL, "
        "UNIQUE (topic_nid, message_offset))");
    // Preparing fails if the table doesn't exist, so this follows the CREATE. SQLite numbers $
    // parameters by first appearance, which here matches the bind indexes 1 to 5.
    sqlite3_prepare_v2(db_,
                       "INSERT INTO tolvane_messages (topic_nid, message_offset, message_key, message_value, "
                       "message_timestamp_ns) VALUES ($1, $2, $3, $4, $5)",
                       -1, &insert_, nullptr);
    sqlite3_prepare_v2(db_,
                       "SELECT message_offset, message_key, message_value, message_timestamp_ns FROM "
                       "tolvane_messages WHERE topic_nid = $1 AND $2 <= message_offset AND message_offset < $3 "
                       "ORDER BY message_offset ASC",
                       -1, &select_, nullptr);
  }
  ~RawStore() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(select_);
    sqlite3_close_v2(db_);
  }
  void Exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  // The explicit transaction gives one commit per batch; without it each row would commit by
  // itself.
  bool Insert(int n) {
    Exec("BEGIN");
    for (int i = 0; i < n; ++i) {
      sqlite3_bind_int64(insert_, 1, 1);
      // The counter carries on across calls, so later batches don't collide with the UNIQUE
      // constraint.
      sqlite3_bind_int64(insert_, 2, next_++);
      sqlite3_bind_blob(insert_, 3, "!room:bench", 11, SQLITE_STATIC);
      sqlite3_bind_blob(insert_, 4, kValue.data(), static_cast<int>(kValue.size()), SQLITE_STATIC);
      sqlite3_bind_int64(insert_, 5, 1700000000000000000LL + next_);
      if (sqlite3_step(insert_) != SQLITE_DONE) return false;
      // A stepped statement refuses new bindings until it is reset.
      sqlite3_reset(insert_);
    }
    Exec("COMMIT");
    return true;
  }
  // Reads [0, n) in passes of 1024, copying each row out as the log does.
  int64_t ReadAll(int64_t n) {
    int64_t rows = 0;
    for (int64_t from = 0; from < n; from += 1024) {
      sqlite3_bind_int64(select_, 1, 1);
      sqlite3_bind_int64(select_, 2, from);
      // Cuts the last pass short: with n = 20000 the twentieth pass starts at 19456 and reads 544
      // rows.
      sqlite3_bind_int64(select_, 3, std::min(n, from + 1024));
      while (sqlite3_step(select_) == SQLITE_ROW) {
        // Column pointers hold only until the next step, hence the copies.
        std::string key(static_cast<const char*>(sqlite3_column_blob(select_, 1)), sqlite3_column_bytes(select_, 1));
        std::string value(static_cast<const char*>(sqlite3_column_blob(select_, 2)), sqlite3_column_bytes(select_, 2));
        benchmark::DoNotOptimize(sqlite3_column_int64(select_, 0) + sqlite3_column_int64(select_, 3));
        benchmark::DoNotOptimize(value.data());
        ++rows;
      }
      sqlite3_reset(select_);
    }
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  // Starts at 0 and grows by one per row, so N inserted rows fill [0, N), the range ReadAll
  // expects.
  int64_t next_ = 0;
};

void BM_RawSQLiteInsert(benchmark::State& state) {
  RawStore raw(TempFile("raw-insert.db"));
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (!raw.Insert(batch)) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_RawSQLiteInsert)->Arg(1)->Arg(100)->UseRealTime();

// Keep this a multiple of 1000. Both setups store kStored / 1000 batches of 1000, so 20500 would
// store only 20000 rows and the readers would count on 500 that don't exist.
constexpr int kStored = 20000;

// A new consumer from the oldest offset reads every stored record: the
// catch-up path (store reads of 1024, then the consumer's queue).
void BM_TolvaneConsumeFromStore(benchmark::State& state) {
  // Filled on the first call and reused by later ones, so loading stays out of the timed loop and
  // TempFile doesn't remove the file again.
  static auto broker = [] {
    auto b = NewBroker(TempFile("consume.db"));
    for (int i = 0; i < kStored / 1000; ++i) {
      auto recs = Records(1000);
      if (b->SendMessages(recs)) std::abort();
    }
    return b;
  }();
  for (auto _ : state) {
    // A new consumer per iteration starts again at the oldest record; its creation and teardown
    // are part of the measured time.
    auto c = broker->ConsumePartition(kTopic, 0, consumers::OldestOffset);
    for (int i = 0; i < kStored; ++i) {
      auto r = (*c)->Messages().Recv();
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * kStored);
}
BENCHMARK(BM_TolvaneConsumeFromStore)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawSQLiteSelect(benchmark::State& state) {
  static RawStore* raw = [] {
    auto* r = new RawStore(TempFile("raw-select.db"));
    for (int i = 0; i < kStored / 1000; ++i) r->Insert(1000);
    return r;
  }();
  for (auto _ : state) {
    // The row count proves that each iteration read the full set.
    if (raw->ReadAll(kStored) != kStored) state.SkipWithError("short read");
  }
  state.SetItemsProcessed(state.iterations() * kStored);
}
BENCHMARK(BM_RawSQLiteSelect)->UseRealTime()->Unit(benchmark::kMillisecond);

// Publish and live delivery to one consumer that keeps up.
void BM_TolvanePublishAndConsumeLive(benchmark::State& state) {
  auto broker = NewBroker(TempFile("live.db"));
  // Subscribed before the first send, since a consumer starting at the newest offset isn't given
  // earlier records.
  auto c = broker->ConsumePartition(kTopic, 0, consumers::NewestOffset);
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto recs = Records(batch);
    if (broker->SendMessages(recs)) state.SkipWithError("send failed");
    // Takes exactly as many records as were just sent, so no backlog carries over into the next
    // iteration.
    for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize((*c)->Messages().Recv());
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_TolvanePublishAndConsumeLive)->Arg(1)->Arg(100)->UseRealTime();

}  // namespace
