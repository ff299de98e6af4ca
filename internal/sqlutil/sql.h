#pragma once
// The SQL layer every store is written on: a connection pool over SQLite
// (sqlite3) or PostgreSQL (libpq), statements prepared once per table set and
// bindable to a transaction, typed binding and row reading, and the writers
// that run a store's writes.
//
// Typical table set (statements prepared once when the store opens):
//
//   struct eventStatements {
//     sqlutil::Stmt selectEventStmt;
//     sqlutil::Stmt insertEventStmt;
//   };
//   Error prepare(sqlutil::Database* db, eventStatements* s) {
//     return sqlutil::StatementList{
//         {&s->selectEventStmt, "SELECT event_nid FROM roomserver_events WHERE event_id = $1"},
//         {&s->insertEventStmt, "INSERT INTO roomserver_events (event_id) VALUES ($1)"},
//     }.Prepare(db);
//   }
//   // txn may be nullptr: the statement then runs on the pool.
//   Result<int64_t> SelectEvent(Context ctx, sqlutil::Txn* txn, const std::string& id) {
//     int64_t nid = 0;
//     KV_TRY(sqlutil::TxStmt(txn, s.selectEventStmt).QueryRow(ctx, id).Scan(nid));  // ErrNoRows if absent
//     return nid;
//   }
//   // SQLite: ExecResult::last_insert_id is read on the connection that ran the insert.
//   KV_ASSIGN_OR_RETURN(sqlutil::ExecResult r, sqlutil::TxStmt(txn, s.insertEventStmt).Exec(ctx, id));
//
// Multi-row reads:
//
//   KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, sqlutil::TxStmt(txn, stmt).Query(ctx, arg));
//   sqlutil::CloseRows close(ctx, rows, "bulkSelectEventID");  // "<name>: rows.close() failed"
//   while (rows.Next()) { KV_TRY(rows.Scan(nid, id)); }
//   KV_TRY(rows.Err());
//
// Lists: PostgreSQL binds one array, "... WHERE event_nid = ANY($1)" with
// Int64Array{nids} / TextArray{ids}; SQLite builds the text per call with
// ExpandList(tmpl, n) (one "$k" per value in place of "($1)") and runs it
// with db->QueryArgs(ctx, txn, text, ArgsFrom(values)), in chunks of distinct
// keys from ForEachChunk when the list may pass the bound-variable limit.
//
// Writes go through the store's Writer (NewWriterFor(db): ExclusiveWriter on
// SQLite, DummyWriter on PostgreSQL):
//
//   return writer->Do(db, nullptr, [&](sqlutil::Txn* txn) -> Error {
//     return sqlutil::TxStmt(txn, s.insertEventStmt).Exec(ctx, id).error();
//   });
//
// Rows are read into memory when a query runs, so a Rows object never pins a
// connection; Close it (or let it go out of scope) all the same.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/context.h"
#include "internal/errors.h"
#include "internal/sqlutil/options.h"

