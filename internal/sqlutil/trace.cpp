// Running statements under SQL tracing: timings, redacted arguments and
// rows, and the warning for a write made off the writer.

#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "internal/log.h"
#include "internal/sqlutil/driver.h"
#include "internal/sqlutil/sql.h"

namespace korvalin::sqlutil {

namespace {
// Below 0 the environment decides; 0 forces tracing off and 1 forces it on.
std::atomic<int> g_trace_override{-1};  // -1: environment

// Guards the set that Registry returns; hold it for every access.
std::mutex g_registry_mu;
// The set is allocated once and never destroyed, so a detached writer task can still use it while
// the process exits.
std::unordered_set<int64_t>& Registry() {
  static auto* r = new std::unordered_set<int64_t>();
  return *r;
}
bool IsWriterTask(int64_t id) {
  std::lock_guard<std::mutex> g(g_registry_mu);
  return Registry().count(id) != 0;
}

// Judges the calling thread, so it must run on the thread that executed the statement. Writer
// tasks pass; elsewhere only statements that begin with uppercase SELECT, after trimming, go
// without a warning.
void TrackTask(std::string_view sql) {
  int64_t id = CurrentTaskID();
  if (IsWriterTask(id)) return;
  std::string_view q = detail::TrimSpace(sql);
  if (q.rfind("SELECT", 0) == 0) return;
  Log().Warnf("unsafe goid {}: SQL executed not on an ExclusiveWriter: {}", id, q);
}

std::string RedactedArgs(const Args& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += " ";
    // Doubled braces print as single ones. The arguments 7 and "abc" give [{Name: Ordinal:1
    // Value:int64} {Name: Ordinal:2 Value:text(3)}].
    out += fmt::format("{{Name: Ordinal:{} Value:{}}}", i + 1, args[i].Redacted());
  }
  return out + "]";
}

std::string RedactedCell(const detail::Cell& c, bool pg) {
  if (c.null) return "NULL";
  // For Postgres the cell's type is not consulted: every non-null value shows as text with its
  // byte count.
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

// Picks the largest unit that the whole nanosecond count reaches: 999 stays 999ns, 1500 becomes
// 1.5µs.
std::string GoDuration(Clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns < 1000) return fmt::format("{}ns", ns);
  if (ns < 1000000) return fmt::format("{}µs", static_cast<double>(ns) / 1e3);
  if (ns < 1000000000) return fmt::format("{}ms", static_cast<double>(ns) / 1e6);
  return fmt::format("{}s", static_cast<double>(ns) / 1e9);
}
}  // namespace

bool ParseTraceSwitch(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

bool TracingEnabled() {
  // Read once, on the first call; later changes to the environment go unnoticed, while the
  // override is loaded every time.
  static const bool from_env = ParseTraceSwitch(std::getenv("KORVALIN_TRACE_SQL"));
  int o = g_trace_override.load();
  return o < 0 ? from_env : o == 1;
}

void SetTracingForTesting(bool on) { g_trace_override.store(on ? 1 : 0); }

int64_t CurrentTaskID() {
  // Cached per thread, so the system call is made once in each. The kernel may reuse an id after
  // its thread ends, which is why a writer task unregisters before it finishes.
  thread_local const int64_t id = static_cast<int64_t>(::syscall(SYS_gettid));
  return id;
}

namespace detail {

// The result points into the caller's characters and must not outlive them; blank input gives an
// empty view.
std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

void RegisterWriterTask(int64_t id) {
  std::lock_guard<std::mutex> g(g_registry_mu);
  Registry().insert(id);
}
void UnregisterWriterTask(int64_t id) {
  std::lock_guard<std::mutex> g(g_registry_mu);
  Registry().erase(id);
}

Result<ExecResult> RunExec(PoolImpl* pool, Conn* c, const StmtRef& s, const Args& args) {
  if (!pool->trace) return c->Exec(s, args);
  auto start = Clock::now();
  Result<ExecResult> r = c->Exec(s, args);
  // Taken before the tracing work, so the logged duration covers the execution alone.
  auto took = Clock::now() - start;
  TrackTask(s.sql);
  Log()
      .WithField("duration", GoDuration(took))
      .WithField("error", r.ok() ? std::string() : r.error().Message())
      .WithField("rows", r.ok() ? r->rows_affected : 0)
      .Debug(LogFormat("executed sql query " + s.sql + " args: " + RedactedArgs(args)));
  return r;
}

// Two errors are kept apart: err means the query failed and no Rows is returned, while fetch_err
// travels inside the Rows, next to whatever was fetched.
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
      // The column line is repeated before each row; an empty result logs neither.
      for (size_t r = 0; r < f->rows; ++r) {
        Log().Debug(LogFormat(cols));
        std::string vals;
        for (size_t i = 0; i < f->columns.size(); ++i) {
          // Cells lie row after row: with 3 columns, row 2 column 1 is cell 7.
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
  d->cells = f;
  return Rows(std::move(d), std::move(fetch_err));
}

uint64_t NextStmtID() {
  // Starts at 1, so 0 is not handed out as an id; the atomic step keeps concurrent callers' ids
  // distinct.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

}  // namespace detail

}  // namespace korvalin::sqlutil
