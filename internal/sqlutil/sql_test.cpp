#include "internal/sqlutil/sql.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/log.h"
#include "internal/sqlutil/fixture_test.h"
#include "internal/task.h"

namespace korvalin::sqlutil {
namespace {

using testing::EngineTest;
using testing::OptionsFor;

const Context kCtx = Context::Background();

TEST(ParseFileURITest, Cases) {
  struct Case {
    std::string in;
    std::string want;  // empty: an error
    std::string err;
  };
  const std::vector<Case> cases = {
      {"file:korvalin-p2p-ygg-roomserver.db", "korvalin-p2p-ygg-roomserver.db", ""},
      {"file:///tmp/a%20b.db", "/tmp/a b.db", ""},
      {"file:a%20b.db", "a%20b.db", ""},
      {"file:x.db?cache=shared", "x.db", ""},
      {"file:x.db#frag", "x.db", ""},
      {"file:///var/lib/x.db", "/var/lib/x.db", ""},
      {"file://host/x.db", "/x.db", ""},
      {"file:/abs/y.db", "/abs/y.db", ""},
      {"file:", "", "invalid file uri: file:"},
      {"file://host", "", "invalid file uri: file://host"},
      {"file:///bad%zz.db", "", "invalid URL escape \"%zz\""},
      {"postgres://x", "", "ParseFileURI expects SQLite connection string"},
  };
  for (const auto& c : cases) {
    auto r = ParseFileURI(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_NE(r.error().Message().find(c.err), std::string::npos) << c.in << ": " << r.error();
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(OpenTest, EngineAndLimits) {
  korvalin::testing::TempDir dir;
  {
    auto db = Open(OptionsFor("file:" + dir.File("a.db")));
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_TRUE((*db)->IsSQLite());
    EXPECT_EQ((*db)->DriverName(), "sqlite3");
    EXPECT_EQ((*db)->OpenConnections(), 0);  // no connection yet
  }
  {
    // The configured limits apply on both engines; 0 takes the engine's
    // default, and a SQLite pool keeps every connection it opened.
    const int sqliteDefault = DefaultMaxOpenConns(Engine::SQLite);
    EXPECT_GE(sqliteDefault, 4);
    EXPECT_LE(sqliteDefault, 64);
    struct Case {
      std::string dsn;
      int open, idle;          // as configured
      int wantOpen, wantIdle;  // as the pool reads them (0: no limit / none kept)
    };
    const std::string file = "file:" + dir.File("b.db");
    const std::string pgDSN = "postgres://127.0.0.1:1/db";
    const std::vector<Case> cases = {
        {file, 0, 0, sqliteDefault, sqliteDefault},
        {file, 10, 0, 10, 10},
        {file, 10, 3, 10, 3},
        {file, 4, 9, 4, 4},
        {file, -1, 0, 0, sqliteDefault},
        {file, 6, -1, 6, 0},
        {pgDSN, 0, 0, 10, 2},
        {pgDSN, 20, 0, 20, 2},
        {pgDSN, -1, -1, 0, 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} open {} idle {}", c.dsn, c.open, c.idle));
      sqlutil::DatabaseOptions o = OptionsFor(c.dsn);
      o.MaxOpenConnections = c.open;
      o.MaxIdleConnections = c.idle;
      auto db = Open(o);
      ASSERT_TRUE(db.ok()) << db.error();
      EXPECT_EQ((*db)->MaxOpenConns(), c.wantOpen);
      EXPECT_EQ((*db)->MaxIdleConns(), c.wantIdle);
    }
  }
  {
    auto db = Open(OptionsFor("file:"));
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().Message(), "ParseFileURI: invalid file uri: file:");
  }
  {
    // Anything else is PostgreSQL; the pool is made without connecting.
    sqlutil::DatabaseOptions o = OptionsFor("postgres://alice:s3cret@127.0.0.1:1/db");
    o.MaxOpenConnections = 7;
    o.MaxIdleConnections = 3;
    o.ConnMaxLifetimeSeconds = 30;
    SetLogLevel(Level::Debug);
    LogCapture logs;
    auto db = Open(o);
    SetLogLevel(Level::Info);
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_TRUE((*db)->IsPostgres());
    EXPECT_EQ((*db)->MaxOpenConns(), 7);
    EXPECT_EQ((*db)->MaxIdleConns(), 3);
    EXPECT_EQ((*db)->ConnMaxLifetime(), std::chrono::seconds(30));
    bool seen = false;
    for (const auto& e : logs.Entries()) {
      if (e.message != "Setting DB connection limits") continue;
      seen = true;
      EXPECT_EQ(logs.Field(e, "dataSourceName"), "postgres://127.0.0.1:1/db");
      EXPECT_EQ(logs.Field(e, "MaxOpenConns"), "7");
    }
    EXPECT_TRUE(seen);
  }
}

// The names ParseFileURI gives are the files SQLite opens.
TEST(OpenTest, SQLiteFiles) {
  korvalin::testing::TempDir dir;
  char* old = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  for (const std::string& dsn : {std::string("file:korvalin-p2p-ygg-roomserver.db"), std::string("file:a%20b.db"),
                                 "file://" + dir.path() + "/c%20d.db", std::string("file:x.db?cache=shared")}) {
    auto db = Open(OptionsFor(dsn));
    ASSERT_TRUE(db.ok()) << dsn << ": " << db.error();
    ASSERT_TRUE((*db)->Exec(kCtx, "CREATE TABLE t (x INTEGER)").ok()) << dsn;
  }
  for (const char* f : {"korvalin-p2p-ygg-roomserver.db", "a%20b.db", "c d.db", "x.db"}) {
    EXPECT_TRUE(std::filesystem::exists(dir.File(f))) << f;
  }
  ASSERT_EQ(chdir(old), 0);
  free(old);
}

// A database and its journal files hold password and token hashes: a new
// one is for its owner only, whatever the umask lets through; a file that
// exists keeps the mode its owner gave it.
TEST(OpenTest, SQLiteFilesAreForTheOwnerOnly) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::optional<fs::perms> existing;  // the file's mode before opening, if it exists
    fs::perms want;
  };
  const fs::perms ownerRW = fs::perms::owner_read | fs::perms::owner_write;
  const std::vector<Case> cases = {
      {"new", std::nullopt, ownerRW},
      {"existing", ownerRW | fs::perms::group_read, ownerRW | fs::perms::group_read},
  };
  korvalin::testing::TempDir dir;
  struct Umask {
    mode_t old = umask(022);
    ~Umask() { umask(old); }
  } umaskFor022;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir.File(std::string(c.name) + ".db");
    if (c.existing) {
      korvalin::testing::WriteFile(file, "");
      fs::permissions(file, *c.existing);
    }
    auto db = Open(OptionsFor("file:" + file));
    ASSERT_TRUE(db.ok()) << db.error();
    // Writing in WAL mode makes the -wal and -shm files; they stay while
    // the connection is open.
    ASSERT_TRUE((*db)->Exec(kCtx, "CREATE TABLE t (x INTEGER)").ok());
    ASSERT_TRUE((*db)->Exec(kCtx, "INSERT INTO t VALUES (1)").ok());
    for (const std::string& f : {file, file + "-wal", file + "-shm"}) {
      ASSERT_TRUE(fs::exists(f)) << f;
      EXPECT_EQ(fmt::format("{:o}", static_cast<int>(fs::status(f).permissions() & fs::perms::all)),
                fmt::format("{:o}", static_cast<int>(c.want)))
          << f;
    }
  }
}

TEST(ParseSynchronousTest, ModesAndTheEnvironment) {
  struct Case {
    const char* text;
    const char* env;  // KORVALIN_SQLITE_SYNCHRONOUS; nullptr: unset
    std::optional<Synchronous> want;
  };
  const std::vector<Case> cases = {
      {"", nullptr, Synchronous::Normal},       {"normal", nullptr, Synchronous::Normal},
      {"NORMAL", nullptr, Synchronous::Normal}, {"full", nullptr, Synchronous::Full},
      {"Full", nullptr, Synchronous::Full},     {"", "FULL", Synchronous::Full},
      {"normal", "full", Synchronous::Normal},  {"", "", Synchronous::Normal},
      {"off", nullptr, std::nullopt},           {"", "extra", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("'{}' with '{}'", c.text, c.env ? c.env : "(unset)"));
    if (c.env) {
      setenv("KORVALIN_SQLITE_SYNCHRONOUS", c.env, 1);
    } else {
      unsetenv("KORVALIN_SQLITE_SYNCHRONOUS");
    }
    auto got = ParseSynchronous(c.text);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.ok());
    }
  }
  unsetenv("KORVALIN_SQLITE_SYNCHRONOUS");
}

