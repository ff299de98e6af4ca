#include "roomserver/storage/shared/group_commit.h"

namespace korvalin::roomserver::storage::shared {

namespace {
// Failed commits remembered for their waiters; a waiter wakes as soon as
// its commit has run, so only the latest few matter.
constexpr size_t kFailuresKept = 64;
}  // namespace

GroupCommitWriter::GroupCommitWriter(sqlutil::Database* db, Options options) : db_(db), options_(options) {
  if (options_.MaxTurnsPerCommit == 0) options_.MaxTurnsPerCommit = 1;
}

GroupCommitWriter::~GroupCommitWriter() {
  // Every turn ends in a commit or a hand-over to a writer that commits,
  // so nothing is left open here; should it be, it is kept.
  std::unique_lock<std::mutex> lock(mu_);
  doneCv_.wait(lock, [&] { return !checkpointing_; });
  if (txn_) (void)txn_->Commit();
}

Error GroupCommitWriter::Prepare() {
  KV_ASSIGN_OR_RETURN(savepoint_, db_->Prepare("SAVEPOINT roomserver_group_write"));
  KV_ASSIGN_OR_RETURN(release_, db_->Prepare("RELEASE roomserver_group_write"));
  KV_ASSIGN_OR_RETURN(rollbackTo_, db_->Prepare("ROLLBACK TO roomserver_group_write"));
  return {};
}

Result<sqlutil::Txn*> GroupCommitWriter::Acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  ++waiting_;
  turnCv_.wait(lock, [&] { return !held_; });
  --waiting_;
  held_ = true;
  marked_ = false;
  const Context bg = Context::Background();
  if (txn_) {
    sqlutil::Txn* open = txn_.get();
    const bool others = turns_ > 0;
    lock.unlock();
    // A turn that begins the transaction is taken back with it.
    if (others) {
      if (Error e = sqlutil::TxStmt(open, savepoint_).Exec(bg).error()) {
        Abort(e);
        return Errorf("marking the turn's writes: {}", e);
      }
      marked_ = true;
    }
    return open;
  }
  lock.unlock();
  // Not bound to a request: the group decides when the transaction ends.
  auto begun = db_->Begin(bg);
  lock.lock();
  if (!begun.ok()) {
    held_ = false;
    turnCv_.notify_one();
    return Errorf("sqlutil.WithTransaction.Begin: {}", begun.error());
  }
  txn_ = std::move(begun).value();
  sqlutil::Txn* open = txn_.get();
  lock.unlock();
  // The savepoints of later turns keep the pages they change in memory
  // then, not in a temporary file (a turn changes more pages than the
  // statement journal keeps in memory by default). Set before the first
  // write, which starts the file's write transaction; without it they
  // only cost more.
  // Prepared at the first turn, not with the others: the statement is
  // prepared on every connection it runs on, once.
  if (!tempStore_.valid()) {
    if (auto prepared = db_->Prepare("PRAGMA temp_store = MEMORY"); prepared.ok()) tempStore_ = *prepared;
  }
  if (tempStore_.valid()) (void)sqlutil::TxStmt(open, tempStore_).Exec(bg);
  return open;
}

uint64_t GroupCommitWriter::Release() {
  if (marked_) {
    marked_ = false;
    if (Error e = sqlutil::TxStmt(txn_.get(), release_).Exec(Context::Background()).error()) {
      const uint64_t ticket = Commits();
      Abort(Errorf("ending the turn's savepoint: {}", e));
      return ticket;
    }
  }
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t ticket = epoch_;
  endTurnLocked(lock);
  return ticket;
}

void GroupCommitWriter::endTurnLocked(std::unique_lock<std::mutex>& lock) {
  ++turns_;
  if (!cohort_) cohort_ = waiting_;
  if (waiting_ == 0 || turns_ > *cohort_ || turns_ >= options_.MaxTurnsPerCommit) {
    commitLocked(lock);
  } else {
    held_ = false;
    turnCv_.notify_one();
  }
}