namespace korvalin::sqlutil {

// "sql: no rows in result set": a single-row read found nothing.
extern const Error& ErrNoRows;
// "Username already exists": the account store's taken localpart.
extern const Error& ErrUserExists;
// "sql: transaction has already been committed or rolled back".
extern const Error& ErrTxDone;

enum class Engine { SQLite, Postgres };

// When a SQLite commit reaches the disk. Normal (the default): the commit
// is in the write-ahead log when it returns, synced at the next checkpoint;
// a crash of the process loses nothing, a power failure can lose the last
// commits but never leaves the file corrupt. Full: every commit is synced
// before it returns.
enum class Synchronous { Normal, Full };

// "normal" or "full", in any case; "" is the environment's
// KORVALIN_SQLITE_SYNCHRONOUS, else normal.
Result<Synchronous> ParseSynchronous(std::string_view text);

// The page size of a SQLite file a store creates unless its options ask
// for another. Rows bigger than a quarter of a page leave much of each page
// empty (two 1.6 KB rows fill a 4 KB page to 80 %), but every page a commit
// changes goes whole into the write-ahead log, so bigger pages cost bytes
// at every commit.
inline constexpr int kDefaultSQLitePageSize = 4096;

// A commit that takes a SQLite file's write-ahead log to this many pages
// checkpoints it before it returns (SQLite's own default), which bounds the
// log under steady writes.
inline constexpr int kSQLiteWalCheckpointPages = 1000;
// Past this many pages a writer checkpoints the log in its idle moments,
// after its callers have their answers, so that the commits they wait for
// seldom carry the checkpoint above. Near that bound: every checkpoint
// syncs both files, and under steady writes an idle moment comes often.
inline constexpr int kSQLiteIdleCheckpointPages = 750;

// The page size a SQLite pool creates its file with: setting when not 0,
// else the default. Anything but a power of two from 512 to 65536 is an
// error.
Result<int> ResolveSQLitePageSize(int setting);

// The open-connection limit of a pool whose options leave it at 0: on
// SQLite twice the cores (at least 4, at most 64), every one of them kept
// open once made; on PostgreSQL 10, two kept.
int DefaultMaxOpenConns(Engine engine);

// ---------------------------------------------------------------------------
// Values

struct Null {};

// Bytes bound as BLOB / bytea. A zero-length blob is bound as an empty blob,
// never as NULL.
struct Blob {
  std::string bytes;
  Blob() = default;
  explicit Blob(std::string b) : bytes(std::move(b)) {}
  explicit Blob(std::string_view b) : bytes(b) {}
  explicit Blob(const char* b) : bytes(b) {}
};

// PostgreSQL array parameters ("= ANY($1)"). SQLite has no arrays: binding
// one there fails.
struct Int64Array {
  std::vector<int64_t> values;
};
struct TextArray {
  std::vector<std::string> values;
};

// One bound value.
class Value {
 public:
  enum class Kind { Null, Int64, Double, Bool, Text, Blob, Int64Array, TextArray };

  Value() = default;
  Value(Null) {}                                                                       // NOLINT
  Value(std::nullptr_t) {}                                                             // NOLINT
  Value(bool b) : kind_(Kind::Bool), i_(b ? 1 : 0) {}                                  // NOLINT
  Value(int v) : kind_(Kind::Int64), i_(v) {}                                          // NOLINT
  Value(unsigned v) : kind_(Kind::Int64), i_(v) {}                                     // NOLINT
  Value(long v) : kind_(Kind::Int64), i_(v) {}                                         // NOLINT
  Value(long long v) : kind_(Kind::Int64), i_(v) {}                                    // NOLINT
  Value(unsigned long v) : kind_(Kind::Int64), i_(static_cast<int64_t>(v)) {}          // NOLINT
  Value(unsigned long long v) : kind_(Kind::Int64), i_(static_cast<int64_t>(v)) {}     // NOLINT
  Value(double v) : kind_(Kind::Double), d_(v) {}                                      // NOLINT
  Value(std::string v) : kind_(Kind::Text), s_(std::move(v)) {}                        // NOLINT
  Value(std::string_view v) : kind_(Kind::Text), s_(v) {}                              // NOLINT
  Value(const char* v) : kind_(v ? Kind::Text : Kind::Null), s_(v ? v : "") {}         // NOLINT
  Value(Blob b) : kind_(Kind::Blob), s_(std::move(b.bytes)) {}                         // NOLINT
  Value(Int64Array a) : kind_(Kind::Int64Array), ints_(std::move(a.values)) {}         // NOLINT
  Value(std::vector<int64_t> a) : kind_(Kind::Int64Array), ints_(std::move(a)) {}      // NOLINT
  Value(TextArray a) : kind_(Kind::TextArray), texts_(std::move(a.values)) {}          // NOLINT
  Value(std::vector<std::string> a) : kind_(Kind::TextArray), texts_(std::move(a)) {}  // NOLINT
  template <class T>
  Value(const std::optional<T>& o) : Value(o ? Value(*o) : Value()) {}  // NOLINT

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  int64_t Int() const { return i_; }
  double Double() const { return d_; }
  bool Bool() const { return i_ != 0; }
  const std::string& Str() const { return s_; }  // text or blob bytes
  const std::vector<int64_t>& Ints() const { return ints_; }
  const std::vector<std::string>& Texts() const { return texts_; }

  // Type and size only, never the value: what trace output shows.
  std::string Redacted() const;