// Every connection of a SQLite pool, not only the first, runs in WAL with
// the configured synchronous mode (SQLite reads 1 for NORMAL, 2 for FULL).
TEST(OpenTest, SQLiteSynchronousOnEveryConnection) {
  unsetenv("KORVALIN_SQLITE_SYNCHRONOUS");
  korvalin::testing::TempDir dir;
  struct Case {
    std::string setting;
    int64_t want;
  };
  for (const Case& c : std::vector<Case>{{"", 1}, {"full", 2}, {"normal", 1}}) {
    SCOPED_TRACE(c.setting);
    sqlutil::DatabaseOptions o = OptionsFor("file:" + dir.File("sync-" + c.setting + ".db"));
    o.SQLiteSynchronous = c.setting;
    auto db = Open(o);
    ASSERT_TRUE(db.ok()) << db.error();
    // A transaction holds one connection, so the reads below take another.
    auto txn = (*db)->Begin(kCtx);
    ASSERT_TRUE(txn.ok()) << txn.error();
    for (Txn* on : {txn->get(), static_cast<Txn*>(nullptr)}) {
      int64_t sync = -1;
      std::string journal;
      ASSERT_FALSE((*db)->QueryRowArgs(kCtx, on, "PRAGMA synchronous", {}).Scan(sync));
      ASSERT_FALSE((*db)->QueryRowArgs(kCtx, on, "PRAGMA journal_mode", {}).Scan(journal));
      EXPECT_EQ(sync, c.want);
      EXPECT_EQ(journal, "wal");
    }
    EXPECT_EQ((*db)->OpenConnections(), 2);
    ASSERT_FALSE((*txn)->Commit());
  }
  sqlutil::DatabaseOptions bad = OptionsFor("file:" + dir.File("bad.db"));
  bad.SQLiteSynchronous = "off";
  auto db = Open(bad);
  ASSERT_FALSE(db.ok());
  EXPECT_NE(db.error().Message().find("sqlite_synchronous"), std::string::npos) << db.error();
}

