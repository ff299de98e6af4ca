/*
 * Creates the temporary directories and throw-away databases tests run on, and reads and writes
 * small files. For PostgreSQL it connects to the base cluster, issues CREATE DATABASE and returns
 * the base URL with the new name swapped in. Each created name goes on a mutex-guarded list, which
 * an exit handler walks to drop the databases. A SQLite database is only a path inside the
 * caller's TempDir and goes when that directory does.
 */
#include "tests/testutil/testutil.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/crypto.h"

namespace korvalin::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvalin-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in tmpl's own buffer, so tmpl holds the real directory name
  // afterwards.
  char* p = mkdtemp(tmpl.data());
  if (!p) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal here instead of throwing, which would end the
  // process from a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void KeepUntilExit(std::shared_ptr<void> p) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<void>>;  // never destroyed: loops may still use them
  std::lock_guard<std::mutex> g(mu);
  kept->push_back(std::move(p));
}

std::string EngineName(Engine e) { return e == Engine::SQLite ? "SQLite" : "Postgres"; }

std::string PostgresBaseConnString() {
  const char* s = std::getenv("KORVALIN_TEST_POSTGRES");
  if (!s || !*s) {
    ADD_FAILURE() << "KORVALIN_TEST_POSTGRES is not set: run the tests through `make test`, which starts a "
                     "PostgreSQL cluster";
    return {};
  }
  return s;
}

namespace {

std::mutex g_mu;
std::vector<std::string> g_created;

// Replaces the database name in a postgres:// URL.
std::string WithDatabase(const std::string& base, const std::string& db) {
  auto scheme = base.find("://");
  auto slash = base.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  auto q = base.find('?');
  std::string head = slash == std::string::npos ? base.substr(0, q) : base.substr(0, slash);
  std::string tail = q == std::string::npos ? "" : base.substr(q);
  return head + "/" + db + tail;
}

bool Exec(const std::string& conn, const std::string& sql, std::string* err) {
  PGconn* c = PQconnectdb(conn.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    *err = PQerrorMessage(c);
    // libpq allocates the connection object even when connecting fails, so it must be freed on
    // this path too.
    PQfinish(c);
    return false;
  }
  PGresult* r = PQexec(c, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok) *err = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  return ok;
}

void DropCreated() {
  std::string base;
  if (const char* s = std::getenv("KORVALIN_TEST_POSTGRES")) base = s;
  if (base.empty()) return;
  std::lock_guard<std::mutex> g(g_mu);
  for (const auto& db : g_created) {
    std::string err;
    // FORCE ends sessions that are still open, such as those of stores kept until exit; without it
    // the drop would be refused.
    Exec(base, "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)", &err);
  }
  g_created.clear();
}

}  // namespace

std::string NewPostgresDatabase() {
  std::string base = PostgresBaseConnString();
  if (base.empty()) return {};
  std::string name = "korvalin_test_" + std::to_string(getpid()) + "_" + crypto::HexEncode(crypto::RandomBytes(6));
  std::string err;
  if (!Exec(base, "CREATE DATABASE " + name, &err)) {
    ADD_FAILURE() << "CREATE DATABASE failed: " << err;
    return {};
  }
  std::lock_guard<std::mutex> g(g_mu);
  // The static registers the handler once, on the first database created. g_created was
  // constructed earlier, so the handler runs before its destructor.
  static bool registered = [] { return std::atexit(DropCreated) == 0; }();
  (void)registered;
  g_created.push_back(name);
  return WithDatabase(base, name);
}

std::string NewDatabase(Engine e, const TempDir& dir, const std::string& name) {
  if (e == Engine::SQLite) return "file:" + dir.File(name + ".db");
  return NewPostgresDatabase();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace korvalin::testing