 private:
  Kind kind_ = Kind::Null;
  int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
  std::vector<int64_t> ints_;
  std::vector<std::string> texts_;
};

using Args = std::vector<Value>;

// One value per element, in order (per-call SQLite lists).
template <class T>
Args ArgsFrom(const std::vector<T>& values) {
  return Args(values.begin(), values.end());
}
template <class T>
void AppendArgs(Args& args, const std::vector<T>& values) {
  args.insert(args.end(), values.begin(), values.end());
}

template <class... A>
Args MakeArgs(A&&... a) {
  Args out;
  out.reserve(sizeof...(A));
  (out.emplace_back(std::forward<A>(a)), ...);
  return out;
}

// ---------------------------------------------------------------------------
// Errors from the engines

// A failure reported by SQLite or PostgreSQL. Find it with As<DBError>(err).
class DBError : public ErrorInfo {
 public:
  DBError(Engine e, std::string message, std::string sqlstate, int sqlite_code)
      : engine(e), message(std::move(message)), sqlstate(std::move(sqlstate)), sqlite_code(sqlite_code) {}
  std::string Message() const override { return message; }

  Engine engine;
  std::string message;
  std::string sqlstate;  // PostgreSQL SQLSTATE ("23505"); empty for SQLite
  int sqlite_code;       // SQLite extended result code; 0 for PostgreSQL
};

// The PostgreSQL SQLSTATE in err's chain, or "" when there is none.
std::string SQLState(const Error& err);

// True only for a PostgreSQL unique violation (SQLSTATE "23505").
bool IsUniqueConstraintViolationErr(const Error& err);

// True only when PostgreSQL failed a statement to break a deadlock
// (SQLSTATE "40P01"): its transaction, or the savepoint it ran under, must
// be rolled back, and the same work done again may well succeed. SQLite
// never reports one (its writers take turns).
bool IsDeadlock(const Error& err);

// ---------------------------------------------------------------------------
// Rows

// One row of a result, as read from the engine.
class Row {
 public:
  // Reads the columns into outs, in order. Supported targets: int64_t,
  // int32_t, bool, double, std::string (text or bytes), Blob,
  // std::vector<int64_t> / std::vector<std::optional<int64_t>> /
  // std::vector<std::string> (PostgreSQL arrays), std::optional<any of
  // these> for nullable columns. A NULL read into a non-optional target
  // fails.
  template <class... T>
  Error Scan(T&... outs) const;

  size_t size() const;
  bool IsNull(size_t col) const;

  // Implementation.
  struct Data;
  Row() = default;
  explicit Row(std::shared_ptr<const Data> d, size_t index, Error err = {})
      : d_(std::move(d)), index_(index), err_(std::move(err)) {}
  Error ScanColumn(size_t col, int64_t& out) const;
  Error ScanColumn(size_t col, int32_t& out) const;
  Error ScanColumn(size_t col, bool& out) const;
  Error ScanColumn(size_t col, double& out) const;
  Error ScanColumn(size_t col, std::string& out) const;
  Error ScanColumn(size_t col, Blob& out) const;
  Error ScanColumn(size_t col, std::vector<int64_t>& out) const;
  Error ScanColumn(size_t col, std::vector<std::optional<int64_t>>& out) const;
  Error ScanColumn(size_t col, std::vector<std::string>& out) const;
  template <class T>
  Error ScanColumn(size_t col, std::optional<T>& out) const {
    if (IsNull(col)) {
      out.reset();
      return {};
    }
    T v{};
    Error e = ScanColumn(col, v);
    if (!e) out = std::move(v);
    return e;
  }
  const Error& err() const { return err_; }

 private:
  Error CheckScan(size_t n) const;
  std::shared_ptr<const Data> d_;
  size_t index_ = 0;
  Error err_;  // set on a failed QueryRow (ErrNoRows or the query's error)
};

// The rows of a query:
//
//   KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, stmt.Query(ctx, args...));
//   sqlutil::CloseRows close(ctx, rows, "bulkSelectEventID");  // logs a failed close
//   while (rows.Next()) { KV_TRY(rows.Scan(nid, id)); }
//   KV_TRY(rows.Err());
class Rows {
 public:
  Rows() = default;
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept = default;
  ~Rows() = default;

  // Advances to the next row; false after the last one (or a failure: see Err).
  bool Next();
  template <class... T>
  Error Scan(T&... outs) const {
    return Current().Scan(outs...);
  }
  // The failure met while fetching rows, if any.
  Error Err() const { return err_; }
  Error Close();
  const std::vector<std::string>& Columns() const;
  // The current row.
  Row Current() const;