// A new file gets the page size asked for (or the default); a file that has
// pages keeps its own, whatever is asked when it is opened again.
TEST(OpenTest, SQLitePageSizeOfNewFilesOnly) {
  korvalin::testing::TempDir dir;
  auto pageSize = [](Database& db) {
    int64_t size = -1;
    EXPECT_FALSE(db.QueryRowArgs(kCtx, nullptr, "PRAGMA page_size", {}).Scan(size));
    return size;
  };
  struct Case {
    int setting;
    int64_t want;
  };
  for (const Case& c : std::vector<Case>{{0, kDefaultSQLitePageSize}, {8192, 8192}, {1024, 1024}}) {
    SCOPED_TRACE(c.setting);
    sqlutil::DatabaseOptions o = OptionsFor("file:" + dir.File(fmt::format("p{}.db", c.setting)));
    o.SQLitePageSize = c.setting;
    {
      auto db = Open(o);
      ASSERT_TRUE(db.ok()) << db.error();
      ASSERT_TRUE((*db)->Exec(kCtx, "CREATE TABLE t (x TEXT)").ok());
      // A transaction holds one connection: the read takes a second one,
      // which must see the same file.
      auto txn = (*db)->Begin(kCtx);
      ASSERT_TRUE(txn.ok()) << txn.error();
      EXPECT_EQ(pageSize(**db), c.want);
      ASSERT_FALSE((*txn)->Rollback());
    }
    o.SQLitePageSize = 65536;
    auto again = Open(o);
    ASSERT_TRUE(again.ok()) << again.error();
    ASSERT_TRUE((*again)->Exec(kCtx, "INSERT INTO t VALUES ('x')").ok());
    EXPECT_EQ(pageSize(**again), c.want);
  }
  for (int bad : {100, 3000, 131072, -4096}) {
    SCOPED_TRACE(bad);
    sqlutil::DatabaseOptions o = OptionsFor("file:" + dir.File("bad.db"));
    o.SQLitePageSize = bad;
    EXPECT_FALSE(Open(o).ok());
  }
}

TEST(RedactDataSourceNameTest, RemovesCredentials) {
  EXPECT_EQ(RedactDataSourceName("postgres://u:p@h/db?sslmode=disable"), "postgres://h/db?sslmode=disable");
  EXPECT_EQ(RedactDataSourceName("host=h user=u password=secret dbname=d"), "host=h user=u password=REDACTED dbname=d");
  EXPECT_EQ(RedactDataSourceName("password='a b\\'c' host=h"), "password=REDACTED host=h");
  EXPECT_EQ(RedactDataSourceName("postgres://h/db?password=x&sslmode=disable"),
            "postgres://h/db?password=REDACTED&sslmode=disable");
}

TEST(QueryVariadicTest, Texts) {
  EXPECT_EQ(QueryVariadicOffset(3, 0), "($1, $2, $3)");
  EXPECT_EQ(QueryVariadicOffset(2, 4), "($5, $6)");
  EXPECT_EQ(QueryVariadicOffset(0, 7), "()");
  EXPECT_EQ(QueryVariadic(1), "($1)");
  EXPECT_EQ(ExpandList("SELECT a FROM t WHERE a IN ($1) AND b IN ($1)", 2),
            "SELECT a FROM t WHERE a IN ($1, $2) AND b IN ($1)");
}

TEST(DistinctChunksTest, DeduplicatesAndSplits) {
  auto c = DistinctChunks<int64_t>({5, 1, 5, 2, 3, 1, 4}, 2);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], (std::vector<int64_t>{5, 1}));
  EXPECT_EQ(c[1], (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(c[2], (std::vector<int64_t>{4}));
  EXPECT_TRUE(DistinctChunks<std::string>({}, 3).empty());
}

TEST(TraceTest, SwitchIsExactlyOne) {
  EXPECT_TRUE(ParseTraceSwitch("1"));
  for (const char* v : {"true", "01", "", "1 ", "yes"}) EXPECT_FALSE(ParseTraceSwitch(v)) << v;
  EXPECT_FALSE(ParseTraceSwitch(nullptr));
}

// ---------------------------------------------------------------------------

class SQLTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (pg()) {
      MustExec(
          "CREATE TABLE t (id BIGSERIAL PRIMARY KEY, i BIGINT, d DOUBLE PRECISION, s TEXT UNIQUE, b BYTEA,"
          " f BOOLEAN, n BIGINT)");
    } else {
      MustExec(
          "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, i BIGINT, d REAL, s TEXT UNIQUE, b BLOB,"
          " f BOOLEAN, n BIGINT)");
    }
    auto ins = db_->Prepare("INSERT INTO t (i, d, s, b, f, n) VALUES ($1, $2, $3, $4, $5, $6)");
    ASSERT_TRUE(ins.ok()) << ins.error();
    insert_ = *ins;
  }
  Stmt insert_;
};

