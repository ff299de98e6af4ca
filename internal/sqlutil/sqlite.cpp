// SQLite connections.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "internal/sqlutil/driver.h"

namespace korvalin::sqlutil::detail {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// Rewrites "$N" placeholders as "?N" outside literals, quoted names and
// comments, so SQLite numbers the slot N itself. *direct is true when every
// placeholder then has that form (no bare "?", no ":name"/"@name"/"$name").
std::string NumberPlaceholders(const std::string& sql, bool* direct) {
  std::string out;
  out.reserve(sql.size());
  *direct = true;
  size_t i = 0, n = sql.size();
  auto isdigit = [](char c) { return c >= '0' && c <= '9'; };
  auto isword = [&](char c) { return isdigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  while (i < n) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      char close = c == '[' ? ']' : c;
      size_t j = i + 1;
      while (j < n) {
        if (sql[j] == close) {
          if (close != ']' && j + 1 < n && sql[j + 1] == close) {
            j += 2;  // doubled quote inside the literal
            continue;
          }
          break;
        }
        ++j;
      }
      j = std::min(j + 1, n);
      out.append(sql, i, j - i);
      i = j;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      size_t j = sql.find('\n', i);
      j = j == std::string::npos ? n : j;
      out.append(sql, i, j - i);
      i = j;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      size_t j = sql.find("*/", i + 2);
      j = j == std::string::npos ? n : j + 2;
      out.append(sql, i, j - i);
      i = j;
    } else if (c == '$' && i + 1 < n && isdigit(sql[i + 1])) {
      out.push_back('?');
      ++i;
    } else {
      if (c == '?' && !(i + 1 < n && isdigit(sql[i + 1]))) *direct = false;
      if ((c == ':' || c == '@' || c == '$') && i + 1 < n && isword(sql[i + 1])) *direct = false;
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// Frames left uncopied by a checkpoint that reported log and copied (both
// -1 when the file is not in WAL mode).
int Uncopied(int log, int copied) { return log > copied ? log - copied : 0; }

// In place of SQLite's automatic checkpoint, after every commit of a
// connection: keeps its bound (the commit that takes the log past
// kSQLiteWalCheckpointPages checkpoints before it returns) and tells the
// pool how much is left for an idle checkpoint.
int OnWalCommit(void* arg, sqlite3* db, const char* name, int frames) {
  if (frames >= kSQLiteWalCheckpointPages) {
    int log = -1, copied = -1;
    if (sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) == SQLITE_OK) {
      frames = Uncopied(log, copied);
    }
  }
  static_cast<WalLog*>(arg)->pending.store(frames, std::memory_order_relaxed);
  return SQLITE_OK;
}

class SQLiteConn final : public Conn {
 public:
  SQLiteConn(sqlite3* db, WalLog* wal) : db_(db), wal_(wal) {}
  ~SQLiteConn() override {
    for (auto& [id, st] : cache_) sqlite3_finalize(st.stmt);
    for (sqlite3_stmt* st : control_) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }

  size_t ReleaseMemory() override {
    int before = 0, after = 0, high = 0;
    sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_USED, &before, &high, 0);
    sqlite3_db_release_memory(db_);
    sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_USED, &after, &high, 0);
    return before > after ? static_cast<size_t>(before - after) : 0;
  }