  // Implementation.
  explicit Rows(std::shared_ptr<const Row::Data> d, Error fetch_err);

 private:
  std::shared_ptr<const Row::Data> d_;
  Error err_;
  size_t next_ = 0;
  bool closed_ = false;
};

// Closes rows at scope exit and logs a failure at error level as
// "<readName>: rows.close() failed" with the failure in "error".
class CloseRows {
 public:
  CloseRows(Context ctx, Rows& rows, std::string read_name) : ctx_(ctx), rows_(rows), name_(std::move(read_name)) {}
  ~CloseRows();
  CloseRows(const CloseRows&) = delete;
  CloseRows& operator=(const CloseRows&) = delete;

 private:
  Context ctx_;
  Rows& rows_;
  std::string name_;
};

// What a statement that returns no rows did.
struct ExecResult {
  int64_t rows_affected = 0;
  // SQLite: the row ID of the last insert on the connection that ran the
  // statement, read on that same connection. PostgreSQL: -1 (use RETURNING).
  int64_t last_insert_id = -1;
};

// ---------------------------------------------------------------------------
// Pool, transactions, statements

class Database;
class Txn;

// Commit and Rollback: SQL transactions and the room server's updaters.
class Transaction {
 public:
  virtual ~Transaction() = default;
  virtual Error Commit() = 0;
  virtual Error Rollback() = 0;
};

namespace detail {
struct PoolImpl;
struct StmtImpl;
struct TxnImpl;
}  // namespace detail

// A prepared statement of a pool, optionally bound to a transaction. A cheap
// handle: copies share the preparation. Safe for concurrent use.
class Stmt {
 public:
  Stmt() = default;
  bool valid() const { return impl_ != nullptr; }
  const std::string& Text() const;

  // Runs on the bound transaction, otherwise on any pooled connection.
  template <class... A>
  Result<ExecResult> Exec(Context ctx, A&&... a) const {
    return ExecArgs(ctx, MakeArgs(std::forward<A>(a)...));
  }
  template <class... A>
  Result<Rows> Query(Context ctx, A&&... a) const {
    return QueryArgs(ctx, MakeArgs(std::forward<A>(a)...));
  }
  // One row: Scan gives ErrNoRows when there was none.
  template <class... A>
  Row QueryRow(Context ctx, A&&... a) const {
    return QueryRowArgs(ctx, MakeArgs(std::forward<A>(a)...));
  }
  Result<ExecResult> ExecArgs(Context ctx, const Args& args) const;
  Result<Rows> QueryArgs(Context ctx, const Args& args) const;
  Row QueryRowArgs(Context ctx, const Args& args) const;

  // The same statement bound to txn (nullptr: unbound).
  Stmt Bind(Txn* txn) const;

  // Implementation.
  Stmt(std::shared_ptr<detail::StmtImpl> impl, Txn* txn) : impl_(std::move(impl)), txn_(txn) {}

 private:
  std::shared_ptr<detail::StmtImpl> impl_;
  Txn* txn_ = nullptr;
};

// With no transaction the statement itself; with one, the statement bound
// to it. Every table operation that takes an optional transaction runs its
// statement through this.
inline Stmt TxStmt(Txn* txn, const Stmt& stmt) { return stmt.Bind(txn); }
inline Stmt TxStmtContext(Context /*ctx*/, Txn* txn, const Stmt& stmt) { return stmt.Bind(txn); }

// A transaction: holds one connection from BEGIN to COMMIT/ROLLBACK. Used by
// one task at a time. Destroying an open transaction rolls it back.
class Txn final : public Transaction {
 public:
  ~Txn() override;
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;

  Error Commit() override;
  Error Rollback() override;
  bool Done() const;
  Database* DB() const { return db_; }

  // Unprepared statements on this transaction's connection (per-call texts).
  template <class... A>
  Result<ExecResult> Exec(Context ctx, std::string_view sql, A&&... a) {
    return ExecArgs(ctx, sql, MakeArgs(std::forward<A>(a)...));
  }
  template <class... A>
  Result<Rows> Query(Context ctx, std::string_view sql, A&&... a) {
    return QueryArgs(ctx, sql, MakeArgs(std::forward<A>(a)...));
  }
  Result<ExecResult> ExecArgs(Context ctx, std::string_view sql, const Args& args);
  Result<Rows> QueryArgs(Context ctx, std::string_view sql, const Args& args);
  Row QueryRowArgs(Context ctx, std::string_view sql, const Args& args);

