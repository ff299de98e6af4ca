/*
 * Runs SQL on SQLite or PostgreSQL through a connection pool and converts the fetched cells to C++
 * types. Open and OpenDriver build a PoolImpl and wrap it in a Database; connecting waits until a
 * call needs a connection. Exec and query calls pass through OnConn, which takes the transaction's
 * connection or leases one for the call. Query results are read into memory that Rows and Row
 * share, so they outlast the lease. The pool's mutex guards its limits, counters and idle list,
 * while connecting and closing happen outside it. A Txn keeps its lease until Commit or Rollback.
 */
#include "internal/sqlutil/sql.h"

#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>
#include <unordered_set>

#include "internal/log.h"
#include "internal/sqlutil/driver.h"

namespace korvalin::sqlutil {

const Error ErrNoRows = NewError("sql: no rows in result set");
const Error ErrUserExists = NewError("Username already exists");
const Error ErrTxDone = NewError("sql: transaction has already been committed or rolled back");

namespace {

// PostgreSQL type OIDs read here.
constexpr int kOidBool = 16;
constexpr int kOidBytea = 17;
}  // namespace

// ---------------------------------------------------------------------------
// Values

std::string Value::Redacted() const {
  // Gives only the type and size, which keeps argument contents out of the trace log: the text
  // hello becomes text(5).
  switch (kind_) {
    case Kind::Null:
      return "NULL";
    case Kind::Int64:
      return "int64";
    case Kind::Double:
      return "float64";
    case Kind::Bool:
      return "bool";
    case Kind::Text:
      return fmt::format("text({})", s_.size());
    case Kind::Blob:
      return fmt::format("blob({})", s_.size());
    case Kind::Int64Array:
      return fmt::format("int8[]({})", ints_.size());
    case Kind::TextArray:
      return fmt::format("text[]({})", texts_.size());
  }
  return "?";
}

// Empty when err is not a DBError, and also for a DBError made without a code, such as a failed
// connect.
std::string SQLState(const Error& err) {
  if (const DBError* e = As<DBError>(err)) return e->sqlstate;
  return {};
}

// 23505 is PostgreSQL's code for a unique violation. Errors from SQLite give false here whatever
// their cause.
bool IsUniqueConstraintViolationErr(const Error& err) {
  const DBError* e = As<DBError>(err);
  return e && e->engine == Engine::Postgres && e->sqlstate == "23505";
}

// ---------------------------------------------------------------------------
// Rows

namespace {
using detail::GoQuote;

// Relies on RunQuery, which fills this untyped pointer with a Fetched; storing another type there
// would make the cast undefined.
const detail::Fetched& FetchedOf(const Row::Data& d) { return *static_cast<const detail::Fetched*>(d.cells.get()); }

Error ConvertError(size_t col, const std::string& what, const std::string& target) {
  return Errorf("sql: Scan error on column index {}: converting {} to {} is unsupported", col, what, target);
}

// from_chars skips no blanks and takes no plus sign, and the pointer test refuses trailing
// characters. A partial match still writes *out, so its value counts only when this returns true.
bool ParseInt(std::string_view s, int64_t* out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::optional<std::string> HexToBytes(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 2);
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); i += 2) {
    int h = nib(s[i]), l = nib(s[i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    out.push_back(static_cast<char>(h * 16 + l));
  }
  return out;
}

// Elements of a one-dimensional PostgreSQL array literal; nullopt for NULL.
std::optional<std::vector<std::optional<std::string>>> ParsePGArray(std::string_view s) {
  std::vector<std::optional<std::string>> out;
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return std::nullopt;
  size_t i = 1, end = s.size() - 1;
  // An empty array is a valid result with no elements, different from the nullopt returned for bad
  // text.
  if (i == end) return out;
  while (i <= end) {
    std::string elem;
    // Quoting decides the meaning of NULL: {NULL} holds a missing element, {"NULL"} a four-letter
    // string.
    bool quoted = false;
    if (i < end && s[i] == '"') {
      quoted = true;
      ++i;
      while (i < end && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < end) ++i;
        elem.push_back(s[i++]);
      }
      if (i >= end) return std::nullopt;
      ++i;  // closing quote
    } else {
      while (i < end && s[i] != ',') elem.push_back(s[i++]);
      if (elem.find('{') != std::string::npos) return std::nullopt;  // nested arrays
    }
    if (!quoted && elem == "NULL") {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(std::move(elem));
    }
    if (i == end) break;
    if (s[i] != ',') return std::nullopt;
    ++i;
  }
  return out;
}
}  // namespace

size_t Row::size() const { return d_ ? d_->columns.size() : 0; }