  Error ExecScript(const std::string& sql) override {
    // Every transaction runs these: compiled once per connection.
    for (size_t i = 0; i < std::size(kControl); ++i) {
      if (sql == kControl[i]) return Control(i);
    }
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
      std::string m = msg ? msg : sqlite3_errstr(rc);
      sqlite3_free(msg);
      return MakeError<DBError>(Engine::SQLite, std::move(m), "", sqlite3_extended_errcode(db_));
    }
    return {};
  }

  Error Prepare(const StmtRef& s) override {
    sqlite3_stmt* st = nullptr;
    bool direct = false;
    KV_TRY(Compile(s.sql, &st, &direct));
    if (s.id != 0) {
      cache_[s.id] = Cached{st, false, direct};
    } else {
      sqlite3_finalize(st);
    }
    return {};
  }

  Result<ExecResult> Exec(const StmtRef& s, const Args& args) override {
    Handle h;
    KV_TRY(Acquire(s, &h));
    Error err = Bind(h, args);
    ExecResult res;
    if (!err) {
      int rc;
      while ((rc = sqlite3_step(h.stmt)) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) {
        err = Fail();
      } else {
        res.rows_affected = sqlite3_changes64(db_);
        res.last_insert_id = sqlite3_last_insert_rowid(db_);
      }
    }
    Done(s, h);
    if (err) return err;
    return res;
  }

  Error Query(const StmtRef& s, const Args& args, Fetched* out, Error* fetch_err) override {
    Handle h;
    KV_TRY(Acquire(s, &h));
    if (Error err = Bind(h, args)) {
      Done(s, h);
      return err;
    }
    int n = sqlite3_column_count(h.stmt);
    out->columns.clear();
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(h.stmt, i);
      out->columns.emplace_back(name ? name : "");
    }
    int rc;
    bool first = true;
    Error err;
    while ((rc = sqlite3_step(h.stmt)) == SQLITE_ROW) {
      first = false;
      for (int i = 0; i < n; ++i) {
        Cell c;
        c.type = sqlite3_column_type(h.stmt, i);
        c.null = c.type == SQLITE_NULL;
        switch (c.type) {
          case SQLITE_INTEGER:
            c.i = sqlite3_column_int64(h.stmt, i);
            break;
          case SQLITE_FLOAT:
            c.d = sqlite3_column_double(h.stmt, i);
            break;
          case SQLITE_TEXT:
          case SQLITE_BLOB: {
            const void* p = c.type == SQLITE_BLOB ? sqlite3_column_blob(h.stmt, i)
                                                  : static_cast<const void*>(sqlite3_column_text(h.stmt, i));
            int len = sqlite3_column_bytes(h.stmt, i);
            if (p && len > 0) c.s.assign(static_cast<const char*>(p), static_cast<size_t>(len));
            break;
          }
          default:
            break;
        }
        out->cells.push_back(std::move(c));
      }
      ++out->rows;
    }
    if (rc != SQLITE_DONE) {
      // A failure on the first step is the query's own failure; a later one
      // ends the iteration with the rows read so far.
      if (first) {
        err = Fail();
      } else {
        *fetch_err = Fail();
      }
    }
    Done(s, h);
    return err;
  }

  void SetVariableLimit(int n) override { sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, n); }
  int VariableLimit() override { return sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1); }
  bool Broken() override { return false; }
  Error Checkpoint() override {
    int log = -1, copied = -1;
    int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    // Busy: another connection's checkpoint runs; it leaves its own count.
    if (rc == SQLITE_BUSY) return {};
    if (rc != SQLITE_OK) {
      return MakeError<DBError>(Engine::SQLite, sqlite3_errmsg(db_), "", sqlite3_extended_errcode(db_));
    }
    if (wal_) wal_->pending.store(Uncopied(log, copied), std::memory_order_relaxed);
    return {};
  }

 private:
  struct Cached {
    sqlite3_stmt* stmt;
    bool busy;
    bool direct;
  };
  struct Handle {
    sqlite3_stmt* stmt = nullptr;
    bool cached = false;
    bool direct = false;  // parameter slot N takes value N
  };

  static constexpr const char* kControl[] = {"BEGIN", "BEGIN IMMEDIATE", "COMMIT", "ROLLBACK"};

  Error Control(size_t i) {
    if (!control_[i]) {
      if (sqlite3_prepare_v2(db_, kControl[i], -1, &control_[i], nullptr) != SQLITE_OK) return Fail();
    }
    Error err;
    if (sqlite3_step(control_[i]) != SQLITE_DONE) err = Fail();
    sqlite3_reset(control_[i]);
    return err;
  }

  Error Fail() { return MakeError<DBError>(Engine::SQLite, sqlite3_errmsg(db_), "", sqlite3_extended_errcode(db_)); }

  Error Compile(const std::string& text, sqlite3_stmt** out, bool* direct) {
    const std::string sql = NumberPlaceholders(text, direct);
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), out, &tail);
    if (rc != SQLITE_OK) return Fail();
    if (*out == nullptr) return NewError("sql: empty statement text");
    // Only blanks and comments may follow the statement.
    if (tail && *tail) {
      sqlite3_stmt* extra = nullptr;
      const char* t2 = nullptr;
      int rc2 = sqlite3_prepare_v2(db_, tail, -1, &extra, &t2);
      if (extra) {
        sqlite3_finalize(extra);
        sqlite3_finalize(*out);
        *out = nullptr;
        return NewError("sql: a prepared statement text holds more than one statement");
      }
      if (rc2 != SQLITE_OK) {
        Error e = Fail();
        sqlite3_finalize(*out);
        *out = nullptr;
        return e;
      }
    }
    return {};
  }

  Error Acquire(const StmtRef& s, Handle* h) {
    if (s.id != 0) {
      auto it = cache_.find(s.id);
      if (it == cache_.end()) {
        KV_TRY(Prepare(s));
        it = cache_.find(s.id);
      }
      if (!it->second.busy) {
        it->second.busy = true;
        h->stmt = it->second.stmt;
        h->cached = true;
        h->direct = it->second.direct;
        return {};
      }
    }
    h->cached = false;
    return Compile(s.sql, &h->stmt, &h->direct);
  }

  void Done(const StmtRef& s, Handle& h) {
    if (!h.cached) {
      sqlite3_finalize(h.stmt);
      return;
    }
    sqlite3_reset(h.stmt);
    sqlite3_clear_bindings(h.stmt);
    cache_[s.id].busy = false;
  }

  // Binds args to the statement's parameters: "?" by position, "?NNN" and
  // "$NNN" by number, so "$2 ... $1" binds the second value first.
  Error Bind(const Handle& h, const Args& args) {
    sqlite3_stmt* st = h.stmt;
    int count = sqlite3_bind_parameter_count(st);
    int expected = 0;
    if (h.direct) {
      // Every placeholder is "?NNN": slot N is value N, with no name lookups
      // (each costs a walk of the parameter list, quadratic on long lists).
      if (static_cast<int>(args.size()) != count) {
        return Errorf("sql: expected {} arguments, got {}", count, args.size());
      }
      for (int i = 1; i <= count; ++i) KV_TRY(BindOne(st, i, i, args[static_cast<size_t>(i - 1)]));
      return {};
    }
    std::vector<std::pair<int, int>> slots;  // (slot, arg index)
    for (int i = 1; i <= count; ++i) {
      const char* name = sqlite3_bind_parameter_name(st, i);
      if (name && name[0] == '?') {
        expected = -1;  // marks numbered "?" below
        break;
      }
    }
    bool numbered_q = expected == -1;
    if (numbered_q) expected = 0;
    for (int i = 1; i <= count; ++i) {
      const char* name = sqlite3_bind_parameter_name(st, i);
      int arg = i;
      if (name) {
        if ((name[0] != '$' && name[0] != '?') || name[1] == '\0') {
          return Errorf("sql: unsupported placeholder {}", name);
        }
        char* end = nullptr;
        long v = std::strtol(name + 1, &end, 10);
        if (*end || v <= 0) return Errorf("sql: unsupported placeholder {}", name);
        arg = static_cast<int>(v);
      } else if (numbered_q) {
        continue;  // a slot below the largest "?NNN" that nothing names
      }
      expected = std::max(expected, arg);
      slots.emplace_back(i, arg);
    }
    if (static_cast<int>(args.size()) != expected) {
      return Errorf("sql: expected {} arguments, got {}", expected, args.size());
    }
    for (auto [slot, arg] : slots) KV_TRY(BindOne(st, slot, arg, args[static_cast<size_t>(arg - 1)]));
    return {};
  }

  Error BindOne(sqlite3_stmt* st, int slot, int arg, const Value& v) {
    int rc = SQLITE_OK;
    switch (v.kind()) {
      case Value::Kind::Null:
        rc = sqlite3_bind_null(st, slot);
        break;
      case Value::Kind::Int64:
      case Value::Kind::Bool:
        rc = sqlite3_bind_int64(st, slot, v.Int());
        break;
      case Value::Kind::Double:
        rc = sqlite3_bind_double(st, slot, v.Double());
        break;
      case Value::Kind::Text:
        rc = sqlite3_bind_text64(st, slot, v.Str().data(), v.Str().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case Value::Kind::Blob:
        // zeroblob(0) keeps an empty value a blob rather than NULL.
        rc = v.Str().empty() ? sqlite3_bind_zeroblob(st, slot, 0)
                             : sqlite3_bind_blob64(st, slot, v.Str().data(), v.Str().size(), SQLITE_TRANSIENT);
        break;
      case Value::Kind::Int64Array:
      case Value::Kind::TextArray:
        return Errorf("sql: array parameter ${} is not supported on SQLite", arg);
    }
    if (rc != SQLITE_OK) return Fail();
    return {};
  }

  sqlite3* db_;
  WalLog* wal_;
  std::unordered_map<uint64_t, Cached> cache_;
  sqlite3_stmt* control_[std::size(kControl)] = {};
};