  // Implementation.
  Txn(Database* db, std::unique_ptr<detail::TxnImpl> impl);
  detail::TxnImpl* impl() const { return impl_.get(); }

 private:
  Database* db_;
  std::unique_ptr<detail::TxnImpl> impl_;
};

// A connection pool over one database, safe for concurrent use.
class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Engine engine() const;
  bool IsSQLite() const { return engine() == Engine::SQLite; }
  bool IsPostgres() const { return engine() == Engine::Postgres; }
  // "sqlite3" or "postgres", with "-trace" when SQL tracing is on.
  const std::string& DriverName() const;

  // Prepares on one connection at once (so a bad text fails the store's
  // opening); other connections prepare it when they first run it.
  Result<Stmt> Prepare(std::string_view sql);

  // A transaction with a plain "BEGIN" (deferred on SQLite).
  Result<std::unique_ptr<Txn>> Begin(Context ctx);
  // A transaction that writes. On SQLite "BEGIN IMMEDIATE": the write lock
  // is taken at once, waiting for it up to the busy timeout. A deferred one
  // that reads first asks for the lock only at its first write, and SQLite
  // then answers "database is locked" at once, without waiting, whenever
  // another connection holds the lock for a moment (as a reader does when it
  // finds the log's index mid-update). On PostgreSQL the same as Begin.
  Result<std::unique_ptr<Txn>> BeginWrite(Context ctx);

  // Unprepared statements on any pooled connection, or on txn when given.
  // With no arguments the text may hold several statements (schemas).
  Result<ExecResult> ExecArgs(Context ctx, Txn* txn, std::string_view sql, const Args& args);
  Result<Rows> QueryArgs(Context ctx, Txn* txn, std::string_view sql, const Args& args);
  Row QueryRowArgs(Context ctx, Txn* txn, std::string_view sql, const Args& args);
  template <class... A>
  Result<ExecResult> Exec(Context ctx, std::string_view sql, A&&... a) {
    return ExecArgs(ctx, nullptr, sql, MakeArgs(std::forward<A>(a)...));
  }
  template <class... A>
  Result<Rows> Query(Context ctx, std::string_view sql, A&&... a) {
    return QueryArgs(ctx, nullptr, sql, MakeArgs(std::forward<A>(a)...));
  }
  template <class... A>
  Row QueryRow(Context ctx, std::string_view sql, A&&... a) {
    return QueryRowArgs(ctx, nullptr, sql, MakeArgs(std::forward<A>(a)...));
  }

  // Pool limits (as Go's database/sql): <= 0 open: no limit; <= 0 idle:
  // none kept; lifetime <= 0: never retired for age.
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  void SetConnMaxLifetime(std::chrono::seconds d);
  int MaxOpenConns() const;
  int MaxIdleConns() const;
  std::chrono::seconds ConnMaxLifetime() const;
  int OpenConnections() const;
  // Of those, the ones waiting in the pool for their next use.
  int IdleConnections() const;
  // Connections made since the pool opened (a warm pool makes no more).
  int64_t ConnectionsMade() const;

  // The most values one statement may bind: SQLite's
  // SQLITE_LIMIT_VARIABLE_NUMBER of the linked library (as lowered by
  // SetSQLiteVariableLimit); 65535 on PostgreSQL.
  int MaxVariables();
  // SQLite: lowers the bound-variable limit on every connection, open and
  // future (tests, and builds that want small chunks).
  void SetSQLiteVariableLimit(int n);

  // SQLite: the write-ahead log's frames not yet copied back to the file,
  // as this pool's last commit or checkpoint left them (0 on PostgreSQL).
  int WalPending() const;
  // SQLite, for a writer with its turn free and no write waiting: when the
  // log is past kSQLiteIdleCheckpointPages and no idle checkpoint of this
  // pool runs, starts a task that calls turn(checkpoint) and returns true.
  // turn takes the writer's turn (if the caller has not), runs checkpoint
  // (a passive one on a pooled connection) and gives the turn back; with no
  // write of the pool beside it, the whole log is copied and the next write
  // starts it again from its beginning. The task keeps the pool, not the
  // Database. False, and turn is not called, otherwise.
  bool StartIdleCheckpoint(std::function<void(const std::function<void()>& checkpoint)> turn);