bool Row::IsNull(size_t col) const {
  const auto& f = FetchedOf(*d_);
  return f.cells[index_ * f.columns.size() + col].null;
}

// Order matters: Rows made for a failed query carry an error and no data, and the error has to win
// over ErrNoRows.
Error Row::CheckScan(size_t n) const {
  if (err_) return err_;
  if (!d_) return ErrNoRows;
  if (n != d_->columns.size()) {
    return Errorf("sql: expected {} destination arguments in Scan, not {}", d_->columns.size(), n);
  }
  return {};
}

namespace {
// The elements of an array cell: PostgreSQL only, never NULL.
Result<std::vector<std::optional<std::string>>> ArrayElements(const detail::Cell& c, bool pg, size_t col) {
  if (c.null) return ConvertError(col, "NULL", "array");
  if (!pg) return Errorf("sql: Scan error on column index {}: arrays are PostgreSQL only", col);
  auto elems = ParsePGArray(c.s);
  if (!elems) return Errorf("sql: Scan error on column index {}: bad array text", col);
  return std::move(*elems);
}
}  // namespace

// Finds the cell at index_ * columns + col, so row 2, column 1 of a 3-column result is cell 7.
// Neither d_ nor col is checked, so both must be valid before a ScanColumn runs.
#define KV_CELL()                                                     \
  const auto& f_ = FetchedOf(*d_);                                    \
  const detail::Cell& c = f_.cells[index_ * f_.columns.size() + col]; \
  const bool pg = d_->engine == Engine::Postgres

Error Row::ScanColumn(size_t col, int64_t& out) const {
  KV_CELL();
  if (c.null) return ConvertError(col, "NULL", "int64");
  if (!pg) {
    if (c.type == SQLITE_INTEGER) {
      out = c.i;
      return {};
    }
    if (c.type == SQLITE_FLOAT) {
      // Truncates toward zero, so 0.9 reads as 0.
      out = static_cast<int64_t>(c.d);
      return {};
    }
  }
  if (pg && c.type == kOidBool) {
    out = c.s == "t" ? 1 : 0;
    return {};
  }
  if (!ParseInt(c.s, &out))
    return Errorf("sql: Scan error on column index {}: converting {} to int64", col, GoQuote(c.s));
  return {};
}

// Everything the 64-bit overload accepts is accepted here, bools and floats included, as long as
// the value fits.
Error Row::ScanColumn(size_t col, int32_t& out) const {
  int64_t v = 0;
  KV_TRY(ScanColumn(col, v));
  if (v < INT32_MIN || v > INT32_MAX)
    return Errorf("sql: Scan error on column index {}: value {} out of range", col, v);
  out = static_cast<int32_t>(v);
  return {};
}

Error Row::ScanColumn(size_t col, bool& out) const {
  KV_CELL();
  if (c.null) return ConvertError(col, "NULL", "bool");
  if (pg) {
    if (c.type == kOidBool) {
      out = c.s == "t";
      return {};
    }
    int64_t v = 0;
    if (ParseInt(c.s, &v)) {
      out = v != 0;
      return {};
    }
    return ConvertError(col, GoQuote(c.s), "bool");
  }
  if (c.type == SQLITE_INTEGER) {
    out = c.i != 0;
    return {};
  }
  if (c.type == SQLITE_FLOAT) {
    out = c.d != 0;
    return {};
  }
  if (c.s == "1" || c.s == "true" || c.s == "TRUE" || c.s == "t") {
    out = true;
  } else if (c.s == "0" || c.s == "false" || c.s == "FALSE" || c.s == "f") {
    out = false;
  } else {
    return ConvertError(col, GoQuote(c.s), "bool");
  }
  return {};
}

Error Row::ScanColumn(size_t col, double& out) const {
  KV_CELL();
  if (c.null) return ConvertError(col, "NULL", "float64");
  if (!pg && c.type == SQLITE_INTEGER) {
    out = static_cast<double>(c.i);
    return {};
  }
  if (!pg && c.type == SQLITE_FLOAT) {
    out = c.d;
    return {};
  }
  char* end = nullptr;
  out = std::strtod(c.s.c_str(), &end);
  if (end == c.s.c_str() || *end) return ConvertError(col, GoQuote(c.s), "float64");
  return {};
}