TEST_P(SQLTest, TypedRoundTrip) {
  const std::string bytes("\x00\x01\xff\x7f", 4);
  std::optional<int64_t> none;
  ASSERT_TRUE(insert_.Exec(kCtx, int64_t{-9000000000}, 2.5, "héllo", Blob(bytes), true, none).ok());
  ASSERT_TRUE(insert_.Exec(kCtx, 0, 0.0, "", Blob(std::string()), false, std::optional<int64_t>(42)).ok());

  auto rows = db_->Query(kCtx, "SELECT i, d, s, b, f, n, b IS NULL FROM t ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.error();
  struct Got {
    int64_t i;
    double d;
    std::string s;
    std::string b;
    bool f;
    std::optional<int64_t> n;
    bool b_null;
  };
  std::vector<Got> got;
  while (rows->Next()) {
    Got g;
    ASSERT_FALSE(rows->Scan(g.i, g.d, g.s, g.b, g.f, g.n, g.b_null));
    got.push_back(g);
  }
  ASSERT_FALSE(rows->Err());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].i, -9000000000);
  EXPECT_EQ(got[0].d, 2.5);
  EXPECT_EQ(got[0].s, "héllo");
  EXPECT_EQ(got[0].b, bytes);
  EXPECT_TRUE(got[0].f);
  EXPECT_FALSE(got[0].n.has_value());
  EXPECT_EQ(got[1].b, "");
  EXPECT_FALSE(got[1].b_null) << "a zero-length blob must not be stored as NULL";
  EXPECT_FALSE(got[1].f);
  EXPECT_EQ(got[1].n, std::optional<int64_t>(42));

  // NULL into a non-optional target fails; wrong column count fails.
  int64_t v = 0;
  EXPECT_TRUE(db_->QueryRow(kCtx, "SELECT n FROM t WHERE s = $1", "héllo").Scan(v));
  EXPECT_TRUE(db_->QueryRow(kCtx, "SELECT i, d FROM t WHERE s = $1", "").Scan(v));
}

TEST_P(SQLTest, NumberedPlaceholdersBindByNumber) {
  ASSERT_TRUE(insert_.Exec(kCtx, 1, 0.0, "a", Blob(), false, nullptr).ok());
  // "$2" comes first in the text: it must still take the second value.
  auto upd = db_->Prepare("UPDATE t SET i = $2 WHERE s = $1");
  ASSERT_TRUE(upd.ok()) << upd.error();
  auto r = upd->Exec(kCtx, "a", 77);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->rows_affected, 1);
  int64_t i = 0;
  ASSERT_FALSE(db_->QueryRow(kCtx, "SELECT i FROM t WHERE s = $1", "a").Scan(i));
  EXPECT_EQ(i, 77);
  // A repeated placeholder binds one value.
  ASSERT_FALSE(db_->QueryRow(kCtx, "SELECT COUNT(*) FROM t WHERE i = $1 OR i = $1", 77).Scan(i));
  EXPECT_EQ(i, 1);
  // Too few values fails rather than binding NULL.
  EXPECT_FALSE(upd->Exec(kCtx, "a").ok());
  // A "$1" inside a literal or a comment is text, not a placeholder.
  std::string lit;
  ASSERT_FALSE(db_->QueryRow(kCtx, "SELECT '$1''$2' || $1 /* $2 */", "x").Scan(lit));
  EXPECT_EQ(lit, "$1'$2x");
  // A long per-call list binds every value to its own number.
  std::vector<int64_t> many(5000);
  for (size_t k = 0; k < many.size(); ++k) many[k] = static_cast<int64_t>(k);
  many.back() = 77;
  std::string in = db_->IsSQLite() ? ExpandList("SELECT COUNT(*) FROM t WHERE i IN ($1)", many.size(), 0)
                                   : "SELECT COUNT(*) FROM t WHERE i = ANY($1)";
  auto rows = db_->IsSQLite() ? db_->QueryArgs(kCtx, nullptr, in, ArgsFrom(many))
                              : db_->QueryArgs(kCtx, nullptr, in, MakeArgs(many));
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_TRUE(rows->Next());
  ASSERT_FALSE(rows->Scan(i));
  EXPECT_EQ(i, 1);
}

TEST_P(SQLTest, NotFoundSentinel) {
  std::string s;
  Error e = db_->QueryRow(kCtx, "SELECT s FROM t WHERE i = $1", 123).Scan(s);
  EXPECT_TRUE(Is(e, ErrNoRows));
  EXPECT_EQ(e.Message(), "sql: no rows in result set");
  // A failing query is its own error, not the sentinel.
  e = db_->QueryRow(kCtx, "SELECT nope FROM t").Scan(s);
  EXPECT_TRUE(e);
  EXPECT_FALSE(Is(e, ErrNoRows));
}