void GroupCommitWriter::Undo() {
  if (marked_) {
    marked_ = false;
    const Context bg = Context::Background();
    Error e = sqlutil::TxStmt(txn_.get(), rollbackTo_).Exec(bg).error();
    if (!e) e = sqlutil::TxStmt(txn_.get(), release_).Exec(bg).error();
    if (e) {
      Abort(Errorf("taking back a turn's writes: {}", e));
      return;
    }
    // The turn wrote nothing: the others' writes commit as they would.
    std::unique_lock<std::mutex> lock(mu_);
    endTurnLocked(lock);
    return;
  }
  // The transaction holds this turn's writes alone.
  std::unique_lock<std::mutex> lock(mu_);
  rollbackLocked(lock, {});
}

void GroupCommitWriter::commitLocked(std::unique_lock<std::mutex>& lock) {
  std::unique_ptr<sqlutil::Txn> txn = std::move(txn_);
  lock.unlock();
  Error err;
  if (txn) err = txn->Commit();
  txn.reset();
  lock.lock();
  finishLocked(err);
  if (!err) checkpointLocked();
}

void GroupCommitWriter::checkpointLocked() {
  if (held_ || waiting_ > 0 || checkpointing_) return;
  held_ = true;
  checkpointing_ = true;
  const bool started = db_->StartIdleCheckpoint([this](const std::function<void()>& checkpoint) {
    checkpoint();
    std::lock_guard<std::mutex> g(mu_);
    held_ = false;
    checkpointing_ = false;
    turnCv_.notify_one();
    doneCv_.notify_all();
  });
  if (!started) {
    held_ = false;
    checkpointing_ = false;
  }
}

void GroupCommitWriter::finishLocked(const Error& err) {
  if (err) {
    failed_.emplace_back(epoch_, err);
    if (failed_.size() > kFailuresKept) failed_.pop_front();
  }
  ++epoch_;
  turns_ = 0;
  cohort_.reset();
  held_ = false;
  doneCv_.notify_all();
  turnCv_.notify_one();
}

Error GroupCommitWriter::Wait(uint64_t ticket) {
  std::unique_lock<std::mutex> lock(mu_);
  doneCv_.wait(lock, [&] { return epoch_ > ticket; });
  for (const auto& [t, err] : failed_) {
    if (t == ticket) return Errorf("committing the writes: {}", err);
  }
  return {};
}

void GroupCommitWriter::Abort(const Error& why) {
  std::unique_lock<std::mutex> lock(mu_);
  rollbackLocked(lock, why ? why : NewError("the writes were rolled back"));
}

void GroupCommitWriter::rollbackLocked(std::unique_lock<std::mutex>& lock, const Error& err) {
  std::unique_ptr<sqlutil::Txn> txn = std::move(txn_);
  lock.unlock();
  if (txn) (void)txn->Rollback();
  txn.reset();
  lock.lock();
  finishLocked(err);
}

uint64_t GroupCommitWriter::Commits() const {
  std::lock_guard<std::mutex> g(mu_);
  return epoch_;
}

size_t GroupCommitWriter::Waiting() const {
  std::lock_guard<std::mutex> g(mu_);
  return waiting_;
}

bool GroupCommitWriter::Busy() const {
  std::lock_guard<std::mutex> g(mu_);
  return held_ || waiting_ > 0;
}

Error GroupCommitWriter::Do(sqlutil::Database* db, sqlutil::Txn* txn, const sqlutil::WriterFunc& f) {
  if (db && txn) return f(txn);
  if (!db) {
    // The statements run on the pool: commit what is open first, and let
    // no turn begin until f is done.
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++waiting_;
      turnCv_.wait(lock, [&] { return !held_; });
      --waiting_;
      held_ = true;
      if (!txn_) break;
      commitLocked(lock);
    }
    lock.unlock();
    auto release = [&] {
      std::lock_guard<std::mutex> g(mu_);
      held_ = false;
      turnCv_.notify_one();
    };
    Error err;
    try {
      err = f(nullptr);
    } catch (...) {
      release();
      throw;
    }
    release();
    return err;
  }
  if (!savepoint_.valid()) return NewError("GroupCommitWriter: not prepared");
  KV_ASSIGN_OR_RETURN(sqlutil::Txn * open, Acquire());
  Error err;
  try {
    err = f(open);
  } catch (...) {
    Undo();
    throw;
  }
  if (err) {
    Undo();
    return err;
  }
  return Wait(Release());
}

}  // namespace korvalin::roomserver::storage::shared