Error Row::ScanColumn(size_t col, std::string& out) const {
  KV_CELL();
  if (c.null) return ConvertError(col, "NULL", "string");
  if (pg) {
    if (c.type == kOidBytea) {
      // A bytea cell holds \x followed by two hex digits per byte; any other form is an error, not
      // raw bytes.
      if (c.s.rfind("\\x", 0) != 0) return Errorf("sql: Scan error on column index {}: bad bytea text", col);
      auto b = HexToBytes(std::string_view(c.s).substr(2));
      if (!b) return Errorf("sql: Scan error on column index {}: bad bytea text", col);
      out = std::move(*b);
      return {};
    }
    out = c.s;
    return {};
  }
  switch (c.type) {
    case SQLITE_INTEGER:
      out = std::to_string(c.i);
      break;
    case SQLITE_FLOAT:
      out = fmt::format("{}", c.d);
      break;
    default:
      out = c.s;
  }
  return {};
}

Error Row::ScanColumn(size_t col, Blob& out) const { return ScanColumn(col, out.bytes); }

// Keeps NULL elements as nullopt; the plain int64_t overload below calls this one and refuses
// them.
Error Row::ScanColumn(size_t col, std::vector<std::optional<int64_t>>& out) const {
  KV_CELL();
  KV_ASSIGN_OR_RETURN(auto elems, ArrayElements(c, pg, col));
  out.clear();
  out.reserve(elems.size());
  for (const auto& e : elems) {
    if (!e) {
      out.emplace_back(std::nullopt);
      continue;
    }
    int64_t v = 0;
    if (!ParseInt(*e, &v)) return Errorf("sql: Scan error on column index {}: bad int8 array element", col);
    out.emplace_back(v);
  }
  return {};
}

Error Row::ScanColumn(size_t col, std::vector<int64_t>& out) const {
  std::vector<std::optional<int64_t>> tmp;
  KV_TRY(ScanColumn(col, tmp));
  out.clear();
  out.reserve(tmp.size());
  for (const auto& v : tmp) {
    if (!v) return ConvertError(col, "NULL array element", "int64");
    out.push_back(*v);
  }
  return {};
}

Error Row::ScanColumn(size_t col, std::vector<std::string>& out) const {
  KV_CELL();
  KV_ASSIGN_OR_RETURN(auto elems, ArrayElements(c, pg, col));
  out.clear();
  out.reserve(elems.size());
  for (const auto& e : elems) {
    if (!e) return ConvertError(col, "NULL array element", "string");
    out.push_back(*e);
  }
  return {};
}
#undef KV_CELL

Rows::Rows(std::shared_ptr<const Row::Data> d, Error fetch_err) : d_(std::move(d)), err_(std::move(fetch_err)) {}

// Moves before the first row is readable: next_ starts the scan, and Current looks at row next_ -
// 1.
bool Rows::Next() {
  if (closed_ || !d_) return false;
  if (next_ >= d_->rows) {
    closed_ = true;
    return false;
  }
  ++next_;
  return true;
}

// The Row holds a share of the data, which is why RowFrom can return one after its Rows is
// destroyed.
Row Rows::Current() const {
  if (!d_ || next_ == 0) return Row({}, 0, NewError("sql: Scan called without calling Next"));
  return Row(d_, next_ - 1);
}

Error Rows::Close() {
  closed_ = true;
  return {};
}

const std::vector<std::string>& Rows::Columns() const {
  static const std::vector<std::string> kNone;
  return d_ ? d_->columns : kNone;
}

CloseRows::~CloseRows() {
  if (Error err = rows_.Close()) {
    LoggerFromContext(ctx_).WithError(err).Error(LogFormat(name_ + ": rows.close() failed"));
  }
}

// ---------------------------------------------------------------------------
// Tracing

namespace {
// SetTracingForTesting stores 0 or 1 here, and either wins over the environment.
std::atomic<int> g_trace_override{-1};  // -1: environment

std::mutex g_registry_mu;
// Call with g_registry_mu held. The set is never freed, so threads still running at process exit
// can use it.
std::unordered_set<int64_t>& Registry() {
  static auto* r = new std::unordered_set<int64_t>();
  return *r;
}
bool IsWriterTask(int64_t id) {
  std::lock_guard<std::mutex> g(g_registry_mu);
  return Registry().count(id) != 0;
}

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Warns when a statement that does not begin with SELECT runs on a thread not registered as a
// writer. The match is on upper-case letters after leading blanks, so an INSERT warns and so does
// a query that starts with WITH. The statement text is logged, its arguments are not.
void TrackTask(std::string_view sql) {
  int64_t id = CurrentTaskID();
  if (IsWriterTask(id)) return;
  std::string_view q = TrimSpace(sql);
  if (q.rfind("SELECT", 0) == 0) return;
  Log().Warnf("unsafe goid {}: SQL executed not on an ExclusiveWriter: {}", id, q);
}

// Ordinals count from 1: the arguments 7 and "abc" give [{Name: Ordinal:1 Value:int64} {Name:
// Ordinal:2 Value:text(3)}].
std::string RedactedArgs(const Args& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += " ";
    out += fmt::format("{{Name: Ordinal:{} Value:{}}}", i + 1, args[i].Redacted());
  }
  return out + "]";
}