TEST_P(SQLTest, StatementBoundToTransaction) {
  auto txn = db_->Begin(kCtx);
  ASSERT_TRUE(txn.ok()) << txn.error();
  ASSERT_TRUE(TxStmt(txn->get(), insert_).Exec(kCtx, 1, 0.0, "in-txn", Blob(), false, nullptr).ok());
  // Visible inside the transaction.
  int64_t n = 0;
  ASSERT_FALSE((*txn)->QueryRowArgs(kCtx, "SELECT COUNT(*) FROM t", {}).Scan(n));
  EXPECT_EQ(n, 1);
  ASSERT_FALSE((*txn)->Rollback());
  EXPECT_EQ(Count("t"), 0);
  // A finished transaction refuses further use.
  auto again = TxStmt(txn->get(), insert_).Exec(kCtx, 1, 0.0, "x", Blob(), false, nullptr);
  EXPECT_TRUE(Is(again.error(), ErrTxDone));

  auto txn2 = db_->Begin(kCtx);
  ASSERT_TRUE(txn2.ok());
  ASSERT_TRUE(TxStmt(txn2->get(), insert_).Exec(kCtx, 1, 0.0, "kept", Blob(), false, nullptr).ok());
  ASSERT_FALSE((*txn2)->Commit());
  EXPECT_EQ(Count("t"), 1);
  // Destroying an open transaction rolls it back.
  {
    auto txn3 = db_->Begin(kCtx);
    ASSERT_TRUE(txn3.ok());
    ASSERT_TRUE(TxStmt(txn3->get(), insert_).Exec(kCtx, 1, 0.0, "dropped", Blob(), false, nullptr).ok());
  }
  EXPECT_EQ(Count("t"), 1);
}

TEST_P(SQLTest, LastInsertIDOnTheSameConnection) {
  auto a = insert_.Exec(kCtx, 1, 0.0, "a", Blob(), false, nullptr);
  auto b = insert_.Exec(kCtx, 1, 0.0, "b", Blob(), false, nullptr);
  ASSERT_TRUE(a.ok() && b.ok());
  if (pg()) {
    EXPECT_EQ(b->last_insert_id, -1);
  } else {
    EXPECT_EQ(a->last_insert_id, 1);
    EXPECT_EQ(b->last_insert_id, 2);
  }
  EXPECT_EQ(b->rows_affected, 1);
}

TEST_P(SQLTest, UniqueViolation) {
  ASSERT_TRUE(insert_.Exec(kCtx, 1, 0.0, "dup", Blob(), false, nullptr).ok());
  auto r = insert_.Exec(kCtx, 1, 0.0, "dup", Blob(), false, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(IsUniqueConstraintViolationErr(r.error()), pg());
  EXPECT_EQ(SQLState(r.error()), pg() ? "23505" : "");
  EXPECT_FALSE(IsUniqueConstraintViolationErr(NewError("23505")));
  EXPECT_FALSE(IsUniqueConstraintViolationErr(Error()));
}

// Two transactions that lock two rows in opposite order: PostgreSQL fails
// one of them to break the deadlock, and that failure alone is a deadlock.
TEST_P(SQLTest, DeadlockIsRecognised) {
  ASSERT_TRUE(insert_.Exec(kCtx, 1, 0.0, "a", Blob(), false, nullptr).ok());
  ASSERT_TRUE(insert_.Exec(kCtx, 2, 0.0, "b", Blob(), false, nullptr).ok());
  auto dup = insert_.Exec(kCtx, 1, 0.0, "a", Blob(), false, nullptr);
  ASSERT_FALSE(dup.ok());
  EXPECT_FALSE(IsDeadlock(dup.error()));
  EXPECT_FALSE(IsDeadlock(NewError("40P01")));
  EXPECT_FALSE(IsDeadlock(Error()));
  if (!pg()) GTEST_SKIP() << "SQLite's writers take turns: no deadlock";

  auto first = db_->Begin(kCtx);
  auto second = db_->Begin(kCtx);
  ASSERT_TRUE(first.ok() && second.ok());
  const std::string lock = "UPDATE t SET i = i + 10 WHERE s = $1";
  ASSERT_TRUE((*first)->Exec(kCtx, lock, std::string("a")).ok());
  ASSERT_TRUE((*second)->Exec(kCtx, lock, std::string("b")).ok());
  // Each holds its row before either asks for the other's: whichever asks
  // first waits, and the other's request closes the cycle.
  auto cross = [&](Txn* txn, const std::string& row) -> Error {
    auto r = txn->Exec(kCtx, lock, row);
    if (!r.ok()) {
      (void)txn->Rollback();  // lets the other go on
      return r.error();
    }
    return txn->Commit();
  };
  Error firstErr;
  std::thread other([&] { firstErr = cross(first->get(), "b"); });
  Error secondErr = cross(second->get(), "a");
  other.join();

  ASSERT_NE(!firstErr, !secondErr) << firstErr << " / " << secondErr;
  const Error& lost = firstErr ? firstErr : secondErr;
  EXPECT_TRUE(IsDeadlock(lost)) << lost;
  EXPECT_EQ(SQLState(lost), "40P01");
  EXPECT_TRUE(IsDeadlock(Errorf("storing: {}", lost)));
  // The failed transaction left nothing: the other's two updates alone.
  int64_t sum = 0;
  ASSERT_FALSE(db_->QueryRow(kCtx, "SELECT SUM(i) FROM t").Scan(sum));
  EXPECT_EQ(sum, 1 + 2 + 20);
}

TEST_P(SQLTest, ArraysOnPostgresOnly) {
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(insert_.Exec(kCtx, i, 0.0, "s" + std::to_string(i), Blob(), false, nullptr).ok());
  }
  if (!pg()) {
    // No arrays on SQLite: a clear failure, never a wrong result.
    EXPECT_FALSE(db_->Query(kCtx, "SELECT i FROM t WHERE i IN ($1)", Int64Array{{1, 2}}).ok());
    return;
  }
  auto rows = db_->Query(kCtx, "SELECT i FROM t WHERE i = ANY($1) ORDER BY i", Int64Array{{3, 1, 99}});
  ASSERT_TRUE(rows.ok()) << rows.error();
  std::vector<int64_t> got;
  while (rows->Next()) {
    int64_t v;
    ASSERT_FALSE(rows->Scan(v));
    got.push_back(v);
  }
  EXPECT_EQ(got, (std::vector<int64_t>{1, 3}));

  int64_t n = 0;
  ASSERT_FALSE(
      db_->QueryRow(kCtx, "SELECT COUNT(*) FROM t WHERE s = ANY($1)", TextArray{{"s2", "s4", "x\"y,z"}}).Scan(n));
  EXPECT_EQ(n, 2);
  ASSERT_FALSE(db_->QueryRow(kCtx, "SELECT CARDINALITY($1::bigint[])", Int64Array{}).Scan(n));
  EXPECT_EQ(n, 0);

  std::vector<int64_t> ints;
  std::vector<std::optional<int64_t>> nullable;
  std::vector<std::string> texts;
  ASSERT_FALSE(db_->QueryRow(kCtx,
                             "SELECT ARRAY[5,-6]::bigint[], ARRAY[1,NULL,3]::bigint[],"
                             " ARRAY['a b','c,d','e\"f','NULL','']::text[]")
                   .Scan(ints, nullable, texts));
  EXPECT_EQ(ints, (std::vector<int64_t>{5, -6}));
  EXPECT_EQ(nullable, (std::vector<std::optional<int64_t>>{1, std::nullopt, 3}));
  EXPECT_EQ(texts, (std::vector<std::string>{"a b", "c,d", "e\"f", "NULL", ""}));
  // Round trip of a text array through a parameter.
  ASSERT_FALSE(db_->QueryRow(kCtx, "SELECT $1::text[]", TextArray{{"q\\\"", "{}"}}).Scan(texts));
  EXPECT_EQ(texts, (std::vector<std::string>{"q\\\"", "{}"}));
  // A NULL element cannot go into a non-nullable list.
  EXPECT_TRUE(db_->QueryRow(kCtx, "SELECT ARRAY[1,NULL]::bigint[]").Scan(ints));
}

