#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "internal/sqlutil/driver.h"
#include "internal/sqlutil/sql.h"
#include "internal/task.h"

namespace korvalin::sqlutil {

namespace {
const Error& ErrNotInitialised = *new Error(NewError("not initialised"));

// The writers' common contract.
Error Apply(Database* db, Txn* txn, const WriterFunc& f) {
  if (db && txn) return f(txn);
  if (db) return WithTransaction(db, f);
  return f(nullptr);
}
}  // namespace

Error DummyWriter::Do(Database* db, Txn* txn, const WriterFunc& f) { return Apply(db, txn, f); }

struct SerialWriter::State {
  std::mutex mu;  // the writers' turn
  std::atomic<int> waiting{0};
  std::mutex checkpointMu;
  std::condition_variable checkpointDone;
  bool checkpointing = false;
};

SerialWriter::SerialWriter() : state_(std::make_shared<State>()) {}

SerialWriter::~SerialWriter() {
  std::unique_lock<std::mutex> lock(state_->checkpointMu);
  state_->checkpointDone.wait(lock, [&] { return !state_->checkpointing; });
}

Error SerialWriter::Do(Database* db, Txn* txn, const WriterFunc& f) {
  std::shared_ptr<State> s = state_;
  s->waiting.fetch_add(1);
  std::unique_lock<std::mutex> turn(s->mu);
  s->waiting.fetch_sub(1);
  Error err = Apply(db, txn, f);
  // Only a write that committed here knows its pool; one on the caller's
  // transaction commits later.
  if (db && !txn && s->waiting.load() == 0) {
    std::lock_guard<std::mutex> g(s->checkpointMu);
    if (!s->checkpointing) {
      s->checkpointing = true;
      const bool started = db->StartIdleCheckpoint([s] {
        std::lock_guard<std::mutex> g(s->checkpointMu);
        s->checkpointing = false;
        s->checkpointDone.notify_all();
      });
      if (!started) s->checkpointing = false;
    }
  }
  return err;
}

// One queued write (transactionWriterTask).
struct WriterItem {
  Database* db = nullptr;
  Txn* txn = nullptr;
  const WriterFunc* f = nullptr;
  // The reply: room for exactly one result. The caller waits on its own
  // condition, so a finished write wakes only its caller.
  std::condition_variable replied;
  bool done = false;
  Error result;
  std::exception_ptr thrown;
};

struct ExclusiveWriter::State {
  std::atomic<bool> running{false};
  std::mutex mu;
  std::condition_variable work;  // the writer task waits here
  std::deque<WriterItem*> todo;  // hand-over order
  bool closed = false;
};

namespace {
void WriterTask(std::shared_ptr<ExclusiveWriter::State> s) {
  bool expected = false;
  if (!s->running.compare_exchange_strong(expected, true)) return;
  const bool trace = TracingEnabled();
  const int64_t me = CurrentTaskID();
  if (trace) detail::RegisterWriterTask(me);
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    s->work.wait(lock, [&] { return s->closed || !s->todo.empty(); });
    if (s->todo.empty()) break;  // closed and drained
    WriterItem* item = s->todo.front();
    s->todo.pop_front();
    lock.unlock();
    Error result;
    std::exception_ptr thrown;
    try {
      result = Apply(item->db, item->txn, *item->f);
    } catch (...) {
      thrown = std::current_exception();
    }
    // Kept past the reply, after which the caller may close the database.
    std::shared_ptr<detail::PoolImpl> pool;
    if (item->db && !item->txn) pool = item->db->impl();
    lock.lock();
    item->result = std::move(result);
    item->thrown = thrown;
    item->done = true;
    // Under the lock: the caller frees the item as soon as it sees done.
    item->replied.notify_one();
    // Nothing waits: the log is checkpointed beside the next writes if it
    // is due.
    if (pool && s->todo.empty()) detail::StartIdleCheckpoint(pool, {});
  }
  if (trace) detail::UnregisterWriterTask(me);
  s->running.store(false);
}
}  // namespace

ExclusiveWriter::~ExclusiveWriter() {
  if (!todo_) return;
  std::lock_guard<std::mutex> g(todo_->mu);
  todo_->closed = true;
  todo_->work.notify_all();
}

Error ExclusiveWriter::Do(Database* db, Txn* txn, const WriterFunc& f) {
  if (!todo_) return ErrNotInitialised;
  if (!todo_->running.load()) {
    std::shared_ptr<State> s = todo_;
    Go("sqlutil.ExclusiveWriter", [s] { WriterTask(s); });
  }
  WriterItem item;
  item.db = db;
  item.txn = txn;
  item.f = &f;
  {
    std::unique_lock<std::mutex> lock(todo_->mu);
    todo_->todo.push_back(&item);
    todo_->work.notify_one();
    item.replied.wait(lock, [&] { return item.done; });
  }
  if (item.thrown) std::rethrow_exception(item.thrown);
  return item.result;
}

std::shared_ptr<Writer> NewExclusiveWriter() {
  auto w = std::make_shared<ExclusiveWriter>();
  w->todo_ = std::make_shared<ExclusiveWriter::State>();
  return w;
}

std::shared_ptr<Writer> NewWriterFor(const Database* db) {
  if (db->IsSQLite()) return NewExclusiveWriter();
  return std::make_shared<DummyWriter>();
}

}  // namespace korvalin::sqlutil