std::string RedactedCell(const detail::Cell& c, bool pg) {
  if (c.null) return "NULL";
  if (pg) return fmt::format("text({})", c.s.size());
  switch (c.type) {
    case SQLITE_INTEGER:
      return "int64";
    case SQLITE_FLOAT:
      return "float64";
    case SQLITE_BLOB:
      return fmt::format("blob({})", c.s.size());
    default:
      return fmt::format("text({})", c.s.size());
  }
}

std::string GoDuration(Clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns < 1000) return fmt::format("{}ns", ns);
  if (ns < 1000000) return fmt::format("{}µs", static_cast<double>(ns) / 1e3);
  if (ns < 1000000000) return fmt::format("{}ms", static_cast<double>(ns) / 1e6);
  return fmt::format("{}s", static_cast<double>(ns) / 1e9);
}
}  // namespace

bool ParseTraceSwitch(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

// The environment is read once, at the first call, so later changes to the variable are not seen.
bool TracingEnabled() {
  static const bool from_env = ParseTraceSwitch(std::getenv("KORVALIN_TRACE_SQL"));
  int o = g_trace_override.load();
  return o < 0 ? from_env : o == 1;
}

// Open copies the switch into the pool, so set it before opening; pools already open keep what
// they have.
void SetTracingForTesting(bool on) { g_trace_override.store(on ? 1 : 0); }

int64_t CurrentTaskID() {
  thread_local const int64_t id = static_cast<int64_t>(::syscall(SYS_gettid));
  return id;
}

namespace detail {

// Pair this with UnregisterWriterTask on the same id. The kernel reuses thread ids, so a stale
// entry would silence TrackTask for an unrelated thread.
void RegisterWriterTask(int64_t id) {
  std::lock_guard<std::mutex> g(g_registry_mu);
  Registry().insert(id);
}
void UnregisterWriterTask(int64_t id) {
  std::lock_guard<std::mutex> g(g_registry_mu);
  Registry().erase(id);
}

// Without tracing this only passes the call on. With it, the log line is written after the
// statement ends, and a failure is logged with its message and 0 rows.
Result<ExecResult> RunExec(PoolImpl* pool, Conn* c, const StmtRef& s, const Args& args) {
  if (!pool->trace) return c->Exec(s, args);
  auto start = Clock::now();
  Result<ExecResult> r = c->Exec(s, args);
  auto took = Clock::now() - start;
  TrackTask(s.sql);
  Log()
      .WithField("duration", GoDuration(took))
      .WithField("error", r.ok() ? std::string() : r.error().Message())
      .WithField("rows", r.ok() ? r->rows_affected : 0)
      .Debug(LogFormat("executed sql query " + s.sql + " args: " + RedactedArgs(args)));
  return r;
}

// Two errors are kept apart: err means the query failed and gives no Rows, while fetch_err travels
// inside the Rows next to whatever rows were fetched.
Result<Rows> RunQuery(PoolImpl* pool, Conn* c, const StmtRef& s, const Args& args) {
  auto f = std::make_shared<Fetched>();
  Error fetch_err;
  auto start = Clock::now();
  Error err = c->Query(s, args, f.get(), &fetch_err);
  if (pool->trace) {
    auto took = Clock::now() - start;
    TrackTask(s.sql);
    Error shown = err ? err : fetch_err;
    Log()
        .WithField("duration", GoDuration(took))
        .WithField("error", shown ? shown.Message() : std::string())
        .WithField("rows", f->rows)
        .Debug(LogFormat("executed sql query " + s.sql + " args: " + RedactedArgs(args)));
    if (!err) {
      const bool pg = pool->engine == Engine::Postgres;
      std::string cols;
      for (size_t i = 0; i < f->columns.size(); ++i) cols += (i ? " | " : "") + f->columns[i];
      for (size_t r = 0; r < f->rows; ++r) {
        Log().Debug(LogFormat(cols));
        std::string vals;
        for (size_t i = 0; i < f->columns.size(); ++i) {
          vals += (i ? " | " : "") + RedactedCell(f->cells[r * f->columns.size() + i], pg);
        }
        Log().Debug(LogFormat(vals));
      }
    }
  }
  if (err) return err;
  auto d = std::make_shared<Row::Data>();
  d->columns = f->columns;
  d->rows = f->rows;
  d->engine = pool->engine;
  // This share keeps the cells alive for as long as a Rows or Row needs them.
  d->cells = f;
  return Rows(std::move(d), std::move(fetch_err));
}

// Starts at 1 because id 0 marks one-off text. Ids are unique across the process, so statements
// from different pools cannot collide.
uint64_t NextStmtID() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

// ---------------------------------------------------------------------------
// Pool

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // The connection held so far goes back first. Moving conn_ out then leaves o empty, so o's
    // destructor returns nothing.
    Release();
    pool_ = o.pool_;
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Lease::~Lease() { Release(); }

// Does nothing on an empty lease, and conn_ is null afterwards, so a repeated call is harmless.
void Lease::Release() {
  if (pool_ && conn_) pool_->Release(std::move(conn_));
  conn_.reset();
}

bool PoolImpl::Expired(const Conn& c) const {
  return lifetime.count() > 0 && std::chrono::steady_clock::now() - c.created >= lifetime;
}

// Takes the idle connection returned last, else opens a new one if the limit allows, else waits.
// open counts idle, leased and still connecting ones: with max_open 2 and both leased, a third
// caller waits. The new slot is counted before the lock is dropped for the connect; otherwise two
// callers could both take the last one.
Result<Lease> PoolImpl::Acquire(Context ctx) {
  if (ctx.Done()) return ctx.Err();
  std::unique_ptr<Conn> conn;
  {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      while (!idle.empty()) {
        std::unique_ptr<Conn> c = std::move(idle.back());
        idle.pop_back();
        // Over the limit (lowered since): retire the idle connection.
        if (Expired(*c) || c->Broken() || (max_open > 0 && open > max_open)) {
          --open;
          // Closing may take a while, so other callers get the lock meanwhile. idle can change
          // during that time, which is why the loop tests it afresh.
          lock.unlock();
          c.reset();
          lock.lock();
          continue;
        }
        conn = std::move(c);
        break;
      }
      if (conn) break;
      if (max_open <= 0 || open < max_open) {
        ++open;
        break;
      }
      // A true predicate only means that a new try is worthwhile; the outer loop does the taking,
      // and the idle connection found may still prove expired or broken.
      if (!ctx.Wait(lock, cv, [&] { return !idle.empty() || open < max_open || max_open <= 0; })) {
        return ctx.Err();
      }
    }
  }
  if (!conn) {
    auto r = engine == Engine::SQLite ? ConnectSQLite(target, synchronous) : ConnectPostgres(target);
    if (!r.ok()) {
      std::lock_guard<std::mutex> g(mu);
      // Gives the reserved slot back and wakes a waiter. Without this, each failed connect would
      // shrink the pool for good.
      --open;
      cv.notify_one();
      return r.error();
    }
    conn = std::move(r).value();
    int native = conn->VariableLimit();
    std::lock_guard<std::mutex> g(mu);
    ++made;
    // Kept from the first connection, so that MaxVariables can answer later without leasing one.
    if (native_var_limit < 0) native_var_limit = native;
  }
  int want;
  {
    std::lock_guard<std::mutex> g(mu);
    want = var_limit;
  }
  // SetSQLiteVariableLimit only stores the number; each connection picks it up here at its next
  // lease.
  if (want > 0 && conn->applied_var_limit != want) {
    conn->SetVariableLimit(want);
    conn->applied_var_limit = want;
  }
  return Lease(this, std::move(conn));
}

// Either pools c or closes it. Both paths notify, because a waiter can use a returned connection
// as well as a freed slot.
void PoolImpl::Release(std::unique_ptr<Conn> c) {
  std::unique_lock<std::mutex> lock(mu);
  if (c->Broken() || Expired(*c) || max_idle <= 0 || static_cast<int>(idle.size()) >= max_idle) {
    --open;
    cv.notify_one();
    lock.unlock();
    c.reset();
    return;
  }
  idle.push_back(std::move(c));
  cv.notify_one();
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Stmt

namespace {
// Rows after the first are dropped. With no row, a fetch error comes before ErrNoRows, so a broken
// read is not mistaken for an empty result.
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
  // Inside a transaction no second connection is leased, so a pool capped at one does not wait for
  // itself.
  if (txn) {
    KV_TRY(TxnUsable(txn));
    if (ctx.Done()) return ctx.Err();
    return run(txn->impl()->conn.get());
  }
  // The lease ends when this function returns, on failure too, so the connection is held only for
  // this one call.
  KV_ASSIGN_OR_RETURN(detail::Lease c, pool->Acquire(ctx));
  return run(c.get());
}
}  // namespace

const std::string& Stmt::Text() const {
  static const std::string kEmpty;
  return impl_ ? impl_->sql : kEmpty;
}

// Shares the prepared statement and keeps txn as a pointer, so the bound copy must not be run
// after txn is destroyed. A null txn gives an unbound statement.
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

// Covers early returns and exceptions: a Txn dropped without Commit or Rollback is rolled back
// here, and the error is discarded.
Txn::~Txn() {
  if (!impl_->done) (void)Rollback();
}

bool Txn::Done() const { return impl_->done; }

Error Txn::Commit() {
  if (impl_->done) return ErrTxDone;
  // Set before the statement runs, so a failed commit is final: a second Commit or a Rollback gets
  // ErrTxDone.
  impl_->done = true;
  detail::Conn* c = impl_->conn.get();
  // PGConn::ExecScript compares against exactly this text to notice a commit that became a
  // rollback; another spelling would bypass that test.
  Error err = c->ExecScript("COMMIT");
  if (err) {
    // A commit that failed can leave SQLite's transaction open: end it so
    // the connection goes back to the pool clean.
    (void)c->ExecScript("ROLLBACK");
  }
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

// Passing this makes OnConn use the transaction's connection. The call goes through db_, so the
// Database must still exist.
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
  // Declared outside the lock's scope, so the connections close after the mutex is free.
  std::vector<std::unique_ptr<detail::Conn>> idle;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    idle.swap(impl_->idle);
    impl_->open -= static_cast<int>(idle.size());
    // Connections still leased (statements kept elsewhere) close when
    // given back.
    impl_->max_idle = 0;
  }
}