// Lists longer than SQLite's bound-variable limit are read in chunks of
// distinct keys, giving what one statement gives.
TEST_P(SQLTest, ChunkedListsMatchOneStatement) {
  for (int i = 1; i <= 12; ++i) {
    ASSERT_TRUE(insert_.Exec(kCtx, i, 0.0, "s" + std::to_string(i), Blob(), false, nullptr).ok());
  }
  const std::vector<int64_t> keys = {3, 1, 12, 3, 7, 8, 9, 10, 11, 2, 99, 1, 4};
  const std::string tmpl = "SELECT i FROM t WHERE i IN ($1) ORDER BY i";

  auto read = [&](const std::vector<int64_t>& ks, std::vector<int64_t>* out) -> Error {
    Args args(ks.begin(), ks.end());
    std::string sql =
        pg() ? "SELECT i FROM t WHERE i = ANY($1) ORDER BY i" : ExpandList(tmpl, static_cast<int>(ks.size()));
    if (pg()) args = MakeArgs(Int64Array{ks});
    KV_ASSIGN_OR_RETURN(Rows rows, db_->QueryArgs(kCtx, nullptr, sql, args));
    CloseRows close(kCtx, rows, "read");
    while (rows.Next()) {
      int64_t v;
      KV_TRY(rows.Scan(v));
      out->push_back(v);
    }
    return rows.Err();
  };

  std::vector<int64_t> whole;
  ASSERT_FALSE(read(keys, &whole));

  db_->SetSQLiteVariableLimit(4);
  if (!pg()) {
    EXPECT_EQ(db_->MaxVariables(), 4);
    std::vector<int64_t> unused;
    EXPECT_TRUE(read(keys, &unused)) << "the lowered limit must be in force";
  }
  std::vector<int64_t> chunked;
  size_t calls = 0;
  ASSERT_FALSE(ForEachChunk(db_.get(), keys, 0, [&](const std::vector<int64_t>& chunk) -> Error {
    ++calls;
    return read(chunk, &chunked);
  }));
  std::sort(chunked.begin(), chunked.end());
  EXPECT_EQ(chunked, whole);
  EXPECT_EQ(whole.size(), 10u);  // 99 is absent; repeated keys come back once
  if (!pg()) {
    EXPECT_EQ(calls, 3u);  // 11 distinct keys, 4 per statement
  }
  // The count check over the union still sees the repeated and missing keys.
  EXPECT_NE(chunked.size(), keys.size());
}

