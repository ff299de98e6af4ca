#pragma once
// Inside of the SQL layer: one connection of an engine, and the pool that
// hands them out. Only the layer's own sources include this.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/goformat.h"
#include "internal/sqlutil/sql.h"

namespace korvalin::sqlutil::detail {

// One cell of a fetched row. SQLite: type is SQLITE_INTEGER / FLOAT / TEXT /
// BLOB and the value sits in i, d or s. PostgreSQL: type is the column's
// type OID and s holds the text form.
struct Cell {
  bool null = true;
  int type = 0;
  int64_t i = 0;
  double d = 0;
  std::string s;
};

struct Fetched {
  std::vector<std::string> columns;
  std::vector<Cell> cells;  // row-major
  size_t rows = 0;
};

// A statement to run: its text, and the ID under which a connection caches
// its preparation (0: prepare for this run only).
struct StmtRef {
  const std::string& sql;
  uint64_t id;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Several statements, no arguments.
  virtual Error ExecScript(const std::string& sql) = 0;
  // Prepares and caches s (checks its text).
  virtual Error Prepare(const StmtRef& s) = 0;
  virtual Result<ExecResult> Exec(const StmtRef& s, const Args& args) = 0;
  // Reads every row; a failure after some rows is returned in *fetch_err
  // with the rows read before it.
  virtual Error Query(const StmtRef& s, const Args& args, Fetched* out, Error* fetch_err) = 0;
  virtual void SetVariableLimit(int n) = 0;
  virtual int VariableLimit() = 0;
  // True once the connection is unusable.
  virtual bool Broken() = 0;
  // Frees what it caches that it can read again (SQLite's pages); the bytes.
  virtual size_t ReleaseMemory() { return 0; }
  // SQLite: a passive checkpoint of the write-ahead log.
  virtual Error Checkpoint() { return {}; }

  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  int applied_var_limit = -1;
};

// A SQLite pool's write-ahead log, shared by its connections.
struct WalLog {
  // Frames not yet copied back to the file, as the last commit or
  // checkpoint left them.
  std::atomic<int> pending{0};
  // An idle checkpoint is claimed or running.
  std::atomic<bool> claimed{false};
};

// wal (may be null) is the pool's log: it must outlive the connection.
Result<std::unique_ptr<Conn>> ConnectSQLite(const std::string& file, Synchronous sync, int page_size,
                                            WalLog* wal = nullptr);
Result<std::unique_ptr<Conn>> ConnectPostgres(const std::string& conninfo);

struct PoolImpl;

// A connection taken from the pool; given back when destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(PoolImpl* pool, std::unique_ptr<Conn> c) : pool_(pool), conn_(std::move(c)) {}
  Lease(Lease&& o) noexcept = default;
  Lease& operator=(Lease&& o) noexcept;
  ~Lease();
  Conn* operator->() const { return conn_.get(); }
  Conn* get() const { return conn_.get(); }

 private:
  void Release();
  PoolImpl* pool_ = nullptr;
  std::unique_ptr<Conn> conn_;
};

struct PoolImpl {
  // Every pool is known to ReleaseIdleMemory while it lives.
  PoolImpl();
  ~PoolImpl();
  PoolImpl(const PoolImpl&) = delete;
  PoolImpl& operator=(const PoolImpl&) = delete;

  Engine engine = Engine::SQLite;
  std::string driver;  // "sqlite3", "postgres", with "-trace"
  std::string target;  // file name or PostgreSQL connection string
  bool trace = false;
  Synchronous synchronous = Synchronous::Normal;  // SQLite
  int page_size = kDefaultSQLitePageSize;         // SQLite, a new file's
  WalLog wal;                                     // SQLite; outlives the connections below

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Conn>> idle;
  int open = 0;
  int64_t made = 0;  // connections made, ever
  int max_open = 0;
  int max_idle = 0;
  std::chrono::seconds lifetime{-1};
  int var_limit = -1;         // lowered limit (SetSQLiteVariableLimit)
  int native_var_limit = -1;  // the library's, read from the first connection

  Result<Lease> Acquire(Context ctx);
  void Release(std::unique_ptr<Conn> c);
  bool Expired(const Conn& c) const;
  size_t ReleaseIdleMemory();
};

struct StmtImpl {
  std::shared_ptr<PoolImpl> pool;
  std::string sql;
  uint64_t id = 0;
};

struct TxnImpl {
  std::shared_ptr<PoolImpl> pool;
  Lease conn;
  bool done = false;
};

uint64_t NextStmtID();

// The idle checkpoint: ClaimCheckpoint claims it when the pool's log is past
// kSQLiteIdleCheckpointPages and no claim is held; RunClaimedCheckpoint
// checkpoints on a pooled connection and gives the claim back.
bool ClaimCheckpoint(PoolImpl& pool);
void RunClaimedCheckpoint(PoolImpl& pool);

// Runs a statement under tracing when the pool has it on.
Result<ExecResult> RunExec(PoolImpl* pool, Conn* c, const StmtRef& s, const Args& args);
Result<Rows> RunQuery(PoolImpl* pool, Conn* c, const StmtRef& s, const Args& args);

using korvalin::GoQuote;

// s without the white space at either end.
std::string_view TrimSpace(std::string_view s);

// Writer registry for the trace check.
void RegisterWriterTask(int64_t id);
void UnregisterWriterTask(int64_t id);

}  // namespace korvalin::sqlutil::detail