Engine Database::engine() const { return impl_->engine; }
const std::string& Database::DriverName() const { return impl_->driver; }

// Preparing on one connection at once brings SQL errors out here; other PostgreSQL connections
// prepare the text when they first run it. The Stmt shares the pool, so it may outlive the
// Database.
Result<Stmt> Database::Prepare(std::string_view sql) {
  if (TrimSpace(sql).empty()) return NewError("sql: empty statement text");
  auto s = std::make_shared<detail::StmtImpl>();
  s->pool = impl_;
  s->sql = std::string(sql);
  s->id = detail::NextStmtID();
  KV_ASSIGN_OR_RETURN(detail::Lease c, impl_->Acquire(Context::Background()));
  KV_TRY(c->Prepare(detail::StmtRef{s->sql, s->id}));
  return Stmt(std::move(s), nullptr);
}

Result<std::unique_ptr<Txn>> Database::Begin(Context ctx) {
  auto t = std::make_unique<detail::TxnImpl>();
  t->pool = impl_;
  KV_ASSIGN_OR_RETURN(t->conn, impl_->Acquire(ctx));
  // If BEGIN fails, t is destroyed on return and its lease gives the connection back.
  KV_TRY(t->conn->ExecScript("BEGIN"));
  return std::make_unique<Txn>(this, std::move(t));
}

