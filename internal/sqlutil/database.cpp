// Prepared statements, transactions and the database handle.

#include <mutex>

#include "internal/sqlutil/driver.h"
#include "internal/sqlutil/sql.h"
#include "internal/task.h"

namespace korvalin::sqlutil {

// ---------------------------------------------------------------------------
// Stmt

namespace {
// Takes the first row and drops the rest. No row at all gives ErrNoRows, but only after Err()
// shows that the read itself did not fail.
Row RowFrom(Result<Rows> r) {
  if (!r.ok()) return Row({}, 0, r.error());
  Rows rows = std::move(r).value();
  if (!rows.Next()) {
    if (Error e = rows.Err()) return Row({}, 0, e);
    return Row({}, 0, ErrNoRows);
  }
  return rows.Current();
}

Error TxnUsable(Txn* txn) {
  if (txn->Done()) return ErrTxDone;
  return {};
}

// Runs run(conn) on txn's connection, or, without a transaction, on one
// leased from pool for the call.
template <class F>
auto OnConn(Context ctx, detail::PoolImpl* pool, Txn* txn, F&& run) -> decltype(run(nullptr)) {
  if (txn) {
    KV_TRY(TxnUsable(txn));
    if (ctx.Done()) return ctx.Err();
    return run(txn->impl()->conn.get());
  }
  // The lease ends when this returns while the result lives on, so run must not hand back anything
  // that still needs the connection. Conn::Query fits that by reading every row first.
  KV_ASSIGN_OR_RETURN(detail::Lease c, pool->Acquire(ctx));
  return run(c.get());
}
}  // namespace

const std::string& Stmt::Text() const {
  static const std::string kEmpty;
  return impl_ ? impl_->sql : kEmpty;
}

// The bound copy shares the prepared text and ID and refers to txn, which must outlive it. With a
// null txn each call leases a connection.
Stmt Stmt::Bind(Txn* txn) const { return Stmt(impl_, txn); }

Result<ExecResult> Stmt::ExecArgs(Context ctx, const Args& args) const {
  if (!impl_) return NewError("sql: statement is not prepared");
  detail::StmtRef ref{impl_->sql, impl_->id};
  detail::PoolImpl* pool = impl_->pool.get();
  return OnConn(ctx, pool, txn_, [&](detail::Conn* c) { return detail::RunExec(pool, c, ref, args); });
}

Result<Rows> Stmt::QueryArgs(Context ctx, const Args& args) const {
  if (!impl_) return NewError("sql: statement is not prepared");
  detail::StmtRef ref{impl_->sql, impl_->id};
  detail::PoolImpl* pool = impl_->pool.get();
  return OnConn(ctx, pool, txn_, [&](detail::Conn* c) { return detail::RunQuery(pool, c, ref, args); });
}

Row Stmt::QueryRowArgs(Context ctx, const Args& args) const { return RowFrom(QueryArgs(ctx, args)); }

// ---------------------------------------------------------------------------
// Txn

Txn::Txn(Database* db, std::unique_ptr<detail::TxnImpl> impl) : db_(db), impl_(std::move(impl)) {}

Txn::~Txn() {
  if (!impl_->done) (void)Rollback();
}

bool Txn::Done() const { return impl_->done; }

Error Txn::Commit() {
  if (impl_->done) return ErrTxDone;
  // Set before COMMIT runs, so a failed commit also ends the Txn: the destructor will not roll
  // back again, and a second Commit gets ErrTxDone.
  impl_->done = true;
  detail::Conn* c = impl_->conn.get();
  Error err = c->ExecScript("COMMIT");
  if (err) {
    // A commit that failed can leave SQLite's transaction open: end it so
    // the connection goes back to the pool clean.
    (void)c->ExecScript("ROLLBACK");
  }
  // Assigning an empty lease gives the connection back now instead of when the Txn is destroyed,
  // so it must follow the last statement run on c.
  impl_->conn = detail::Lease();
  return err;
}

Error Txn::Rollback() {
  if (impl_->done) return ErrTxDone;
  impl_->done = true;
  Error err = impl_->conn->ExecScript("ROLLBACK");
  impl_->conn = detail::Lease();
  return err;
}

Result<ExecResult> Txn::ExecArgs(Context ctx, std::string_view sql, const Args& args) {
  return db_->ExecArgs(ctx, this, sql, args);
}
Result<Rows> Txn::QueryArgs(Context ctx, std::string_view sql, const Args& args) {
  return db_->QueryArgs(ctx, this, sql, args);
}
Row Txn::QueryRowArgs(Context ctx, std::string_view sql, const Args& args) {
  return db_->QueryRowArgs(ctx, this, sql, args);
}

// ---------------------------------------------------------------------------
// Database

Database::Database(std::shared_ptr<detail::PoolImpl> impl) : impl_(std::move(impl)) {}

Database::~Database() {
  std::vector<std::unique_ptr<detail::Conn>> idle;
  {
    // Idle connections are moved out under the lock and closed after it, when the local vector
    // goes. With 5 open and 3 idle, open drops to 2, the leased ones.
    std::lock_guard<std::mutex> g(impl_->mu);
    idle.swap(impl_->idle);
    impl_->open -= static_cast<int>(idle.size());
    // Connections still leased (statements kept elsewhere) close when
    // given back.
    impl_->max_idle = 0;
  }
}

int Database::WalPending() const { return impl_->wal.pending.load(std::memory_order_relaxed); }

// The claim is taken before the task starts, so two callers cannot both start one. turn must call
// the checkpoint it is given, since RunClaimedCheckpoint is what gives the claim back. The task
// holds its own reference to the pool and may outlive the Database.
bool Database::StartIdleCheckpoint(std::function<void(const std::function<void()>& checkpoint)> turn) {
  if (!detail::ClaimCheckpoint(*impl_)) return false;
  std::shared_ptr<detail::PoolImpl> pool = impl_;
  Go("sqlutil.checkpoint", [pool, turn = std::move(turn)] { turn([&] { detail::RunClaimedCheckpoint(*pool); }); });
  return true;
}

Engine Database::engine() const { return impl_->engine; }
const std::string& Database::DriverName() const { return impl_->driver; }

Result<Stmt> Database::Prepare(std::string_view sql) {
  if (detail::TrimSpace(sql).empty()) return NewError("sql: empty statement text");
  auto s = std::make_shared<detail::StmtImpl>();
  s->pool = impl_;
  s->sql = std::string(sql);
  s->id = detail::NextStmtID();
  // Preparing on one connection checks the text now. The background context sets no deadline on
  // the wait for that connection.
  KV_ASSIGN_OR_RETURN(detail::Lease c, impl_->Acquire(Context::Background()));
  KV_TRY(c->Prepare(detail::StmtRef{s->sql, s->id}));
  return Stmt(std::move(s), nullptr);
}

// TxnImpl holds the pool as well as the lease, because a lease has only a bare pointer to it. If
// begin fails, t is destroyed and its lease gives the connection back.
Result<std::unique_ptr<Txn>> Database::beginWith(Context ctx, const char* begin) {
  auto t = std::make_unique<detail::TxnImpl>();
  t->pool = impl_;
  KV_ASSIGN_OR_RETURN(t->conn, impl_->Acquire(ctx));
  KV_TRY(t->conn->ExecScript(begin));
  return std::make_unique<Txn>(this, std::move(t));
}

Result<std::unique_ptr<Txn>> Database::Begin(Context ctx) { return beginWith(ctx, "BEGIN"); }

// BEGIN IMMEDIATE takes SQLite's write lock at the start. A plain BEGIN takes it at the first
// write, which can fail as busy when another writer got in between.
Result<std::unique_ptr<Txn>> Database::BeginWrite(Context ctx) {
  return beginWith(ctx, IsSQLite() ? "BEGIN IMMEDIATE" : "BEGIN");
}

Result<ExecResult> Database::ExecArgs(Context ctx, Txn* txn, std::string_view sql, const Args& args) {
  // StmtRef keeps a reference to the string, so this copy must live until the run is over.
  std::string text(sql);
  detail::StmtRef ref{text, 0};
  auto run = [&](detail::Conn* c) -> Result<ExecResult> {
    // Without arguments the text goes through ExecScript, so it may hold several statements; the
    // result is then a default ExecResult with nothing from the run in it.
    if (args.empty()) {
      KV_TRY(c->ExecScript(text));
      return ExecResult{};
    }
    return detail::RunExec(impl_.get(), c, ref, args);
  };
  return OnConn(ctx, impl_.get(), txn, run);
}

Result<Rows> Database::QueryArgs(Context ctx, Txn* txn, std::string_view sql, const Args& args) {
  std::string text(sql);
  detail::StmtRef ref{text, 0};
  return OnConn(ctx, impl_.get(), txn, [&](detail::Conn* c) { return detail::RunQuery(impl_.get(), c, ref, args); });
}

Row Database::QueryRowArgs(Context ctx, Txn* txn, std::string_view sql, const Args& args) {
  return RowFrom(QueryArgs(ctx, txn, sql, args));
}

void Database::SetMaxOpenConns(int n) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->max_open = n;
  if (n > 0 && impl_->max_idle > n) impl_->max_idle = n;
  impl_->cv.notify_all();
}
void Database::SetMaxIdleConns(int n) {
  // Declared before the lock guard and so destroyed after it: the dropped connections close with
  // mu released.
  std::vector<std::unique_ptr<detail::Conn>> drop;
  std::lock_guard<std::mutex> g(impl_->mu);
  // With max_open 10, an n of 25 is stored as 10; with max_open 0 it stays 25. A negative n is
  // stored as given but keeps no idle connection.
  impl_->max_idle = (impl_->max_open > 0 && n > impl_->max_open) ? impl_->max_open : n;
  int keep = impl_->max_idle < 0 ? 0 : impl_->max_idle;
  while (static_cast<int>(impl_->idle.size()) > keep) {
    drop.push_back(std::move(impl_->idle.back()));
    impl_->idle.pop_back();
    --impl_->open;
  }
  impl_->cv.notify_all();
}
void Database::SetConnMaxLifetime(std::chrono::seconds d) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->lifetime = d;
}
int Database::MaxOpenConns() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->max_open;
}
int Database::MaxIdleConns() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->max_idle;
}
std::chrono::seconds Database::ConnMaxLifetime() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->lifetime;
}
int Database::OpenConnections() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->open;
}
int Database::IdleConnections() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return static_cast<int>(impl_->idle.size());
}
int64_t Database::ConnectionsMade() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->made;
}

int Database::MaxVariables() {
  // PostgreSQL's protocol counts a statement's parameters in 16 bits.
  if (impl_->engine == Engine::Postgres) return 65535;
  {
    // Known without a connection, so a writer holding the last one of a
    // capped pool can still ask.
    std::lock_guard<std::mutex> g(impl_->mu);
    if (impl_->var_limit > 0) return impl_->var_limit;
    if (impl_->native_var_limit > 0) return impl_->native_var_limit;
  }
  auto c = impl_->Acquire(Context::Background());
  if (!c.ok()) return 999;  // SQLite's smallest historical limit
  return (*c)->VariableLimit();
}

// A limit above zero wins over the library's own in MaxVariables; zero or less falls back to that
// one.
void Database::SetSQLiteVariableLimit(int n) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->var_limit = n;
}

}  // namespace korvalin::sqlutil