TEST_P(SQLTest, WithTransactionCommitsOrRollsBack) {
  const Error mine = NewError("mine");
  Error e = WithTransaction(db_.get(), [&](Txn* txn) -> Error {
    KV_TRY(TxStmt(txn, insert_).Exec(kCtx, 1, 0.0, "rolled", Blob(), false, nullptr).error());
    return mine;
  });
  EXPECT_TRUE(e == mine);
  EXPECT_EQ(Count("t"), 0);
  EXPECT_FALSE(WithTransaction(db_.get(), [&](Txn* txn) -> Error {
    return TxStmt(txn, insert_).Exec(kCtx, 1, 0.0, "kept", Blob(), false, nullptr).error();
  }));
  EXPECT_EQ(Count("t"), 1);
  EXPECT_THROW(WithTransaction(db_.get(),
                               [&](Txn* txn) -> Error {
                                 (void)TxStmt(txn, insert_).Exec(kCtx, 1, 0.0, "thrown", Blob(), false, nullptr);
                                 throw std::runtime_error("boom");
                               }),
               std::runtime_error);
  EXPECT_EQ(Count("t"), 1);
}

TEST(WithTransactionTest, BeginFailure) {
  auto db = Open(OptionsFor("postgres://nobody@127.0.0.1:1/none?sslmode=disable&connect_timeout=5"));
  ASSERT_TRUE(db.ok());
  bool ran = false;
  Error e = WithTransaction(db->get(), [&](Txn*) -> Error {
    ran = true;
    return {};
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(e.Message().rfind("sqlutil.WithTransaction.Begin: ", 0), 0u) << e;
}

TEST(EndTransactionTest, WithCheckKeepsTheFirstError) {
  struct Fake : Transaction {
    Error commit, rollback;
    int commits = 0, rollbacks = 0;
    Error Commit() override {
      ++commits;
      return commit;
    }
    Error Rollback() override {
      ++rollbacks;
      return rollback;
    }
  };
  Fake t;
  t.commit = NewError("commit failed");
  Error err;
  EndTransactionWithCheck(&t, true, &err);
  EXPECT_EQ(err.Message(), "commit failed");
  Error own = NewError("own");
  err = own;
  t.rollback = NewError("rollback failed");
  EndTransactionWithCheck(&t, false, &err);
  EXPECT_TRUE(err == own);
  EXPECT_EQ(t.commits, 1);
  EXPECT_EQ(t.rollbacks, 1);
}

// Trace mode: statement text, duration, error and row count, with values
// redacted, and a warning for writes outside a writer task.
TEST_P(SQLTest, TraceMode) {
  SetTracingForTesting(true);
  auto db = Open(OptionsFor(dsn_));
  ASSERT_TRUE(db.ok());
  auto writer = NewWriterFor(db->get());
  ScopeGuard tracing_off([] { SetTracingForTesting(false); });
  EXPECT_EQ((*db)->DriverName(), pg() ? "postgres-trace" : "sqlite3-trace");
  auto ins = (*db)->Prepare("INSERT INTO t (i, d, s, b, f, n) VALUES ($1, $2, $3, $4, $5, $6)");
  auto sel = (*db)->Prepare("   SELECT s FROM t WHERE s = $1");
  auto lower = (*db)->Prepare("select s from t");
  ASSERT_TRUE(ins.ok() && sel.ok() && lower.ok());

  SetLogLevel(Level::Debug);
  LogCapture logs;
  ASSERT_TRUE(ins->Exec(kCtx, 1, 0.0, "hunter2-secret", Blob(std::string("key-bytes")), false, nullptr).ok());
  std::string s;
  ASSERT_FALSE(sel->QueryRow(kCtx, "hunter2-secret").Scan(s));
  auto all = lower->Query(kCtx);
  ASSERT_TRUE(all.ok());
  auto entries_before_writer = logs.Entries().size();
  ASSERT_FALSE(writer->Do(db->get(), nullptr, [&](Txn* txn) -> Error {
    return TxStmt(txn, *ins).Exec(kCtx, 2, 0.0, "on-writer", Blob(), false, nullptr).error();
  }));
  SetLogLevel(Level::Info);

  auto entries = logs.Entries();
  int warnings = 0, executed = 0;
  for (size_t k = 0; k < entries.size(); ++k) {
    const auto& e = entries[k];
    std::string all_text = e.message;
    for (const auto& f : e.fields) all_text += " " + f.value;
    EXPECT_EQ(all_text.find("hunter2"), std::string::npos) << all_text;
    EXPECT_EQ(all_text.find("key-bytes"), std::string::npos) << all_text;
    if (e.message.rfind("executed sql query ", 0) == 0) {
      ++executed;
      EXPECT_FALSE(logs.Field(e, "duration").empty());
    }
    if (e.level == Level::Warn && e.message.find("SQL executed not on an ExclusiveWriter") != std::string::npos) {
      ++warnings;
      EXPECT_EQ(e.message.rfind("unsafe goid ", 0), 0u);
      EXPECT_EQ(e.message.find("   SELECT"), std::string::npos);
      bool on_writer_section = k >= entries_before_writer;
      // PostgreSQL writes in the caller's task: the writer's INSERT warns there.
      if (on_writer_section) {
        EXPECT_TRUE(pg()) << e.message;
      }
    }
  }
  EXPECT_GE(executed, 4);
  // INSERT and lower-case select always; the writer's INSERT only on PostgreSQL.
  EXPECT_EQ(warnings, pg() ? 3 : 2);
  EXPECT_TRUE(logs.Contains(Level::Warn, "SQL executed not on an ExclusiveWriter: select s from t"));
  EXPECT_TRUE(logs.Contains(Level::Debug, "text(14)"));
}

TEST_P(SQLTest, PoolLimitAndConcurrentReaders) {
  ASSERT_TRUE(insert_.Exec(kCtx, 1, 0.0, "a", Blob(), false, nullptr).ok());
  // Readers from many tasks at once.
  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        int64_t n = 0;
        if (db_->QueryRow(kCtx, "SELECT COUNT(*) FROM t").Scan(n) || n != 1) failures.fetch_add(1);
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);

  // With one connection allowed and held by a transaction, a caller waits
  // and gives up when its context ends.
  db_->SetMaxOpenConns(1);
  auto txn = db_->Begin(kCtx);
  ASSERT_TRUE(txn.ok()) << txn.error();
  auto [ctx, cancel] = WithCancel(kCtx);
  std::thread canceller([c = cancel] { c(); });
  Error e = db_->QueryRow(ctx, "SELECT COUNT(*) FROM t").Scan(*std::make_unique<int64_t>());
  canceller.join();
  EXPECT_TRUE(Is(e, ErrCanceled)) << e;
  ASSERT_FALSE((*txn)->Commit());
  EXPECT_EQ(Count("t"), 1);  // the connection came back
}

// Once a pool has opened its connections, queries from any number of
// tasks reuse them: none opens another, none is closed.
TEST_P(SQLTest, WarmPoolOpensNoConnection) {
  constexpr int kConns = 4;
  db_->SetMaxOpenConns(kConns);
  db_->SetMaxIdleConns(kConns);
  ASSERT_TRUE(insert_.Exec(kCtx, 1, 0.0, "a", Blob(), false, nullptr).ok());
  auto select = db_->Prepare("SELECT COUNT(*) FROM t WHERE i >= $1");
  ASSERT_TRUE(select.ok()) << select.error();
  {
    // Warm: every connection in use at once.
    std::vector<std::unique_ptr<Txn>> held;
    for (int i = 0; i < kConns; ++i) {
      auto txn = db_->Begin(kCtx);
      ASSERT_TRUE(txn.ok()) << txn.error();
      held.push_back(std::move(*txn));
    }
    for (auto& t : held) ASSERT_FALSE(t->Commit());
  }
  const int64_t made = db_->ConnectionsMade();
  EXPECT_EQ(made, kConns);
  EXPECT_EQ(db_->IdleConnections(), kConns);

  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 2 * kConns; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        int64_t n = 0;
        if (select->QueryRow(kCtx, 0).Scan(n) || n != 1) failures.fetch_add(1);
        if (db_->QueryRow(kCtx, "SELECT COUNT(*) FROM t").Scan(n) || n != 1) failures.fetch_add(1);
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db_->ConnectionsMade(), made);
  EXPECT_EQ(db_->OpenConnections(), kConns);
  EXPECT_EQ(db_->IdleConnections(), kConns);
}