Result<ExecResult> Database::ExecArgs(Context ctx, Txn* txn, std::string_view sql, const Args& args) {
  std::string text(sql);
  detail::StmtRef ref{text, 0};
  auto run = [&](detail::Conn* c) -> Result<ExecResult> {
    // Without arguments the text runs as a script, which on PostgreSQL may hold several
    // statements. The caller then gets a default ExecResult instead of a row count, and RunExec's
    // trace line is not written.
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

// Idle connections above a lowered limit are not closed here; Acquire retires them as it meets
// them. Waiters are woken because a raised limit may let them connect.
void Database::SetMaxOpenConns(int n) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->max_open = n;
  if (n > 0 && impl_->max_idle > n) impl_->max_idle = n;
  impl_->cv.notify_all();
}
void Database::SetMaxIdleConns(int n) {
  // Declared before the guard and so destroyed after it: the connections close once the mutex is
  // released.
  std::vector<std::unique_ptr<detail::Conn>> drop;
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->max_idle = (impl_->max_open > 0 && n > impl_->max_open) ? impl_->max_open : n;
  int keep = impl_->max_idle < 0 ? 0 : impl_->max_idle;
  while (static_cast<int>(impl_->idle.size()) > keep) {
    drop.push_back(std::move(impl_->idle.back()));
    impl_->idle.pop_back();
    --impl_->open;
  }
  impl_->cv.notify_all();
}
// Closes nothing by itself; Acquire and Release test the age when they next handle a connection,
// and 0 or less turns the test off.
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
  if (impl_->engine == Engine::Postgres) return 65535;
  {
    // Known without a connection, so a writer holding the last one of a
    // capped pool can still ask.
    std::lock_guard<std::mutex> g(impl_->mu);
    // A limit that was set comes before the native one, and leasing a connection is the last
    // resort.
    if (impl_->var_limit > 0) return impl_->var_limit;
    if (impl_->native_var_limit > 0) return impl_->native_var_limit;
  }
  auto c = impl_->Acquire(Context::Background());
  if (!c.ok()) return 999;  // SQLite's smallest historical limit
  return (*c)->VariableLimit();
}