  // Implementation.
  explicit Database(std::shared_ptr<detail::PoolImpl> impl);
  const std::shared_ptr<detail::PoolImpl>& impl() const { return impl_; }

 private:
  Result<std::unique_ptr<Txn>> beginWith(Context ctx, const char* begin);
  std::shared_ptr<detail::PoolImpl> impl_;
};

// Opens a pool; the engine follows the connection string ("file:" SQLite,
// anything else PostgreSQL). Makes no connection yet. SQLite connections
// use WAL, opts' synchronous mode and a 5000 ms busy time-out. Pool limits:
// max_open_conns > 0 is the limit, 0 DefaultMaxOpenConns, < 0 none;
// max_idle_conns > 0 keeps that many (at most the open limit), 0 keeps
// every connection on SQLite and two on PostgreSQL, < 0 none.
Result<std::unique_ptr<Database>> Open(const DatabaseOptions& opts);

// A pool for the engine over a SQLite file name or a PostgreSQL connection
// string, with the engine's default limits and synchronous mode and no
// tracing: for a store that opens its database directly rather than
// through Open.
Result<std::unique_ptr<Database>> OpenDriver(Engine engine, const std::string& target);

// Frees what the idle connections of every open database cache and can
// read again: on SQLite the pages a store's schema and migrations read stay
// in each connection's cache otherwise. For a process that has finished
// starting; the bytes freed.
size_t ReleaseIdleMemory();

// The SQLite file name of a "file:" connection string.
Result<std::string> ParseFileURI(std::string_view dsn);

// The connection string with user name, password and password=... removed,
// for logs.
std::string RedactDataSourceName(std::string_view dsn);

// ---------------------------------------------------------------------------
// Statement lists and text helpers

// Prepares each statement into its slot, in order; stops at the first
// failure.
class StatementList {
 public:
  struct Entry {
    Stmt* slot;
    std::string sql;
  };
  StatementList(std::initializer_list<Entry> entries) : entries_(entries) {}
  Error Prepare(Database* db) const;

 private:
  std::vector<Entry> entries_;
};

// "($1, $2, $3)" for count 3; offset shifts the numbers: (2, 4) gives
// "($5, $6)". A count of 0 gives "()".
std::string QueryVariadicOffset(int count, int offset);
inline std::string QueryVariadic(int count) { return QueryVariadicOffset(count, 0); }

// Replaces the first "($1)" of a template with the placeholders for count
// values numbered from offset+1 (per-call SQLite list texts).
std::string ExpandList(std::string_view tmpl, int count, int offset = 0);

// Splits keys into chunks of at most max_per_chunk distinct keys (each key
// once, first occurrence order kept), for SQLite lists that may pass the
// bound-variable limit. Count checks compare the union of the rows with the
// number of keys asked for, duplicates included, as one statement would.
template <class K>
std::vector<std::vector<K>> DistinctChunks(const std::vector<K>& keys, size_t max_per_chunk);

// Runs fn(chunk) for each chunk of DistinctChunks(keys, room), where room is
// db->MaxVariables() less reserved (values the statement binds besides the
// list); stops at the first failure.
template <class K, class F>
Error ForEachChunk(Database* db, const std::vector<K>& keys, int reserved, F&& fn);

// ---------------------------------------------------------------------------
// Transactions

// Begins a transaction (BeginWrite), runs fn, commits when fn succeeded and rolls back
// otherwise. Returns fn's error, else the commit's. A begin failure is
// "sqlutil.WithTransaction.Begin: %w". If fn throws, the transaction is
// rolled back and the exception propagates.
Error WithTransaction(Database* db, const std::function<Error(Txn*)>& fn);

// Commit when succeeded, else Rollback.
Error EndTransaction(Transaction* txn, bool succeeded);
// EndTransaction; stores its failure in *err when *err is still nil.
void EndTransactionWithCheck(Transaction* txn, bool succeeded, Error* err);

// ---------------------------------------------------------------------------
// Writers

using WriterFunc = std::function<Error(Txn*)>;