// The files hold password and token hashes: a new database file is made
// readable by its owner only. SQLite gives its -wal and -shm files the main
// file's mode, so they follow. An existing file keeps the mode it has.
void CreatePrivateFile(const std::string& file) {
  if (file.empty() || file == ":memory:") return;  // nothing on disk
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // EEXIST and every other failure are left to sqlite3_open_v2, which
  // reports them in its own words.
  if (fd >= 0) ::close(fd);
}

}  // namespace

Result<std::unique_ptr<Conn>> ConnectSQLite(const std::string& file, Synchronous sync, int page_size, WalLog* wal) {
  // Before the library starts: its allocation statistics take one mutex
  // for the whole process on every allocation, which the readers of every
  // connection then queue on. Nothing reads them. (Ignored, harmlessly, if
  // something started the library first.)
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
  CreatePrivateFile(file);
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    return MakeError<DBError>(Engine::SQLite, std::move(msg), "", code);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  auto conn = std::make_unique<SQLiteConn>(db, wal);
  // WAL lets readers on other connections go on while the writer's
  // transaction is open. With NORMAL a commit is written to the log but not
  // synced: a crash of the process loses nothing, a power failure at most
  // the last commits, and the file stays whole either way. FULL syncs the
  // log at every commit. The mode comes first: turning a new file to WAL is
  // a write of its own, which then syncs as the mode says. The page size
  // comes before that first write, the only time it can take effect: a file
  // with pages already keeps its size (the file is never rewritten for it).
  KV_TRY(conn->ExecScript(fmt::format("PRAGMA page_size={}; PRAGMA synchronous={}; PRAGMA journal_mode=WAL", page_size,
                                      sync == Synchronous::Full ? "FULL" : "NORMAL")));
  if (wal) sqlite3_wal_hook(db, OnWalCommit, wal);
  return std::unique_ptr<Conn>(std::move(conn));
}

bool ClaimCheckpoint(PoolImpl& pool) {
  if (pool.engine != Engine::SQLite) return false;
  if (pool.wal.pending.load(std::memory_order_relaxed) < kSQLiteIdleCheckpointPages) return false;
  bool expected = false;
  return pool.wal.claimed.compare_exchange_strong(expected, true);
}

void RunClaimedCheckpoint(PoolImpl& pool) {
  std::unique_ptr<Conn> c;
  bool closed;
  {
    std::lock_guard<std::mutex> g(pool.mu);
    closed = pool.closed;
    c = std::move(pool.checkpointer);
  }
  // A closed pool opens no file again. On a failure the frames are left to
  // the next checkpoint, idle or in a commit.
  if (!closed) {
    if (!c) {
      auto r = ConnectSQLite(pool.target, pool.synchronous, pool.page_size, &pool.wal);
      if (r.ok()) c = std::move(r).value();
    }
    if (pool.before_checkpoint) pool.before_checkpoint();
    if (c) (void)c->Checkpoint();
  }
  std::lock_guard<std::mutex> g(pool.mu);
  pool.checkpointer = std::move(c);
  pool.wal.claimed.store(false);
  pool.checkpointed.notify_all();
}

}  // namespace korvalin::sqlutil::detail