void Database::SetSQLiteVariableLimit(int n) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->var_limit = n;
}

// ---------------------------------------------------------------------------
// Open

namespace {
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// whole is the full DSN and serves only the error text. %20 gives a space, while %zz or a lone %2
// at the end is an error.
Result<std::string> PercentDecode(std::string_view s, std::string_view whole) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return Errorf("parse {}: invalid URL escape {}", detail::GoQuote(whole), detail::GoQuote(bad));
      }
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}
}  // namespace

Result<std::string> ParseFileURI(std::string_view dsn) {
  if (dsn.rfind("file:", 0) != 0) return NewError("ParseFileURI expects SQLite connection string");
  for (char ch : dsn) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      return Errorf("parse {}: net/url: invalid control character in URL", detail::GoQuote(dsn));
    }
  }
  std::string_view rest = dsn.substr(5);
  // Fragment and query never reach SQLite.
  std::string_view body = rest.substr(0, rest.find_first_of("?#"));
  std::string name;
  if (body.empty() || body.front() != '/') {
    name = std::string(body);  // opaque: taken as written
  } else {
    std::string_view path = body;
    if (path.rfind("//", 0) == 0) {
      path.remove_prefix(2);
      size_t slash = path.find('/');
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    }
    KV_ASSIGN_OR_RETURN(name, PercentDecode(path, dsn));
  }
  // Reached by file: alone and by a host without a path.
  if (name.empty()) return Errorf("invalid file uri: {}", dsn);
  return name;
}

// Prepares a DSN for the log in three passes: user info between :// and @ is removed, then
// password is masked in key=value strings, then in a URL query. host=db password='a b' user=u
// becomes host=db password=REDACTED user=u.
std::string RedactDataSourceName(std::string_view dsn) {
  static const std::regex kUserInfo("://[^@]*@");
  static const std::regex kPassword(R"((^|\s)password\s*=\s*('([^'\\]|\\.)*'|\S*))", std::regex::icase);
  std::string out = std::regex_replace(std::string(dsn), kUserInfo, "://");
  out = std::regex_replace(out, kPassword, "$1password=REDACTED");
  // URL query form (?password=...)
  static const std::regex kQueryPassword(R"(([?&])password=[^&]*)", std::regex::icase);
  return std::regex_replace(out, kQueryPassword, "$1password=REDACTED");
}