TEST_P(SQLTest, OneStatementPerPreparedText) {
  EXPECT_FALSE(db_->Prepare("").ok());
  if (!pg()) {
    EXPECT_FALSE(db_->Prepare("SELECT 1; SELECT 2").ok());
  }
  EXPECT_TRUE(db_->Prepare("SELECT 1; -- trailing comment\n").ok());
  // Schema texts with several statements run through Exec without values.
  MustExec("CREATE TABLE a1 (x BIGINT); CREATE TABLE a2 (x BIGINT);");
  EXPECT_EQ(Count("a2"), 0);
}

// The idle connections of every open database give up their cached pages
// and go on serving the same rows through the statements prepared before;
// a database closed before is no longer reached.
TEST_P(SQLTest, ReleaseIdleMemoryKeepsConnectionsWorking) {
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(insert_.Exec(kCtx, i, 0.0, fmt::format("row {}", i), Blob(std::string(400, 'x')), false, nullptr).ok());
  }
  auto sum = db_->Prepare("SELECT COUNT(*), SUM(i) FROM t");
  ASSERT_TRUE(sum.ok()) << sum.error();
  int64_t n = 0, total = 0;
  ASSERT_FALSE(sum->QueryRow(kCtx).Scan(n, total));
  ASSERT_EQ(n, 100);
  {
    auto closed = OpenDriver(Engine::SQLite, ":memory:");
    ASSERT_TRUE(closed.ok()) << closed.error();
    ASSERT_TRUE((*closed)->Exec(kCtx, "SELECT 1").ok());
  }
  const int64_t made = db_->ConnectionsMade();

  const size_t freed = ReleaseIdleMemory();
  if (!pg()) EXPECT_GT(freed, 0u) << "the pages just read were not freed";

  ASSERT_FALSE(sum->QueryRow(kCtx).Scan(n, total));
  EXPECT_EQ(n, 100);
  EXPECT_EQ(total, 99 * 100 / 2);
  ASSERT_TRUE(insert_.Exec(kCtx, 100, 0.0, "after", Blob(), false, nullptr).ok());
  ASSERT_FALSE(sum->QueryRow(kCtx).Scan(n, total));
  EXPECT_EQ(n, 101);
  EXPECT_EQ(db_->ConnectionsMade(), made) << "a connection was replaced";
}

KV_ENGINE_SUITE(SQLTest);

}  // namespace
}  // namespace korvalin::sqlutil
