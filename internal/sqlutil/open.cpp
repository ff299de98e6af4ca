// Opening a database: the connection string, SQLite's synchronous mode and
// the pool limits.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <regex>
#include <thread>

#include "internal/log.h"
#include "internal/sqlutil/driver.h"
#include "internal/sqlutil/sql.h"

namespace korvalin::sqlutil {

namespace {
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Turns each "%XX" into one byte and copies the rest unchanged, "+" included. whole is the full
// connection string and serves only the error text.
Result<std::string> PercentDecode(std::string_view s, std::string_view whole) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must lie inside s. For "a%2" the check fails at i = 1 (3 >= 3) and the error
      // quotes "%2"; the min keeps that excerpt within the string. Past this check, stoi can't
      // throw.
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
    // Unsigned, so that UTF-8 bytes from 0x80 up don't turn negative and pass for control
    // characters.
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
      // A host with no path after it leaves an empty name, which is refused below.
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    }
    KV_ASSIGN_OR_RETURN(name, PercentDecode(path, dsn));
  }
  if (name.empty()) return Errorf("invalid file uri: {}", dsn);
  return name;
}

std::string RedactDataSourceName(std::string_view dsn) {
  static const std::regex kUserInfo("://[^@]*@");
  // Matches the key=value form, with a bare or single-quoted value in which backslash escapes are
  // allowed. $1 puts back the space before the key, so "host=db password=x" becomes "host=db
  // password=REDACTED".
  static const std::regex kPassword(R"((^|\s)password\s*=\s*('([^'\\]|\\.)*'|\S*))", std::regex::icase);
  std::string out = std::regex_replace(std::string(dsn), kUserInfo, "://");
  out = std::regex_replace(out, kPassword, "$1password=REDACTED");
  // URL query form (?password=...)
  static const std::regex kQueryPassword(R"(([?&])password=[^&]*)", std::regex::icase);
  return std::regex_replace(out, kQueryPassword, "$1password=REDACTED");
}

// The environment is read only when text is empty, so a configured mode wins over it. Case is
// ignored for both, and an unknown word from either is an error instead of falling back to normal.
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

Result<int> ResolveSQLitePageSize(int setting) {
  int size = setting == 0 ? kDefaultSQLitePageSize : setting;
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 1000 & 999 is
  // 992. The range test comes first and also rejects negative settings.
  if (size < 512 || size > 65536 || (size & (size - 1)) != 0) {
    return Errorf("SQLite page size {}: want a power of two from 512 to 65536", size);
  }
  return size;
}

int DefaultMaxOpenConns(Engine engine) {
  if (engine == Engine::Postgres) return 10;
  // Readers run side by side on their own connections; twice the cores
  // keeps every core busy while some readers wait on the disk.
  unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown; the clamp then gives 4. Eight
  // cores give 16, and 48 give 64.
  return static_cast<int>(std::clamp(2 * cores, 4u, 64u));
}

namespace {
// The pool limits of opts, as the engine's pool reads them (<= 0: none).
void ApplyLimits(Database& db, Engine engine, int open, int idle) {
  // open is settled before idle, because SQLite's idle default copies it. With both at 0,
  // PostgreSQL gets 10 and 2; SQLite on eight cores gets 16 and 16. With no open limit, SQLite's
  // idle default falls back to the engine's default count.
  if (open == 0) open = DefaultMaxOpenConns(engine);
  if (open < 0) open = 0;
  if (idle == 0) idle = engine == Engine::Postgres ? 2 : (open > 0 ? open : DefaultMaxOpenConns(engine));
  if (idle < 0) idle = 0;
  db.SetMaxOpenConns(open);
  db.SetMaxIdleConns(idle);
}
}  // namespace

// Uses target as given, without URI parsing, and takes the default limits. The synchronous mode
// can come only from the environment here.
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

// Checks the settings and builds the pool without connecting; connections are made when a lease is
// first acquired. An invalid SQLite setting therefore fails here, but an unreachable server shows
// up only on first use.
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
    auto page = ResolveSQLitePageSize(opts.SQLitePageSize);
    if (!page.ok()) return page.error();
    pool->page_size = *page;
  } else {
    pool->engine = Engine::Postgres;
    pool->driver = "postgres";
    pool->target = dsn;
  }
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

}  // namespace korvalin::sqlutil