// Text from the caller wins; the environment variable is read only when that is empty, and if both
// are empty the mode is Normal. Case is ignored, so FULL is accepted.
Result<Synchronous> ParseSynchronous(std::string_view text) {
  std::string mode(text);
  if (mode.empty()) {
    const char* env = std::getenv("KORVALIN_SQLITE_SYNCHRONOUS");
    mode = env ? env : "";
  }
  std::transform(mode.begin(), mode.end(), mode.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (mode.empty() || mode == "normal") return Synchronous::Normal;
  if (mode == "full") return Synchronous::Full;
  return Errorf("unknown SQLite synchronous mode {} (want \"normal\" or \"full\")", detail::GoQuote(mode));
}

int DefaultMaxOpenConns(Engine engine) {
  if (engine == Engine::Postgres) return 10;
  // Readers run side by side on their own connections; twice the cores
  // keeps every core busy while some readers wait on the disk.
  unsigned cores = std::thread::hardware_concurrency();
  // 8 cores give 16, 1 core gives 4 and 48 cores give 64. hardware_concurrency may return 0 when
  // the count is unknown, which also ends at 4.
  return static_cast<int>(std::clamp(2 * cores, 4u, 64u));
}

namespace {
// The pool limits of opts, as the engine's pool reads them (<= 0: none).
void ApplyLimits(Database& db, Engine engine, int open, int idle) {
  // 0 asks for the default; a negative value means no limit for open and no idle connections for
  // idle. PostgreSQL with 0 and 0 gets 10 open and 2 idle, while SQLite keeps as many idle as it
  // may open.
  if (open == 0) open = DefaultMaxOpenConns(engine);
  if (open < 0) open = 0;
  if (idle == 0) idle = engine == Engine::Postgres ? 2 : (open > 0 ? open : DefaultMaxOpenConns(engine));
  if (idle < 0) idle = 0;
  // The open limit goes first, because SetMaxIdleConns caps its value by it: 20 idle with 10 open
  // is stored as 10.
  db.SetMaxOpenConns(open);
  db.SetMaxIdleConns(idle);
}
}  // namespace

// Passes target on as it is, without ParseFileURI. Nothing is connected here, so an unreachable
// target shows at the first use, while a bad synchronous mode in the environment fails at once.
Result<std::unique_ptr<Database>> OpenDriver(Engine engine, const std::string& target) {
  auto pool = std::make_shared<detail::PoolImpl>();
  pool->engine = engine;
  pool->driver = engine == Engine::SQLite ? "sqlite3" : "postgres";
  pool->target = target;
  if (engine == Engine::SQLite) {
    KV_ASSIGN_OR_RETURN(pool->synchronous, ParseSynchronous(""));
  }
  auto db = std::make_unique<Database>(pool);
  ApplyLimits(*db, engine, 0, 0);
  return db;
}

Result<std::unique_ptr<Database>> Open(const DatabaseOptions& opts) {
  auto pool = std::make_shared<detail::PoolImpl>();
  const std::string& dsn = opts.ConnectionString.str();
  if (opts.ConnectionString.IsSQLite()) {
    auto name = ParseFileURI(dsn);
    if (!name.ok()) return Errorf("ParseFileURI: {}", name.error());
    pool->engine = Engine::SQLite;
    pool->driver = "sqlite3";
    pool->target = *name;
    auto sync = ParseSynchronous(opts.SQLiteSynchronous);
    if (!sync.ok()) return Errorf("sqlite_synchronous: {}", sync.error());
    pool->synchronous = *sync;
  } else {
    pool->engine = Engine::Postgres;
    pool->driver = "postgres";
    pool->target = dsn;
  }
  // Read once per pool, so RunExec and RunQuery follow the pool's flag and not later changes of
  // the switch.
  pool->trace = TracingEnabled();
  if (pool->trace) pool->driver += "-trace";
  auto db = std::make_unique<Database>(pool);
  ApplyLimits(*db, pool->engine, opts.MaxOpenConns(), opts.MaxIdleConns());
  db->SetConnMaxLifetime(opts.ConnMaxLifetime());
  Log()
      .WithField("MaxOpenConns", db->MaxOpenConns())
      .WithField("MaxIdleConns", db->MaxIdleConns())
      .WithField("ConnMaxLifetime", opts.ConnMaxLifetimeSeconds)
      .WithField("dataSourceName", RedactDataSourceName(dsn))
      .Debug("Setting DB connection limits");
  return db;
}

// ---------------------------------------------------------------------------
// Statement helpers

Error StatementList::Prepare(Database* db) const {
  // Stops at the first statement that fails; slots filled before it keep their statements.
  for (const auto& e : entries_) {
    KV_ASSIGN_OR_RETURN(*e.slot, db->Prepare(e.sql));
  }
  return {};
}

// offset is the number of placeholders already used: count 3 and offset 2 give ($3, $4, $5), and
// count 0 gives ().
std::string QueryVariadicOffset(int count, int offset) {
  std::string out = "(";
  for (int i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += "$" + std::to_string(offset + i + 1);
  }
  return out + ")";
}

std::string ExpandList(std::string_view tmpl, int count, int offset) {
  std::string out(tmpl);
  size_t at = out.find("($1)");
  if (at == std::string::npos) return out;
  // Replaces the 4 characters of the first ($1) only: with count 3 and offset 0, id IN ($1)
  // becomes id IN ($1, $2, $3).
  out.replace(at, 4, QueryVariadicOffset(count, offset));
  return out;
}

// ---------------------------------------------------------------------------
// Transactions

Error WithTransaction(Database* db, const std::function<Error(Txn*)>& fn) {
  // fn has to leave the ending to this function; if it commits by itself and returns success, the
  // Commit at the end gives ErrTxDone.
  auto txn = db->Begin(Context::Background());
  if (!txn.ok()) return Errorf("sqlutil.WithTransaction.Begin: {}", txn.error());
  Txn* t = txn->get();
  Error err;
  try {
    err = fn(t);
  } catch (...) {
    (void)t->Rollback();
    throw;
  }
  if (err) {
    (void)t->Rollback();
    // The caller gets fn's own error; one from the rollback is dropped, as it would hide the
    // cause.
    return err;
  }
  return t->Commit();
}

Error EndTransaction(Transaction* txn, bool succeeded) { return succeeded ? txn->Commit() : txn->Rollback(); }

void EndTransactionWithCheck(Transaction* txn, bool succeeded, Error* err) {
  if (Error e = EndTransaction(txn, succeeded)) {
    // An error already in *err is the earlier cause and is kept. err itself must not be null.
    if (!*err) *err = e;
  }
}

}  // namespace korvalin::sqlutil