// Runs a store's writes. db and txn may each be null (txn only together
// with its db):
//   db + txn: f(txn);  db only: f in a new transaction as WithTransaction;
//   neither: f(nullptr), its statements on the pool.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Do(Database* db, Txn* txn, const WriterFunc& f) = 0;
};

// PostgreSQL: runs the write at once in the calling task.
class DummyWriter final : public Writer {
 public:
  Error Do(Database* db, Txn* txn, const WriterFunc& f) override;
};

// SQLite: the writes one at a time, each in the thread that asks, under a
// lock. Cheaper than ExclusiveWriter where each write is short and a caller
// would otherwise pay two thread switches per write. f must not call Do on
// the same writer. A write that leaves the log past the idle threshold with
// no write waiting hands the lock to an idle checkpoint after it returns.
class SerialWriter final : public Writer {
 public:
  SerialWriter();
  // Waits for a checkpoint it started.
  ~SerialWriter() override;
  SerialWriter(const SerialWriter&) = delete;
  SerialWriter& operator=(const SerialWriter&) = delete;

  Error Do(Database* db, Txn* txn, const WriterFunc& f) override;

  struct State;

 private:
  // Outlives the writer: at shutdown a caller may still be returning from
  // its last write when the store goes.
  std::shared_ptr<State> state_;
};

// SQLite: one task runs every write of the database, one at a time, in the
// order the Do calls handed them over. f must not call Do on the same writer
// and must not keep its transaction.
class ExclusiveWriter final : public Writer {
 public:
  // A zero-valued writer: Do returns "not initialised".
  ExclusiveWriter() = default;
  ~ExclusiveWriter() override;
  ExclusiveWriter(const ExclusiveWriter&) = delete;
  ExclusiveWriter& operator=(const ExclusiveWriter&) = delete;

  Error Do(Database* db, Txn* txn, const WriterFunc& f) override;

  struct State;

 private:
  friend std::shared_ptr<Writer> NewExclusiveWriter();
  std::shared_ptr<State> todo_;  // absent in a zero-valued writer
};

std::shared_ptr<Writer> NewExclusiveWriter();
// ExclusiveWriter for SQLite, DummyWriter for PostgreSQL.
std::shared_ptr<Writer> NewWriterFor(const Database* db);

// ---------------------------------------------------------------------------
// SQL tracing (KORVALIN_TRACE_SQL="1", read once at start)

bool TracingEnabled();
// True only for exactly "1".
bool ParseTraceSwitch(const char* value);
// Tests only: switches tracing for pools opened afterwards.
void SetTracingForTesting(bool on);
// The numeric identity of the calling task, as the trace warning prints it.
int64_t CurrentTaskID();

// ---------------------------------------------------------------------------
// Template implementations

struct Row::Data {
  std::vector<std::string> columns;
  // Implementation-specific cells, row-major.
  std::shared_ptr<const void> cells;
  size_t rows = 0;
  Engine engine = Engine::SQLite;
};

template <class... T>
Error Row::Scan(T&... outs) const {
  if (Error e = CheckScan(sizeof...(T))) return e;
  size_t col = 0;
  Error err;
  auto one = [&](auto& out) {
    if (!err) err = ScanColumn(col, out);
    ++col;
  };
  (one(outs), ...);
  return err;
}

template <class K>
std::vector<std::vector<K>> DistinctChunks(const std::vector<K>& keys, size_t max_per_chunk) {
  if (max_per_chunk == 0) max_per_chunk = 1;
  std::vector<K> distinct;
  distinct.reserve(keys.size());
  std::unordered_set<K> seen;
  seen.reserve(keys.size());
  for (const K& k : keys) {
    if (seen.insert(k).second) distinct.push_back(k);
  }
  std::vector<std::vector<K>> out;
  for (size_t i = 0; i < distinct.size(); i += max_per_chunk) {
    size_t end = std::min(distinct.size(), i + max_per_chunk);
    out.emplace_back(distinct.begin() + static_cast<std::ptrdiff_t>(i),
                     distinct.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

template <class K, class F>
Error ForEachChunk(Database* db, const std::vector<K>& keys, int reserved, F&& fn) {
  int room = db->MaxVariables() - reserved;
  if (room < 1) room = 1;
  for (const auto& chunk : DistinctChunks(keys, static_cast<size_t>(room))) {
    if (Error e = fn(chunk)) return e;
  }
  return {};
}

}  // namespace korvalin::sqlutil
