#pragma once
// The room server's SQLite writer: one writer at a time, in the writers'
// own threads, on one open transaction that is committed for several of
// them at once (group commit). Inputs of different rooms then run side by
// side: each takes its turn only for its writes (and the reads that must
// see them), and a commit that follows many turns writes the pages they
// share once.
//
// A turn ends with Release, which hands back a ticket; Wait returns once
// the commit covering that turn has run, with its outcome. The commit runs
// when a turn ends and no other writer waits for one, once the writers
// that waited when the transaction's first turn ended have had theirs, or
// after MaxTurnsPerCommit turns: a lone writer never waits for others, and
// none waits for writers that came after it. A commit that leaves the log
// past its idle threshold with no writer waiting hands the turn to an idle
// checkpoint after its waiters are released.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/errors.h"
#include "internal/sqlutil/sql.h"

namespace korvalin::roomserver::storage::shared {

class GroupCommitWriter final : public sqlutil::Writer {
 public:
  struct Options {
    // Turns after which the open transaction commits even with writers
    // waiting, so that none waits for its commit for long.
    size_t MaxTurnsPerCommit = 32;
  };

  GroupCommitWriter(sqlutil::Database* db, Options options);
  ~GroupCommitWriter() override;
  // Prepares the savepoint statements; before the first Do.
  Error Prepare();

  // db and txn: f(txn). db alone: f in a turn (a failed f undoes only
  // itself, as its own transaction would); returns once that has been
  // committed. Neither: f(nullptr) in a turn, after committing what is
  // open, so that its statements on the pool meet no open write.
  Error Do(sqlutil::Database* db, sqlutil::Txn* txn, const sqlutil::WriterFunc& f) override;

  // Waits for this thread's turn; the open transaction (begun if none is).
  // Where earlier turns' writes are in it, a savepoint marks where this
  // turn's begin, so that Undo can take them back alone.
  Result<sqlutil::Txn*> Acquire();
  // Ends the turn; the ticket of the commit that will cover it. May run
  // that commit itself.
  uint64_t Release();
  // Ends the turn with its writes taken back: the other turns of the open
  // transaction stay and commit as they would have.
  void Undo();
  // Until the commit of the ticket has run; its error.
  Error Wait(uint64_t ticket);
  // In a turn: the open transaction is spoilt (a failed write could not be
  // undone alone). Rolls it back and ends the turn; every turn it held
  // fails with why.
  void Abort(const Error& why);

  // Commits so far, and threads waiting for a turn (for tests).
  uint64_t Commits() const;
  size_t Waiting() const;
  // Whether a turn or a commit is under way, or a writer waits for one.
  bool Busy() const;

 private:
  // Runs the commit of the open transaction; lock is held on entry and on
  // return, released meanwhile.
  void commitLocked(std::unique_lock<std::mutex>& lock);
  // The same for a rollback, which ends the group with err.
  void rollbackLocked(std::unique_lock<std::mutex>& lock, const Error& err);
  // Ends the turn under way: commits, or hands over to the next writer.
  void endTurnLocked(std::unique_lock<std::mutex>& lock);
  void finishLocked(const Error& err);
  // After a commit, with the turn free and no writer waiting: hands the
  // turn to an idle checkpoint when one is due.
  void checkpointLocked();

  sqlutil::Database* db_;
  Options options_;
  sqlutil::Stmt savepoint_, release_, rollbackTo_;
  // Turns alone read and write it.
  sqlutil::Stmt tempStore_;
  // The turn under way began at the savepoint (Acquire); the turn's
  // holder alone reads and writes it.
  bool marked_ = false;

  mutable std::mutex mu_;
  std::condition_variable turnCv_;  // Acquire waits here
  std::condition_variable doneCv_;  // Wait waits here
  bool held_ = false;               // a turn is under way, a commit or a checkpoint
  bool checkpointing_ = false;      // an idle checkpoint holds the turn
  size_t waiting_ = 0;              // threads waiting in Acquire
  size_t turns_ = 0;                // turns on the open transaction
  // The writers that waited when the open transaction's first turn ended;
  // the commit follows their turns.
  std::optional<size_t> cohort_;
  uint64_t epoch_ = 0;  // the open transaction's ticket; commits done so far
  std::unique_ptr<sqlutil::Txn> txn_;
  // The failed commits among the latest ones, by ticket.
  std::deque<std::pair<uint64_t, Error>> failed_;
};

}  // namespace korvalin::roomserver::storage::shared
